#include "utils/shell/shell_history.h"

#include "utils/file_tools_sandbox.h"
#include "utils/fs_paths.h"
#include "utils/host_platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tl {

QString ShellHistory::historyFilePath(const QString &userId) {
    return QDir(FileToolsSandbox::userRootPath(userId)).filePath(QStringLiteral("history.jsonl"));
}

QCoro::Task<void> ShellHistory::appendBashCommand(QString userId, QString command) {
    try {
        const QString trimmed = command.trimmed();
        if (trimmed.isEmpty()) co_return;
        const QString path = historyFilePath(userId);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) co_return;
        // One write per entry, so that two appends never interleave inside a line.
        file.write((u'!' + trimmed + u'\n').toUtf8());
        file.flush();
    } catch (...) {
    }
}

QCoro::Task<QStringList> ShellHistory::commands(QString userId) {
    QStringList out;
    try {
        QFile file(historyFilePath(userId));
        if (!file.exists() || !file.open(QIODevice::ReadOnly)) co_return out;
        const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
        for (auto it = lines.crbegin(); it != lines.crend() && out.size() < 50; ++it) {
            const QString line = it->trimmed();
            if (!line.startsWith(u'!')) continue;
            const QString cmd = line.mid(1).trimmed();
            if (cmd.isEmpty() || out.contains(cmd)) continue;
            out << cmd;
        }
    } catch (...) {
        out.clear();
    }
    co_return out;
}

std::optional<QString> ShellHistory::completion(const QString &prefix, const QStringList &commands) {
    if (prefix.size() < 2 || prefix.trimmed().isEmpty()) return std::nullopt;
    for (const QString &cmd : commands) {
        if (cmd.startsWith(prefix) && cmd != prefix) return cmd.mid(prefix.size());
    }
    return std::nullopt;
}

QString shellPromptPrefix(const QString &cwd) {
    QString host = HostPlatform::hostName();
    if (host.isEmpty()) host = QStringLiteral("localhost");
    if (const qsizetype dot = host.indexOf(u'.'); dot > 0) host = host.left(dot);

    QString user = qEnvironmentVariable("USER");
    if (user.isEmpty()) user = qEnvironmentVariable("USERNAME");
    if (user.isEmpty()) user = QStringLiteral("user");

    QString shortDir;
    if (cwd.isEmpty()) {
        shortDir = QStringLiteral("~");
    } else {
        const QString normalized = FsPaths::normalize(QDir(cwd).absolutePath());
        QString home = qEnvironmentVariable("HOME");
        if (home.isEmpty()) home = qEnvironmentVariable("USERPROFILE");
        if (!home.isEmpty() && FsPaths::normalize(QDir(home).absolutePath()) == normalized) {
            shortDir = QStringLiteral("~");
        } else {
            const QString last = QFileInfo(normalized).fileName();
            shortDir = last.isEmpty() ? normalized : last;
        }
    }
    return host + u':' + shortDir + u' ' + user + (user == QStringLiteral("root") ? u'#' : u'$') + u' ';
}

}  // namespace tl
