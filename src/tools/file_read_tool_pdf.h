#pragma once
// The Read tool's reader of PDF documents: the text of a range of pages, bounded by a page
// limit, a size cap and a token budget, with a notice when the pages hold no text at all.
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "tools/file_tool_common.h"
#include "utils/json.h"

namespace tl {

inline constexpr qint64 kPdfMaxBytes = 20971520;
inline constexpr qint64 kPdfMaxPagesPerRead = 20;
inline constexpr qint64 kPdfMaxPagesWithoutRange = 10;
inline constexpr qint64 kReadMaxTokensForPdf = 25000;

/// 1-based, inclusive, 1 ≤ start ≤ end.
struct PdfPageRange {
    qint64 start = 1;
    qint64 end = 1;
    bool operator==(const PdfPageRange &) const = default;
};

/// "3" → (3, 3); "2-5" → (2, 5); "4-" → (4, 23); anything else (empty, 0, "3-1", letters) none.
std::optional<PdfPageRange> parsePDFPageRange(const QString &text);

/// The extraction function the PDF reader calls; tests and callers may replace it.
using PdfTextExtractor = std::function<QCoro::Task<std::optional<QStringList>>(QString absolutePath)>;
/// The process-wide extractor (extractPdfTextPages unless replaced).
PdfTextExtractor &pdfTextExtractor();

struct PdfReadOutcome {
    Json data;  // {"path","kind":"pdf","total_pages","pages_returned","content"}
    LedgerRecord record;
};

/// The page selection and content of already extracted pages; throws FileToolRefusal.
PdfReadOutcome buildPdfRead(const QStringList &pages, const QString &displayPath, const std::optional<QString> &pagesArg,
                            qint64 timestamp);
/// Reads the PDF at the path for the model; throws FileToolRefusal for every refusal.
QCoro::Task<PdfReadOutcome> readPdfFile(QString absolutePath, QString displayPath, std::optional<QString> pagesArg);

}  // namespace tl
