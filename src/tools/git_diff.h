#pragma once
// The diff of one file in terms of the git repository that contains it, stored next to a file
// tool's own patch: the change against the last commit for a tracked file, an all-added diff
// for an untracked one. Any failure (no git, no repository, a time-out) gives no diff.
#include <QString>
#include <QStringList>

#include <optional>

#include <qcoro/qcorotask.h>

#include "utils/json.h"

namespace tl {

/// Patches longer than this many characters are cut and marked "\n[patch truncated]".
inline constexpr qsizetype kGitDiffPatchCap = 30000;

struct ToolUseDiff {
    QString filename;  // relative to the repository's top level, "/" separated
    QString status;    // "modified" or "added"
    qint64 additions = 0;
    qint64 deletions = 0;
    QString patch;  // hunks only, no file headers
    bool operator==(const ToolUseDiff &) const = default;

    /// {"filename","status","additions","deletions","changes","patch","repository": null}.
    Json toJson() const;
};

/// Never fails; none outside a repository, for a binary untracked file, for an unchanged file
/// and on any error.
QCoro::Task<std::optional<ToolUseDiff>> fetchSingleFileGitDiff(const QString &absolutePath);

ToolUseDiff parseRawDiff(const QString &relativePath, const QString &output);

}  // namespace tl
