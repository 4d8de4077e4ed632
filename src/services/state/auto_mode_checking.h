#pragma once
// Which conversations have a tool call before the auto-mode classifier right now: the chat
// shows a pill while it judges.
#include <QObject>
#include <QSet>
#include <QString>

namespace tl {

class AutoModeCheckingState : public QObject {
    Q_OBJECT
public:
    bool isChecking(const QString &conversationId) const { return _checking.contains(conversationId); }
    void set(const QString &conversationId, bool checking);

Q_SIGNALS:
    void changed(const QString &conversationId);

private:
    QSet<QString> _checking;
};

}  // namespace tl
