#pragma once
// What command hooks take from the shell runtime: finding bash and PowerShell, the child
// environment, the PowerShell argument list, the shell prefix, path conversion, and the session
// environment file and its cache. The defaults suit a POSIX host with the system bash; the
// shell runtime installs its own at start-up with setHookShellServices. The project a hook runs
// in is its executor's (see CommandHookExecutor), not the process's.
#include <QMap>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace tl {

struct HookShellServices {
    /// The whole environment of a child: the application's environment plus `explicitEnv`.
    std::function<QProcessEnvironment(const QMap<QString, QString> &explicitEnv)> buildProcessEnvironment;
    /// The bash executable; throws TlError with a message for the user when there is none.
    std::function<QCoro::Task<QString>()> findBash;
    /// The PowerShell executable, or none.
    std::function<std::optional<QString>()> findPowerShell;
    std::function<QStringList(const QString &command)> buildPowerShellArgs;
    /// Wraps a command line in the user's shell prefix (ZAZOVA_CODE_SHELL_PREFIX).
    std::function<QString(const QString &prefix, const QString &command)> formatShellPrefixCommand;
    /// A path in the form bash expects (drive-letter paths become /c/...; identity on POSIX hosts).
    std::function<QString(const QString &path)> toBashPath;
    /// The per-hook session environment file of an event key ("sessionstart", ...), or none
    /// when no session is current.
    std::function<QCoro::Task<std::optional<QString>>(const QString &eventKey, int hookIndex)> hookEnvFilePath;
    std::function<void()> invalidateSessionEnvCache;
    /// Called after a hook child has exited (the work environment may have changed).
    std::function<void()> afterChildExited;
};

HookShellServices defaultHookShellServices();
const HookShellServices &hookShellServices();
void setHookShellServices(HookShellServices services);

/// Single-quotes a shell word unless it consists only of safe characters.
QString hookPosixQuote(const QString &text);

}  // namespace tl
