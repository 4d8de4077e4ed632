#pragma once
// What the memory store gives back: a note's header from a cheap scan, or the whole note.
#include <QDateTime>
#include <QString>

#include <optional>

#include "memdir/domain/applies_to.h"
#include "memdir/domain/memory_type.h"

namespace tl {

struct MemoryHeader {
    QString slug;
    MemoryScope scope = MemoryScope::user;
    std::optional<MemoryType> type;
    QString description;
    QDateTime mtime;
    std::optional<AppliesTo> appliesTo;  // an invalid value counts as none
    bool operator==(const MemoryHeader &) const = default;
};

struct MemoryEntry {
    QString slug;
    MemoryScope scope = MemoryScope::user;
    std::optional<MemoryType> type;
    QString description;
    QString body;
    QDateTime mtime;
    std::optional<AppliesTo> appliesTo;
    bool operator==(const MemoryEntry &) const = default;
};

/// A scope and a slug: one note.
struct MemoryRef {
    MemoryScope scope = MemoryScope::user;
    QString slug;
    bool operator==(const MemoryRef &) const = default;
};

inline size_t qHash(const MemoryRef &ref, size_t seed = 0) {
    return ::qHash(ref.slug, seed) ^ size_t(ref.scope);
}

}  // namespace tl
