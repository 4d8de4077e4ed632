/*
 * Keeps project folders in a hash by project id and hands out copies, so a caller's result stays
 * valid after the map is replaced.
 */
#include "utils/settings/project_path_store.h"

namespace tl {

void ProjectPathStore::writeAll(const QHash<QString, ProjectPaths> &entries) { _entries = entries; }

std::optional<ProjectPaths> ProjectPathStore::remove(const QString &projectId) {
    const auto it = _entries.find(projectId);
    if (it == _entries.end()) return std::nullopt;
    // Copied first, because erasing invalidates the iterator.
    ProjectPaths removed = *it;
    _entries.erase(it);
    return removed;
}

std::optional<ProjectPaths> ProjectPathStore::lookup(const QString &projectId) const {
    const auto it = _entries.constFind(projectId);
    if (it == _entries.constEnd()) return std::nullopt;
    return *it;
}

}  // namespace tl
