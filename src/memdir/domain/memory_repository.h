#pragma once
// The memory store as the rest of the system sees it.
#include <QList>
#include <QString>

#include <optional>

#include "memdir/domain/memory_entry.h"

namespace tl {

class MemoryRepository {
public:
    virtual ~MemoryRepository() = default;
    /// The readable notes of the scope, newest first, at most 200.
    virtual QList<MemoryHeader> scanHeaders(MemoryScope scope) = 0;
    /// The whole note; none when the file does not exist. A note that does not parse throws.
    virtual std::optional<MemoryEntry> read(MemoryScope scope, const QString &slug) = 0;
    /// Writes the note's file and rebuilds the scope's index.
    virtual void write(const MemoryEntry &entry) = 0;
    /// Deletes the note when it exists and rebuilds the index in any case.
    virtual void remove(MemoryScope scope, const QString &slug) = 0;
    virtual void rebuildIndex(MemoryScope scope) = 0;
    /// The index cut for the prompt; none when there is no index file.
    virtual std::optional<QString> readIndex(MemoryScope scope) = 0;
    /// The path of the note's file (for the model to read a truncated note).
    virtual QString notePath(MemoryScope scope, const QString &slug) const = 0;
};

}  // namespace tl
