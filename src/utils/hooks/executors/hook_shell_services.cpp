#include "utils/hooks/executors/hook_shell_services.h"

#include <QFileInfo>
#include <QStandardPaths>

#include "utils/ecma_regex.h"
#include "utils/errors.h"
#include "utils/host_platform.h"

namespace tl {

QString hookPosixQuote(const QString &text) {
    static const EcmaRegex safe(QStringLiteral("^[a-zA-Z0-9_@%+=:,./-]+$"));
    if (safe.test(text)) return text;
    QString escaped = text;
    escaped.replace(QStringLiteral("'"), QStringLiteral("'\\''"));
    return QStringLiteral("'") + escaped + QStringLiteral("'");
}

namespace {

QString defaultFormatShellPrefix(const QString &prefix, const QString &command) {
    if (prefix.isEmpty()) return command;
    const qsizetype i = prefix.lastIndexOf(QStringLiteral(" -"));
    if (i <= 0) return hookPosixQuote(prefix) + QLatin1Char(' ') + hookPosixQuote(command);
    return hookPosixQuote(prefix.left(i)) + QLatin1Char(' ') + prefix.mid(i + 1) + QLatin1Char(' ') + hookPosixQuote(command);
}

QString windowsPathToPosix(const QString &path) {
    QString p = path;
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    static const EcmaRegex drive(QStringLiteral("^([A-Za-z]):[\\\\/]*(.*)$"));
    const auto m = drive.match(p);
    if (!m.hasMatch()) return p;
    return QStringLiteral("/") + m.captured(1).toLower() + QStringLiteral("/") + m.captured(2);
}

QCoro::Task<QString> defaultFindBash() {
    QString bash = QStandardPaths::findExecutable(QStringLiteral("bash"));
    if (bash.isEmpty() && QFileInfo(QStringLiteral("/bin/bash")).isExecutable()) bash = QStringLiteral("/bin/bash");
    if (bash.isEmpty()) throw TlError(QStringLiteral("No suitable shell found: bash is not installed or not on PATH"));
    co_return bash;
}

std::optional<QString> defaultFindPowerShell() {
    for (const auto *name : {"pwsh", "powershell"}) {
        const QString path = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (!path.isEmpty()) return path;
    }
    return std::nullopt;
}

QCoro::Task<std::optional<QString>> noEnvFile(QString, int) { co_return std::nullopt; }

HookShellServices &storage() {
    static HookShellServices services = defaultHookShellServices();
    return services;
}

}  // namespace

HookShellServices defaultHookShellServices() {
    HookShellServices s;
    s.buildProcessEnvironment = [](const QMap<QString, QString> &explicitEnv) {
        auto env = QProcessEnvironment::systemEnvironment();
        for (auto it = explicitEnv.begin(); it != explicitEnv.end(); ++it) env.insert(it.key(), it.value());
        return env;
    };
    s.findBash = defaultFindBash;
    s.findPowerShell = defaultFindPowerShell;
    s.buildPowerShellArgs = [](const QString &command) {
        return QStringList{QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"), QStringLiteral("-Command"), command};
    };
    s.formatShellPrefixCommand = defaultFormatShellPrefix;
    s.toBashPath = [](const QString &path) { return HostPlatform::isWindows() ? windowsPathToPosix(path) : path; };
    s.hookEnvFilePath = noEnvFile;
    s.invalidateSessionEnvCache = [] {};
    s.afterChildExited = [] {};
    return s;
}

const HookShellServices &hookShellServices() { return storage(); }
void setHookShellServices(HookShellServices services) { storage() = std::move(services); }

}  // namespace tl
