#pragma once
// The index file "MEMORY.md" of a memory folder: one line per note that applies to this
// machine, and the copy of it the prompt gets, cut to 200 lines and 25000 characters.
#include <QList>
#include <QString>

#include "memdir/domain/memory_entry.h"

namespace tl {

inline constexpr int kMemoryIndexMaxLines = 200;
inline constexpr int kMemoryIndexMaxChars = 25000;
inline constexpr int kMemoryScanMaxNotes = 200;
inline constexpr int kMemoryScanMaxLines = 30;

struct IndexTruncation {
    QString text;
    bool operator==(const IndexTruncation &) const = default;
};

/// The five header lines, then "- [slug](slug.md) — description" per note.
QString buildIndex(const QList<MemoryHeader> &headers);
/// The trimmed index, cut and followed by a warning when it passes either limit.
IndexTruncation truncateIndex(const QString &text);

}  // namespace tl
