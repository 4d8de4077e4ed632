#pragma once
// Plain copy of each project's folders on this device, for code that runs outside the reactive
// project state (the tool path resolver reads it on every call, so a changed root is seen at
// once). The window's composition owns one and hands it to its readers; the signed-in user's
// local project state controller replaces it whole on every change.
#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

namespace tl {

struct ProjectPaths {
    QString rootPath;            // empty when the project has no folder on this device
    QStringList additionalDirs;  // extra working directories, in the order added
    bool operator==(const ProjectPaths &) const = default;
};

class ProjectPathStore {
public:
    /// Clears the map and fills it with the given entries.
    void writeAll(const QHash<QString, ProjectPaths> &entries);
    /// Removes one entry and returns it, or none.
    std::optional<ProjectPaths> remove(const QString &projectId);
    std::optional<ProjectPaths> lookup(const QString &projectId) const;
    QHash<QString, ProjectPaths> all() const { return _entries; }

private:
    QHash<QString, ProjectPaths> _entries;
};

}  // namespace tl
