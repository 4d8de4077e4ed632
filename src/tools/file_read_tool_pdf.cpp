/*
 * Reads the text of a PDF, page by page, within size, page and token limits. readPdfFile checks
 * the file size, awaits the replaceable extractor and passes the extracted pages to buildPdfRead,
 * which does the selection without touching the file. The optional pages argument goes through
 * parsePDFPageRange, and the resulting range is checked against the per-read limit before it is
 * cut to the document's length. Each refusal tells the caller what to change or what went wrong.
 */
#include "tools/file_read_tool_pdf.h"

#include <QFileInfo>

#include "tools/pdf_extract.h"

namespace tl {

namespace {

// Compares with ASCII digits because toLongLong would also accept a sign or surrounding spaces.
// "+3" and digits of other scripts are therefore refused.
bool allAsciiDigits(QStringView s) {
    if (s.isEmpty()) return false;
    for (QChar c : s) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    }
    return true;
}

std::optional<qint64> parsePositive(QStringView digits) {
    bool ok = false;
    const qint64 n = digits.toLongLong(&ok);
    // `ok` is false when the number does not fit into 64 bits, so an overlong digit string is
    // refused like 0.
    if (!ok || n < 1) return std::nullopt;
    return n;
}

}  // namespace

std::optional<PdfPageRange> parsePDFPageRange(const QString &text) {
    const QString trimmed = text.trimmed();
    const qsizetype dash = trimmed.indexOf(QLatin1Char('-'));
    // The split is at the first dash, and both views point into `trimmed`, which must outlive
    // them. "-5" leaves `first` empty and "1-2-3" leaves "2-3" as `second`; both fail the digit
    // check, as does "3 - 5" with its inner spaces.
    const QStringView first = dash < 0 ? QStringView(trimmed) : QStringView(trimmed).left(dash);
    const QStringView second = dash < 0 ? QStringView() : QStringView(trimmed).mid(dash + 1);
    if (!allAsciiDigits(first) || (dash >= 0 && !second.isEmpty() && !allAsciiDigits(second))) return std::nullopt;
    const auto start = parsePositive(first);
    if (!start) return std::nullopt;
    if (dash < 0) return PdfPageRange{*start, *start};
    // An open range covers one full read: "4-" gives 4 + 20 - 1 = 23. The end may lie past the
    // last page, and buildPdfRead cuts it.
    if (second.isEmpty()) return PdfPageRange{*start, *start + kPdfMaxPagesPerRead - 1};
    bool ok = false;
    const qint64 end = second.toLongLong(&ok);
    if (!ok || end < *start) return std::nullopt;
    return PdfPageRange{*start, end};
}

// Returns a reference to a static, so assigning to the result replaces the extractor for later
// calls.
PdfTextExtractor &pdfTextExtractor() {
    static PdfTextExtractor extractor = [](QString path) { return extractPdfTextPages(std::move(path)); };
    return extractor;
}

PdfReadOutcome buildPdfRead(const QStringList &pages, const QString &displayPath, const std::optional<QString> &pagesArg,
                            qint64 timestamp) {
    const qint64 count = pages.size();
    qint64 start = 1;
    qint64 end = count;
    if (!pagesArg) {
        if (count > kPdfMaxPagesWithoutRange) {
            throw FileToolRefusal(QStringLiteral("This PDF has ") + QString::number(count) +
                                  QStringLiteral(" pages, which is too many to read at once. Use the pages parameter to "
                                                 "read specific page ranges (e.g., pages: \"1-5\"). Maximum ") +
                                  QString::number(kPdfMaxPagesPerRead) + QStringLiteral(" pages per request."));
        }
    } else {
        const auto range = parsePDFPageRange(*pagesArg);
        if (!range) {
            throw FileToolRefusal(QStringLiteral("Invalid pages format \"") + *pagesArg +
                                  QStringLiteral("\". Use format: \"1-5\", \"3\", \"10-20\""));
        }
        const qint64 asked = range->end - range->start + 1;
        // The requested width is judged before the page count is considered, so "1-25" is refused
        // even for a PDF of 5 pages.
        if (asked > kPdfMaxPagesPerRead) {
            throw FileToolRefusal(QStringLiteral("Page range is too large. Maximum ") +
                                  QString::number(kPdfMaxPagesPerRead) + QStringLiteral(" pages per request (got ") +
                                  QString::number(asked) + QStringLiteral(" pages)"));
        }
        if (range->start > count) {
            throw FileToolRefusal(QStringLiteral("pages start (") + QString::number(range->start) +
                                  QStringLiteral(") is beyond page count (") + QString::number(count) +
                                  QStringLiteral(")"));
        }
        start = range->start;
        // std::clamp needs its lower bound not to exceed its upper one, which the check of the
        // start above guarantees. For "4-" in a PDF of 10 pages, 23 becomes 10 and 7 pages are
        // returned.
        end = std::clamp(range->end, start, count);
    }

    QString content;
    bool anyText = false;
    // Page numbers start at 1 and list indexes at 0. With an empty page list and no range, `end`
    // is 0, the loop is skipped and only the notice below is returned.
    for (qint64 p = start; p <= end; ++p) {
        const QString &text = pages.at(p - 1);
        content += QStringLiteral("--- Page ") + QString::number(p) + QStringLiteral(" ---\n") + text +
                   QLatin1Char('\n');
        // Looks at the page text alone, since the page headings would make `content` non-empty for
        // a scan too. One page with text is enough to suppress the notice.
        if (!text.trimmed().isEmpty()) anyText = true;
    }
    if (!anyText) {
        content += QStringLiteral(
            "\n[No extractable text on the requested pages — this is likely a scanned/image-only PDF. Re-reading it "
            "with this tool will not help; use OCR or another extraction approach via Bash if the content is "
            "needed.]\n");
    }
    // The headings and the notice count towards the budget as well.
    const qint64 tokens = estimateTokens(content.size(), 4);
    if (tokens > kReadMaxTokensForPdf) {
        throw FileToolRefusal(QStringLiteral("PDF text (") + QString::number(tokens) +
                              QStringLiteral(" tokens) exceeds maximum allowed tokens (") +
                              QString::number(kReadMaxTokensForPdf) +
                              QStringLiteral("). Narrow the pages range to read a smaller slice."));
    }
    Json data = Json::object();
    data["path"] = displayPath;
    data["kind"] = "pdf";
    data["total_pages"] = count;
    data["pages_returned"] = end - start + 1;
    data["content"] = content;
    // The ledger holds just the returned pages with their headings, not the whole document.
    return {data, LedgerRecord{content, timestamp, std::nullopt, std::nullopt}};
}

QCoro::Task<PdfReadOutcome> readPdfFile(QString absolutePath, QString displayPath, std::optional<QString> pagesArg) {
    const qint64 size = QFileInfo(absolutePath).size();
    // Runs before extraction, so an oversized PDF never reaches the extractor.
    if (size > kPdfMaxBytes) {
        throw FileToolRefusal(QStringLiteral("PDF too large (") + QString::number(size) + QStringLiteral(" bytes; cap ") +
                              QString::number(kPdfMaxBytes / 1048576) + QStringLiteral("MiB)"));
    }
    // Named task: GCC 12 destroys temporaries of a co_await expression twice.
    auto extraction = pdfTextExtractor()(absolutePath);
    const std::optional<QStringList> pages = co_await std::move(extraction);
    // No value means that extraction failed; an empty list is a valid result and goes on to
    // buildPdfRead.
    if (!pages) {
        throw FileToolRefusal(QStringLiteral("could not extract text from PDF (encrypted or corrupt?): ") + displayPath);
    }
    co_return buildPdfRead(*pages, displayPath, pagesArg, fileModifiedMsOrNow(absolutePath));
}

}  // namespace tl
