#include "tools/pdf_extract.h"

#include <QPdfDocument>
#include <QPdfSelection>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

namespace tl {

std::optional<QStringList> extractPdfTextPagesSync(const QString &absolutePath) {
    try {
        QPdfDocument document;
        if (document.load(absolutePath) != QPdfDocument::Error::None) return std::nullopt;
        if (document.status() != QPdfDocument::Status::Ready) return std::nullopt;
        QStringList pages;
        const int count = document.pageCount();
        pages.reserve(count);
        for (int page = 0; page < count; ++page) pages.append(document.getAllText(page).text());
        document.close();
        return pages;
    } catch (...) {
        return std::nullopt;
    }
}

QCoro::Task<std::optional<QStringList>> extractPdfTextPages(QString absolutePath) {
    // The future is a named local: GCC 12 destroys temporaries of a co_await expression twice.
    auto future = QtConcurrent::run([absolutePath] { return extractPdfTextPagesSync(absolutePath); });
    std::optional<QStringList> pages = co_await future;
    co_return pages;
}

}  // namespace tl
