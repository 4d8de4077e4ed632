#pragma once
// The action bars under messages: which user messages may be rewound, the clipboard copy, and
// the texts of a turn's token-budget and elapsed-time pills. "MessageActions" in QML.
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace tl {

class UserMessage;

/// Not a tool result, meta, transcript-only or compaction summary; no local-command, bash or
/// task-notification markup; not blank.
bool isRewindableMessage(const UserMessage &message);
/// The content rules of isRewindableMessage alone, for rows that are already plain user messages.
bool isRewindableContent(const QString &content);
/// "12,345 / 50,000 (25%)" or "60,000 used (50,000 min)", then " · 2 nudges" when any.
QString formatTokenBudget(qint64 used, qint64 budget, int nudges);
/// "<1s", "4.2s", "42s", "3m 07s", "2h 05m".
QString formatElapsed(qint64 milliseconds);

class MessageActions : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(MessageActions)
    QML_SINGLETON
public:
    explicit MessageActions(QObject *parent = nullptr) : QObject(parent) {}
    static MessageActions *create(QQmlEngine *, QJSEngine *);

    Q_INVOKABLE QString tokenBudget(double used, double budget, int nudges) const {
        return formatTokenBudget(qint64(used), qint64(budget), nudges);
    }
    Q_INVOKABLE QString elapsed(double milliseconds) const { return formatElapsed(qint64(milliseconds)); }
    /// Writes the text to the system clipboard as plain text.
    Q_INVOKABLE void copyText(const QString &text) const;
};

}  // namespace tl
