#pragma once
// Plain text of every page of a PDF document, through the PDF engine (opened, read page by page
// and closed off the event loop).
#include <QString>
#include <QStringList>

#include <optional>

#include <qcoro/qcorotask.h>

namespace tl {

/// The text of every page in page order (empty for a page without text); none when the
/// document cannot be opened or read. Never throws.
std::optional<QStringList> extractPdfTextPagesSync(const QString &absolutePath);
/// extractPdfTextPagesSync on a worker thread.
QCoro::Task<std::optional<QStringList>> extractPdfTextPages(QString absolutePath);

}  // namespace tl
