/*
 * Normalizes a path and the folders of each candidate project, then hands them pair by pair to
 * sameOrInside and returns the first project whose folder matches.
 */
#include "utils/project/project_inference.h"

#include "utils/fs_paths.h"
#include "utils/host_platform.h"

namespace tl {
namespace {

// The separator is added before the prefix test so that "/work/app" does not claim "/work/app2". A
// folder already ending in one, such as "/", is used unchanged.
bool sameOrInside(const QString &folder, const QString &path) {
    const Qt::CaseSensitivity cs = HostPlatform::foldsPathCase() ? Qt::CaseInsensitive : Qt::CaseSensitive;
    if (folder.compare(path, cs) == 0) return true;
    const QChar sep = HostPlatform::separator();
    const QString prefix = folder.endsWith(sep) ? folder : folder + sep;
    return path.size() > prefix.size() && path.startsWith(prefix, cs);
}

}  // namespace

std::optional<ProjectInferenceResult> inferProjectFromPath(const QString &path,
                                                           const std::vector<ProjectInferenceCandidate> &projects,
                                                           const QString &projectId) {
    if (path.isEmpty() || !FsPaths::isAbsolute(path)) return std::nullopt;
    const QString target = FsPaths::normalize(path);
    // List order decides, not depth: when one project's folder lies inside another's, the
    // candidate listed first wins.
    for (const auto &candidate : projects) {
        if (candidate.meta.kind != ProjectKind::user || candidate.meta.id == projectId) continue;
        QStringList folders{candidate.rootPath};
        folders += candidate.additionalDirs;
        for (const QString &folder : folders) {
            if (folder.isEmpty()) continue;
            const QString norm = FsPaths::normalize(folder);
            if (sameOrInside(norm, target)) return ProjectInferenceResult{candidate.meta, norm};
        }
    }
    return std::nullopt;
}

}  // namespace tl
