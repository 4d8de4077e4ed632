#pragma once
// Unified-diff hunks between two texts, as plain maps ("oldStart", "oldLines", "newStart",
// "newLines", "lines") that travel in tool results and stay in the transcript. Lines are split
// at line feeds only, so a carriage return stays part of its line.
#include <QString>
#include <QStringList>

#include <vector>

#include "utils/json.h"

namespace tl {

/// The largest changed region (old lines × new lines) searched for common lines; above it the
/// region shows as a block deletion followed by a block insertion.
inline constexpr qint64 kStructuredPatchLcsCellLimit = 4194304;

/// One step of a line diff; indexes are 0-based, -1 where the step has no line on that side.
struct _Op {
    enum Kind { equal = 0, remove = 1, insert = 2 };
    int kind = equal;
    qsizetype oldIndex = -1;
    qsizetype newIndex = -1;
    bool operator==(const _Op &) const = default;
};

/// The hunks with up to 3 lines of context; changes at most 6 unchanged lines apart share one.
/// Identical texts give an empty array.
Json buildStructuredPatch(const QString &oldText, const QString &newText);

}  // namespace tl
