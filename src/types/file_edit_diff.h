#pragma once
// Rows of a diff preview built from structured patches, the line counts of a patch, and the
// outcome of diffing a write that the user rejected.
#include <QString>

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "utils/json.h"

namespace tl {

enum class DiffLineKind { context, addition, deletion, truncation };

struct DiffLine {
    DiffLineKind kind = DiffLineKind::context;
    std::optional<qint64> lineNumber;  // none for a truncation row
    QString text;                      // the line without its marker
    bool operator==(const DiffLine &) const = default;
};

/// The file exists; the rows show what the write would have changed.
struct RejectionDiffUpdate {
    std::vector<DiffLine> rows;
    bool operator==(const RejectionDiffUpdate &) const = default;
};
/// The write would have created the file, or the file is too large to diff.
struct RejectionDiffCreate {
    bool operator==(const RejectionDiffCreate &) const = default;
};
/// Computing the diff failed.
struct RejectionDiffError {
    bool operator==(const RejectionDiffError &) const = default;
};
using RejectionDiff = std::variant<RejectionDiffUpdate, RejectionDiffCreate, RejectionDiffError>;

/// Context and deletion rows numbered by old line, addition rows by new line.
std::vector<DiffLine> patchToDiffLines(const Json &patch);
/// (added lines, removed lines) over every hunk's "lines".
std::pair<qint64, qint64> countPatchChanges(const Json &patch);
/// 0 for the empty text; a final line feed does not start another line.
qint64 countLines(const QString &text);
/// Addition rows numbered from 1 for new content; without `verbose` at most 10 rows and a
/// truncation row "+N lines". None for the empty text.
std::optional<std::vector<DiffLine>> createDiffLines(const QString &text, bool verbose);

}  // namespace tl
