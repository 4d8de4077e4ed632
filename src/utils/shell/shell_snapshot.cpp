#include "utils/shell/shell_snapshot.h"

#include "utils/ecma_regex.h"
#include "utils/log.h"
#include "utils/shell/process_environment.h"
#include "utils/shell/process_group.h"
#include "utils/shell/shell_provider.h"
#include "utils/shell/shell_temp_dir.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QRandomGenerator>


#include <qcoro/qcoroprocess.h>

namespace tl {

namespace {

QHash<QString, std::optional<QString>> &scriptCache() {
    static QHash<QString, std::optional<QString>> cache;
    return cache;
}

QString shellType(const QString &shellPath) {
    if (shellPath.contains(QStringLiteral("zsh"))) return QStringLiteral("zsh");
    if (shellPath.contains(QStringLiteral("bash"))) return QStringLiteral("bash");
    return QStringLiteral("sh");
}

QString randomSuffix() {
    static const QString alphabet = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789");
    QString out;
    for (int i = 0; i < 6; ++i) out += alphabet.at(QRandomGenerator::system()->bounded(alphabet.size()));
    return out;
}


const QString kBlockA = QStringLiteral(
    "echo \"# Snapshot file\" >| \"$SNAPSHOT_FILE\"\n"
    "echo \"# Unset all aliases to avoid conflicts with functions\" >> \"$SNAPSHOT_FILE\"\n"
    "echo \"unalias -a 2>/dev/null || true\" >> \"$SNAPSHOT_FILE\"");

const QString kBashExpandAliases = QStringLiteral("echo \"shopt -s expand_aliases\" >> \"$SNAPSHOT_FILE\"");

// Each function travels base64-encoded inside one line, so that any character survives.
const QString kBashFunctionsAndOptions = QStringLiteral(
    "echo \"# Functions\" >> \"$SNAPSHOT_FILE\"\n"
    "declare -f > /dev/null 2>&1\n"
    "declare -F | cut -d' ' -f3 | grep -vE '^_[^_]' | while read -r func; do\n"
    "  encoded_func=$(declare -f \"$func\" | base64 -w 0)\n"
    "  echo \"eval \\\"\\$(echo '$encoded_func' | base64 -d)\\\" > /dev/null 2>&1\" >> \"$SNAPSHOT_FILE\"\n"
    "done\n"
    "echo \"# Shell Options\" >> \"$SNAPSHOT_FILE\"\n"
    "shopt -p | head -n 1000 >> \"$SNAPSHOT_FILE\"\n"
    "set -o | awk '$2 == \"on\" {print \"set -o \" $1}' | head -n 1000 >> \"$SNAPSHOT_FILE\"\n") + kBashExpandAliases;

const QString kZshFunctionsAndOptions = QStringLiteral(
    "echo \"# Functions\" >> \"$SNAPSHOT_FILE\"\n"
    "typeset -f > /dev/null 2>&1\n"
    "typeset +f | grep -vE '^_[^_]' | while read -r func; do\n"
    "  typeset -f \"$func\" >> \"$SNAPSHOT_FILE\"\n"
    "done\n"
    "echo \"# Shell Options\" >> \"$SNAPSHOT_FILE\"\n"
    "setopt | sed 's/^/setopt /' | head -n 1000 >> \"$SNAPSHOT_FILE\"");

const QString kAliases = QStringLiteral(
    "echo \"# Aliases\" >> \"$SNAPSHOT_FILE\"\n"
    "if [[ \"$OSTYPE\" == \"msys\" ]] || [[ \"$OSTYPE\" == \"cygwin\" ]]; then\n"
    "  alias | grep -v \"='winpty \" | sed 's/^alias /alias -- /' | head -n 1000 >> \"$SNAPSHOT_FILE\"\n"
    "else\n"
    "  alias | sed 's/^alias /alias -- /' | head -n 1000 >> \"$SNAPSHOT_FILE\"\n"
    "fi");

const QString kBlockB = QStringLiteral(
    "echo \"export PATH=\\\"$PATH\\\"\" >> \"$SNAPSHOT_FILE\"\n"
    "if [ ! -f \"$SNAPSHOT_FILE\" ]; then\n"
    "  echo \"Error: Snapshot file was not created at $SNAPSHOT_FILE\" >&2\n"
    "  exit 1\n"
    "fi");

QString homeFolder() {
    QString home = qEnvironmentVariable("USERPROFILE");
    if (home.isEmpty()) home = qEnvironmentVariable("HOME");
    return home;
}

bool validSessionId(const QString &id) {
    // The id names a folder: nothing that could step outside the session folder.
    return !id.isEmpty() && id != QStringLiteral(".") && id != QStringLiteral("..") && !id.contains(u'/') &&
           !id.contains(u'\\') && !id.contains(QChar(0));
}

}  // namespace

QString snapshotConfigFile(const QString &shellPath) {
    const QString type = shellType(shellPath);
    const QString name = type == QStringLiteral("zsh")    ? QStringLiteral(".zshrc")
                         : type == QStringLiteral("bash") ? QStringLiteral(".bashrc")
                                                          : QStringLiteral(".profile");
    const QString home = homeFolder();
    return home.endsWith(u'/') ? home + name : home + u'/' + name;
}

QString getSnapshotScript(const QString &snapshotPath, const QString &configFile, bool configExists) {
    const bool zsh = configFile.endsWith(QStringLiteral(".zshrc"));
    QString head = QStringLiteral("SNAPSHOT_FILE=") + posixQuote(withForwardSlashes(snapshotPath)) + u'\n';
    head += configExists ? QStringLiteral("source ") + posixQuote(withForwardSlashes(configFile)) + QStringLiteral(" < /dev/null")
                         : QStringLiteral("# No user config file to source");
    QStringList parts{head, kBlockA};
    if (configExists) {
        parts << (zsh ? kZshFunctionsAndOptions : kBashFunctionsAndOptions) << kAliases;
    } else if (!zsh) {
        parts << kBashExpandAliases;
    }
    parts << kBlockB;
    return parts.join(QStringLiteral("\n\n")) + u'\n';
}

QCoro::Task<std::optional<QString>> createAndSaveSnapshot(QString shellPath) {
    const QString configFile = snapshotConfigFile(shellPath);
    const bool configExists = QFileInfo(configFile).isFile();
    QString snapshotPath;
    try {
        const QString folder = ShellTempDir::path() + QStringLiteral("/tl_shell_snapshots");
        if (!QDir().mkpath(folder)) co_return std::nullopt;
        snapshotPath = folder + QStringLiteral("/snapshot-") + shellType(shellPath) + u'-' +
                       QString::number(QDateTime::currentMSecsSinceEpoch()) + u'-' + randomSuffix() + QStringLiteral(".sh");
    } catch (...) {
        co_return std::nullopt;
    }

    const QString script = getSnapshotScript(snapshotPath, configFile, configExists);
    auto env = applicationEnvironment();
    env.merge(QStringLiteral("SHELL"), shellPath);
    env.merge(QStringLiteral("GIT_EDITOR"), QStringLiteral("true"));

    QProcess process;
    ProcessGroup::placeInOwnGroup(process);
    process.setProcessEnvironment(env.toProcessEnvironment());
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(shellPath, {QStringLiteral("-c"), QStringLiteral("-l"), script});
    auto coro = qCoro(process);
    if (!co_await ProcessGroup::awaitStarted(process)) co_return std::nullopt;
    const qint64 pid = process.processId();
    if (!co_await coro.waitForFinished(std::chrono::milliseconds(10000))) {
        logLine(QStringLiteral("[shell] snapshot timed out after 10 s"));
        co_await ProcessGroup::terminate(pid, std::chrono::milliseconds(500));
        co_await coro.waitForFinished(std::chrono::milliseconds(2000));
        co_return std::nullopt;
    }
    // Whatever the configuration started in the background must not outlive the snapshot.
    ProcessGroup::killGroupNow(pid);
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) co_return std::nullopt;
    const QFileInfo info(snapshotPath);
    if (!info.isFile() || info.size() == 0) co_return std::nullopt;
    co_return snapshotPath;
}

std::optional<QString> sessionEnvDirPath(const std::optional<QString> &sessionId) {
    if (!sessionId || !validSessionId(*sessionId)) return std::nullopt;
    try {
        return ShellTempDir::path() + QStringLiteral("/tl_session_env/") + *sessionId;
    } catch (...) {
        return std::nullopt;
    }
}

QCoro::Task<std::optional<QString>> hookEnvFilePath(std::optional<QString> sessionId, QString eventKey, int hookIndex) {
    const auto dir = sessionEnvDirPath(sessionId);
    if (!dir) co_return std::nullopt;
    if (!QDir().mkpath(*dir)) co_return std::nullopt;
    co_return *dir + u'/' + eventKey + QStringLiteral("-hook-") + QString::number(hookIndex) + QStringLiteral(".sh");
}

QCoro::Task<void> clearCwdEnvFiles(std::optional<QString> sessionId) {
    try {
        const auto dir = sessionEnvDirPath(sessionId);
        if (!dir || !QFileInfo(*dir).isDir()) co_return;
        static const EcmaRegex hookEnv(QStringLiteral("^(setup|sessionstart|cwdchanged|filechanged)-hook-(\\d+)\\.sh$"));
        const auto entries = QDir(*dir).entryInfoList(QDir::Files | QDir::NoSymLinks | QDir::Hidden);
        for (const QFileInfo &entry : entries) {
            const QString name = entry.fileName();
            if (!name.startsWith(QStringLiteral("filechanged-hook-")) && !name.startsWith(QStringLiteral("cwdchanged-hook-"))) continue;
            if (!hookEnv.test(name)) continue;
            QFile file(entry.filePath());
            if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.close();
        }
    } catch (...) {
    }
    co_return;
}

QCoro::Task<std::optional<QString>> getSessionEnvironmentScript() { co_return std::nullopt; }

void invalidateSessionEnvCache() { scriptCache().clear(); }

}  // namespace tl
