#pragma once
// Which git program to run: "git" from the search path when it answers "--version", otherwise
// the application's own git when start-up registered a way to find it, otherwise "git".
//
// The plugin system owns this choice; this is the part the built-in tools need (the process
// runner and the availability check join it there).
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace tl {

using GitPathResolver = std::function<QCoro::Task<std::optional<QString>>()>;

/// Never fails; always a command to run.
QCoro::Task<QString> gitExecutable();
/// Registered once by start-up; asked on every call while git is not on the search path.
void setGitPathResolver(GitPathResolver resolver);

/// Forgets the cached search-path probe and the resolver.
void resetGitExecutableForTesting();

}  // namespace tl
