#include "utils/settings/project_path_store.h"

namespace tl {

ProjectPathStore &ProjectPathStore::instance() {
    static ProjectPathStore store;
    return store;
}

void ProjectPathStore::writeAll(const QHash<QString, ProjectPaths> &entries) { _entries = entries; }

void ProjectPathStore::remove(const QString &projectId) { _entries.remove(projectId); }

std::optional<ProjectPaths> ProjectPathStore::get(const QString &projectId) const {
    const auto it = _entries.constFind(projectId);
    if (it == _entries.constEnd()) return std::nullopt;
    return *it;
}

}  // namespace tl
