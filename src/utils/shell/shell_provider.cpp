#include "utils/shell/shell_provider.h"

#include "utils/ecma_regex.h"
#include "utils/shell/one_shot_event.h"
#include "utils/shell/process_environment.h"
#include "utils/shell/shell_snapshot.h"

#include <QFileInfo>

namespace tl {

namespace {

std::optional<QString> shellPrefixFromEnvironment() {
    const QString prefix = qEnvironmentVariable("ZAZOVA_CODE_SHELL_PREFIX");
    if (prefix.isEmpty()) return std::nullopt;
    return prefix;
}

std::optional<QString> disableExtglobCommand(const QString &shellPath) {
    if (shellPrefixFromEnvironment())
        return QStringLiteral("{ shopt -u extglob || setopt NO_EXTENDED_GLOB; } >/dev/null 2>&1 || true");
    if (shellPath.contains(QStringLiteral("bash"))) return QStringLiteral("shopt -u extglob 2>/dev/null || true");
    if (shellPath.contains(QStringLiteral("zsh"))) return QStringLiteral("setopt NO_EXTENDED_GLOB 2>/dev/null || true");
    return std::nullopt;
}

// Single-quoted for the shell, whatever the path holds.
QString singleQuoted(const QString &text) {
    QString inner = text;
    inner.replace(QStringLiteral("'"), QStringLiteral("'\\''"));
    return u'\'' + inner + u'\'';
}

}  // namespace

struct BashProvider::SnapshotState {
    OneShotEvent ready;
    std::optional<QString> path;
};

BashProvider::BashProvider(QString shellPath) : _executable(std::move(shellPath)), _snapshot(std::make_shared<SnapshotState>()) {
    // Started now, awaited by the first command line that needs it.
    [](std::shared_ptr<SnapshotState> state, QString shell) -> QCoro::Task<void> {
        try {
            state->path = co_await createAndSaveSnapshot(shell);
        } catch (...) {
            state->path.reset();
        }
        state->ready.complete();
    }(_snapshot, _executable);
}

BashProvider::~BashProvider() = default;

QCoro::Task<QString> BashProvider::buildExecCommand(QString command, QString outputPath, QString cwdPath) {
    auto snapshot = _snapshot;  // keeps the state alive across the wait
    co_await snapshot->ready.wait();
    _currentSnapshotPath.reset();
    if (snapshot->path && QFileInfo(*snapshot->path).isFile()) _currentSnapshotPath = snapshot->path;

    command = rewriteWindowsNullRedirect(command);
    const auto extglob = disableExtglobCommand(_executable);
    outputPath = withForwardSlashes(outputPath);
    cwdPath = withForwardSlashes(cwdPath);
    const auto sessionScript = co_await getSessionEnvironmentScript();
    QString prelude;
    if (const auto &seam = workEnvironmentSeam(); seam.shellPrelude) prelude = seam.shellPrelude();
    QStringList bins;
    if (!prelude.isEmpty()) bins = managedWindowsBashBinPaths(std::nullopt, _executable);

    QStringList pieces;
    if (_currentSnapshotPath) pieces << QStringLiteral("source ") + posixQuote(withForwardSlashes(*_currentSnapshotPath)) + QStringLiteral(" 2>/dev/null || true");
    if (!bins.isEmpty()) {
        QStringList posix;
        for (const QString &bin : bins) posix << windowsPathToPosixPath(bin);
        pieces << QStringLiteral("export PATH=") + posixQuote(posix.join(u':')) + QStringLiteral(":\"$PATH\"");
    }
    if (!prelude.isEmpty()) pieces << prelude;
    if (sessionScript && !sessionScript->isEmpty()) pieces << *sessionScript;
    if (extglob) pieces << *extglob;

    // The paths live in the private temporary folder; they are quoted all the same, so that
    // no character of a path can change what the line does.
    const QString group = QStringLiteral("{ ") + command + QStringLiteral("\n} >> ") + posixQuote(outputPath) +
                          QStringLiteral(" 2>&1 && pwd -P >| ") + posixQuote(cwdPath);
    // bash reads a whole line before running any of it, so aliases defined by the snapshot only
    // take effect on a later line: the command group starts on a line of its own. Every
    // piece of the preamble succeeds by construction, so nothing changes for the command.
    QString line = pieces.isEmpty() ? group : pieces.join(QStringLiteral(" && ")) + u'\n' + group;
    if (const auto prefix = shellPrefixFromEnvironment()) line = formatShellPrefixCommand(*prefix, line);
    co_return line;
}

QStringList BashProvider::getSpawnArgs(const QString &commandLine) const {
    if (_currentSnapshotPath) return {QStringLiteral("-c"), commandLine};
    return {QStringLiteral("-c"), QStringLiteral("-l"), commandLine};
}

QCoro::Task<QString> PowerShellProvider::buildExecCommand(QString command, QString outputPath, QString cwdPath) {
    auto quote = [](QString path) { return u'\'' + path.replace(QStringLiteral("'"), QStringLiteral("''")) + u'\''; };
    co_return command + QStringLiteral(" >> ") + quote(outputPath) +
        QStringLiteral(" 2>&1\n; $_ec = if ($null -ne $LASTEXITCODE) { $LASTEXITCODE } elseif ($?) { 0 } else { 1 }\n; "
                       "(Get-Location).Path | Out-File -FilePath ") +
        quote(cwdPath) + QStringLiteral(" -Encoding utf8 -NoNewline\n; exit $_ec");
}

QStringList PowerShellProvider::getSpawnArgs(const QString &commandLine) const { return buildPowerShellArgs(commandLine); }

std::shared_ptr<ShellProvider> createBashShellProvider(const QString &shellPath) { return std::make_shared<BashProvider>(shellPath); }

std::shared_ptr<ShellProvider> createPowerShellProvider(const QString &executablePath) {
    return std::make_shared<PowerShellProvider>(executablePath);
}

QStringList buildPowerShellArgs(const QString &command) {
    return {QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"), QStringLiteral("-Command"), command};
}

QString formatShellPrefixCommand(const QString &prefix, const QString &command) {
    if (prefix.isEmpty()) return command;
    const int i = prefix.lastIndexOf(QStringLiteral(" -"));
    if (i <= 0) return posixQuote(prefix) + u' ' + posixQuote(command);
    return posixQuote(prefix.left(i)) + u' ' + prefix.mid(i + 1) + u' ' + posixQuote(command);
}

QString rewriteWindowsNullRedirect(const QString &command) {
    static const EcmaRegex nulRedirect(QStringLiteral("(\\d?&?>+\\s*)[Nn][Uu][Ll](?=\\s|$|[|&;)\\n])"));
    QString out;
    qsizetype last = 0;
    auto it = nulRedirect.globalMatch(command);
    while (it.hasNext()) {
        const auto m = it.next();
        out += command.mid(last, m.capturedStart() - last) + m.captured(1) + QStringLiteral("/dev/null");
        last = m.capturedEnd();
    }
    return out + command.mid(last);
}

QString withForwardSlashes(QString path) { return path.replace(u'\\', u'/'); }

QString posixQuote(const QString &text) {
    static const EcmaRegex safe(QStringLiteral("^[a-zA-Z0-9_@%+=:,./-]+$"));
    if (!text.isEmpty() && safe.test(text)) return text;
    return singleQuoted(text);
}

QString windowsPathToPosixPath(const QString &path) {
    const QString converted = withForwardSlashes(path);
    static const EcmaRegex drive(QStringLiteral("^([A-Za-z]):[\\\\/]*(.*)$"));
    if (const auto m = drive.match(converted); m.hasMatch()) return u'/' + m.captured(1).toLower() + u'/' + m.captured(2);
    return converted;
}

}  // namespace tl
