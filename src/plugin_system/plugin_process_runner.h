#pragma once
// How the plugin system runs git and npm: one call that never throws and always answers an
// exit code with both outputs, and the test of whether a working git is there at all (which
// decides between cloning and downloading a branch archive).
#include <QString>
#include <QStringList>

#include <optional>

#include <qcoro/qcorotask.h>

namespace tl {

struct ExecResult {
    QString stdout_;
    /// On a failure of the runner itself, the failure text.
    QString stderr_;
    /// The child's exit code; 124 after a time-out, 127 when the program could not be
    /// started, 1 after any other failure of the runner.
    int exitCode = 0;
    bool operator==(const ExecResult &) const = default;
};

/// Runs `executable` with `arguments` as they are (no shell), in `cwd` (none: the
/// application's own folder), with the environment every child gets. Never throws.
QCoro::Task<ExecResult> execFileNoThrow(QString executable, QStringList arguments,
                                        std::optional<QString> cwd = std::nullopt, int timeoutSeconds = 600);

/// Whether "git --version" of the chosen git succeeds; asked once per process.
QCoro::Task<bool> checkGitAvailable();

/// Forgets the cached availability answer (and git_executable's search-path probe).
void resetGitAvailabilityForTesting();

}  // namespace tl
