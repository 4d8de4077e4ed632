#pragma once
// Process-wide map from project id to the project's folders on this device. The projects
// controller fills it; path resolution reads it on every call, so a changed root is seen at once.
//
// This is the small form the file tools need: the settings subsystem owns the store and will
// grow it (change notification, persistence of the local project state) without changing these
// calls.
#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

namespace tl {

struct ProjectPaths {
    QString rootPath;
    QStringList additionalDirs;
    bool operator==(const ProjectPaths &) const = default;
};

class ProjectPathStore {
public:
    static ProjectPathStore &instance();

    /// Replaces every entry.
    void writeAll(const QHash<QString, ProjectPaths> &entries);
    void remove(const QString &projectId);
    std::optional<ProjectPaths> get(const QString &projectId) const;
    QHash<QString, ProjectPaths> all() const { return _entries; }

private:
    QHash<QString, ProjectPaths> _entries;
};

}  // namespace tl
