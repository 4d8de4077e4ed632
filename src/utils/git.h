#pragma once
// Repository discovery on the file system (no git process involved).
#include <QString>

#include <optional>

namespace tl {

/// The folder of the git repository that contains the folder `path`: the nearest folder, from
/// `path` (symbolic links resolved) upwards, holding a ".git" folder or file (worktrees and
/// submodules use a file). None when no folder up to the root has one.
std::optional<QString> findGitRoot(const QString &path);

}  // namespace tl
