#pragma once
// The "!" commands a user ran, one line each in the user's history.jsonl (oldest first).
#include <QString>
#include <QStringList>

#include <optional>

#include <qcoro/qcorotask.h>

namespace tl {

class ShellHistory {
public:
    /// Appends "!" + the trimmed command; blank commands are ignored. Never fails.
    static QCoro::Task<void> appendBashCommand(QString userId, QString command);
    /// The newest 50 distinct commands, newest first. Never fails.
    static QCoro::Task<QStringList> commands(QString userId);
    /// The rest of the newest command that extends `prefix` (at least 2 characters), or none.
    static std::optional<QString> completion(const QString &prefix, const QStringList &commands);
    static QString historyFilePath(const QString &userId);
};

/// The terminal-style prompt shown before a "!" command: "host:dir user$ ".
QString shellPromptPrefix(const QString &cwd);

}  // namespace tl
