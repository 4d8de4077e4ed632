#pragma once
// Which of the user's other projects a path belongs to, so the agent can tell the user that a
// path lies in another project.
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include "utils/settings/project_meta.h"

namespace tl {

/// A project with its folders on this device, as the agent service hands it over (from the
/// resolved project's metadata and local state).
struct ProjectInferenceCandidate {
    ProjectMeta meta;
    QString rootPath;
    QStringList additionalDirs;
};

struct ProjectInferenceHit {
    QString projectId;
    QString projectName;
    QString matchedRoot;
    bool operator==(const ProjectInferenceHit &) const = default;
};

struct ProjectInferenceResult {
    ProjectMeta project;
    QString matchedRoot;
    bool operator==(const ProjectInferenceResult &) const = default;
    ProjectInferenceHit toHit() const { return {project.id, project.name, matchedRoot}; }
};

/// The first user-kind project other than `projectId` whose root or additional folder equals
/// the absolute `path` or contains it. None for an empty or relative path.
std::optional<ProjectInferenceResult> inferProjectFromPath(const QString &path,
                                                           const std::vector<ProjectInferenceCandidate> &projects,
                                                           const QString &projectId);

}  // namespace tl
