#pragma once
// Finds the shells the system runs commands in: bash (a configured path or the system's), and
// PowerShell when one is installed; and the git executable the application's git operations use.
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace tl {

/// The bash executable: TL_GIT_BASH_PATH when that variable is present (a missing file is an
/// error), else the system bash, else `fallbackBashPath` when a file exists there. The first
/// look-up of the process is kept for every later call, failures included. Throws StateError
/// with the message the callers pass on.
QCoro::Task<QString> findSuitableShell(std::optional<QString> fallbackBashPath = std::nullopt);

/// A PowerShell executable, or none. Cached per (work-environment PowerShell, PATH).
QCoro::Task<std::optional<QString>> findPowerShell();

/// Whether TL_USE_POWERSHELL_TOOL is exactly "1" or "true".
bool isPowerShellToolEnabled();

/// The git the application relies on: on this host the system's git. Nothing is unpacked, so no
/// bash comes with it and the shells find the system's bash themselves. Its owner (the
/// composition) hands what it resolves to the git operations that need it.
class MinGitBinaryManager {
public:
    /// Resolves once per manager; overlapping calls share one resolution. Never fails.
    QCoro::Task<void> ensureReady();
    std::optional<QString> gitPath() const { return _gitPath; }
    bool started() const { return _started; }

private:
    std::optional<QString> _gitPath;
    bool _started = false;
    bool _done = false;
};

/// Forgets the cached bash and PowerShell look-ups (tests only).
void resetShellDiscoveryForTesting();

}  // namespace tl
