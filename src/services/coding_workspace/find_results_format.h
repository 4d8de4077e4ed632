#pragma once
// The text of find in files' results: the one plain-text document the "Find Results" tab shows,
// a navigation target per document line and the decorations that style it, plus the two lines
// the find controller writes about a search (its options and its outcome).
#include <QString>

#include <optional>
#include <vector>

#include "services/search/ripgrep_text_search.h"

namespace tl {

struct ResultTarget {
    QString path;
    int line = 1;    // 1-based
    int column = 1;  // 1-based
    bool operator==(const ResultTarget &) const = default;
    /// "ResultTarget(" path ":" line ":" column ")".
    QString toString() const;
};

enum class FindDecorationKind { summary, file, lineNumber, context, gap, match };

struct FindDecoration {
    FindDecorationKind kind = FindDecorationKind::summary;
    int line = 1;
    // Both none for a whole-line decoration; the end column is exclusive.
    std::optional<int> startColumn;
    std::optional<int> endColumn;
    bool operator==(const FindDecoration &) const = default;
    /// "FindDecoration(" kind ", " line ", " start ", " end ")", "null" for a missing column.
    QString toString() const;
};

struct FormattedResults {
    QString text;
    /// One entry per document line: entry i belongs to line i + 1.
    std::vector<std::optional<ResultTarget>> targets;
    std::vector<FindDecoration> decorations;
};

FormattedResults formatFindResults(const std::optional<QString> &displayRoot, const std::vector<FileMatches> &files,
                                   const QString &statusText, const QString &headerLine,
                                   const std::optional<QString> &whereLine);

/// " (regex, case sensitive, whole word)" with only the options that are on; "" when none is.
QString describeFindFlags(bool caseSensitive, bool isRegex, bool wholeWord);
/// The error text alone, or the counts ("1 match across 1 file", "No matches") with a note when
/// the search stopped at its limit or was cancelled.
QString describeSummary(const TextSearchSummary &summary);

}  // namespace tl
