#include "memdir/domain/memory_type.h"

#include "utils/text.h"

namespace tl {

QString memoryTypeName(MemoryType type) {
    switch (type) {
    case MemoryType::user: return QStringLiteral("user");
    case MemoryType::feedback: return QStringLiteral("feedback");
    case MemoryType::project: return QStringLiteral("project");
    case MemoryType::reference: return QStringLiteral("reference");
    }
    return QString();
}

std::optional<MemoryType> parseMemoryType(const std::optional<QString> &value) {
    if (!value) return std::nullopt;
    const QString name = ecmaTrim(*value).toLower();
    for (MemoryType type : {MemoryType::user, MemoryType::feedback, MemoryType::project, MemoryType::reference})
        if (memoryTypeName(type) == name) return type;
    return std::nullopt;
}

QString memoryScopeName(MemoryScope scope) {
    return scope == MemoryScope::user ? QStringLiteral("user") : QStringLiteral("community");
}

}  // namespace tl
