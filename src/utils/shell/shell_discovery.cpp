#include "utils/shell/shell_discovery.h"

#include "utils/errors.h"
#include "utils/host_platform.h"
#include "utils/shell/process_environment.h"
#include "utils/shell/process_group.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorotimer.h>

#include <memory>

namespace tl {

namespace {

// The address shown when Windows has no Git Bash; a setting of this build.
const QString kGitForWindowsDownloadUrl = QStringLiteral("https://gitforwindows.org/");

bool pathExists(const QString &path) {
    if (path.isEmpty()) return false;
    const QFileInfo info(path);
    return info.exists() && info.isFile();
}

// One shared look-up: the first caller computes it, later (and overlapping) callers wait.
struct BashLookup {
    bool started = false;
    bool done = false;
    QString path;
    std::optional<QString> error;
};
BashLookup &bashLookup() {
    static BashLookup lookup;
    return lookup;
}

struct PowerShellLookup {
    bool cached = false;
    QString key;
    std::optional<QString> path;
};
PowerShellLookup &powerShellLookup() {
    static PowerShellLookup lookup;
    return lookup;
}

std::optional<QString> which(const QString &name, const EnvironmentMap &env) {
    // Looks along the child environment's PATH, not the application's.
    const QStringList dirs = env.value(QStringLiteral("PATH")).value_or(QString()).split(pathListSeparator(), Qt::SkipEmptyParts);
    const QString found = QStandardPaths::findExecutable(name, dirs);
    if (found.isEmpty()) return std::nullopt;
    return found;
}

QString findGitBashPathImpl(const std::optional<QString> &fallback) {
    const EnvironmentMap env = applicationEnvironment();
    if (const auto configured = env.value(QStringLiteral("TL_GIT_BASH_PATH"))) {
        if (pathExists(*configured)) return *configured;
        throw StateError(QStringLiteral("The configured Git Bash path does not exist: \"") + *configured + u'"');
    }
    if (!HostPlatform::isWindows()) {
        if (const auto system = which(QStringLiteral("bash"), env)) return *system;
        for (const QString &candidate : {QStringLiteral("/usr/bin/bash"), QStringLiteral("/bin/bash")}) {
            if (pathExists(candidate)) return candidate;
        }
    }
    if (fallback && pathExists(*fallback)) return *fallback;
    if (HostPlatform::isWindows()) {
        throw StateError(QStringLiteral("Git Bash is required on Windows. Download it from ") + kGitForWindowsDownloadUrl +
                         QStringLiteral(", then retry. If already installed but not on PATH, set the TL_GIT_BASH_PATH "
                                        "environment variable to your bash.exe path."));
    }
    throw StateError(QStringLiteral("bash is required. Install it with your system's package manager, then retry. If "
                                    "already installed but not on PATH, set the TL_GIT_BASH_PATH environment variable to "
                                    "your bash path."));
}

QCoro::Task<bool> verifyVersion(QString executable, QString expected) {
    QProcess process;
    process.setProcessEnvironment(buildProcessEnvironment().toProcessEnvironment());
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(executable, {QStringLiteral("--version")});
    auto coro = qCoro(process);
    if (!co_await ProcessGroup::awaitStarted(process)) co_return false;
    if (!co_await coro.waitForFinished(std::chrono::milliseconds(10000))) {
        process.kill();
        co_await coro.waitForFinished(std::chrono::milliseconds(2000));
        co_return false;
    }
    const QString out = QString::fromLocal8Bit(process.readAllStandardOutput());
    co_return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0 && out.contains(expected);
}

}  // namespace

QCoro::Task<QString> findSuitableShell(std::optional<QString> fallbackBashPath) {
    auto &lookup = bashLookup();
    if (!lookup.started) {
        lookup.started = true;
        try {
            lookup.path = findGitBashPathImpl(fallbackBashPath);
        } catch (const StateError &e) {
            lookup.error = e.message();
        }
        lookup.done = true;
    }
    while (!lookup.done) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    if (lookup.error) throw StateError(*lookup.error);
    co_return decltype(lookup.path)(lookup.path);  // a copy: co_return of a reference would move it out
}

QCoro::Task<std::optional<QString>> findPowerShell() {
    const EnvironmentMap env = buildProcessEnvironment();
    std::optional<QString> workEnvPwsh;
    if (const auto &seam = workEnvironmentSeam(); seam.executableFor) workEnvPwsh = seam.executableFor(QStringLiteral("pwsh"));
    const QString key = workEnvPwsh.value_or(QString()) + QChar(0) + env.value(QStringLiteral("PATH")).value_or(QString());
    auto &lookup = powerShellLookup();
    if (lookup.cached && lookup.key == key) co_return decltype(lookup.path)(lookup.path);  // a copy: co_return of a reference would move it out
    std::optional<QString> found;
    if (workEnvPwsh && pathExists(*workEnvPwsh)) {
        found = workEnvPwsh;
    } else if (HostPlatform::isWindows()) {
        found = which(QStringLiteral("pwsh.exe"), env);
        if (!found) found = which(QStringLiteral("powershell.exe"), env);
    } else {
        found = which(QStringLiteral("pwsh"), env);
    }
    lookup = PowerShellLookup{true, key, found};
    co_return found;
}

bool isPowerShellToolEnabled() {
    const QString value = qEnvironmentVariable("TL_USE_POWERSHELL_TOOL");
    return value == QStringLiteral("1") || value == QStringLiteral("true");
}

QCoro::Task<void> MinGitBinaryManager::ensureReady() {
    if (_started) {
        while (!_done) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        co_return;
    }
    _started = true;
    // This host has no bundled Git: the system git serves the application's git operations
    // and the system bash is found by findSuitableShell, so no fallback bash is offered here.
    try {
        if (const auto git = which(QStringLiteral("git"), applicationEnvironment())) {
            if (co_await verifyVersion(*git, QStringLiteral("git version"))) _gitPath = *git;
        }
    } catch (...) {
        _gitPath.reset();
    }
    _done = true;
}

void resetShellDiscoveryForTesting() {
    bashLookup() = BashLookup{};
    powerShellLookup() = PowerShellLookup{};
}

}  // namespace tl
