#pragma once
// What the main page's chat sees of the signed-in user's chat, as the QML singleton
// "ChatSession": it follows the current scope's chat providers (they change on sign-in and
// sign-out) and their current conversation, mirrors that conversation's state into the row
// model and plain properties, and carries the composer's send, cancel and paging.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/durevud_chat/chat_row_list_model.h"

class QQmlEngine;
class QJSEngine;

namespace tl {

class AuthScope;
class DurevudChatProviders;
struct ChatState;

class ChatSessionContext : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(ChatSession)
    QML_SINGLETON
    Q_PROPERTY(bool available READ available NOTIFY providersChanged)
    Q_PROPERTY(QString conversationId READ conversationId NOTIFY conversationChanged)
    Q_PROPERTY(tl::ChatRowListModel *rowModel READ rowModel CONSTANT)
    Q_PROPERTY(bool busy READ busy NOTIFY chatStateChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY chatStateChanged)
    Q_PROPERTY(QVariant streamingText READ streamingText NOTIFY chatStateChanged)
    Q_PROPERTY(QVariant streamingThinking READ streamingThinking NOTIFY chatStateChanged)
    Q_PROPERTY(bool hasMoreHistory READ hasMoreHistory NOTIFY chatStateChanged)
    Q_PROPERTY(bool isLoadingHistory READ isLoadingHistory NOTIFY chatStateChanged)
    /// The ask on show, as a map ("kind": "confirm" or "choice", then the ask's fields), or null.
    Q_PROPERTY(QVariant pendingAsk READ pendingAsk NOTIFY pendingAskChanged)
public:
    /// Not default-constructible, so that QML takes the composition's context through create().
    explicit ChatSessionContext(QObject *parent);
    ~ChatSessionContext() override;
    static ChatSessionContext *create(QQmlEngine *, QJSEngine *);
    /// The current context; one that follows nothing is made on first use.
    static ChatSessionContext *instance();

    /// Follows the scope's chat providers from now on (none: nobody is signed in).
    void followAuthScope(AuthScope *auth);
    void setProviders(DurevudChatProviders *providers);
    DurevudChatProviders *providers() const;

    bool available() const { return !_providers.isNull(); }
    QString conversationId() const { return _conversationId; }
    ChatRowListModel *rowModel() const { return _rows; }
    bool busy() const { return _busy; }
    QString errorText() const { return _errorText; }
    QVariant streamingText() const { return _streamingText; }
    QVariant streamingThinking() const { return _streamingThinking; }
    bool hasMoreHistory() const { return _hasMoreHistory; }
    bool isLoadingHistory() const { return _isLoadingHistory; }

    /// Sends the composer's text in the current conversation (on none, the send creates one).
    /// False when it was not taken: blank text, or no signed-in chat. Input the chat refuses
    /// later comes back through inputHandedBack.
    Q_INVOKABLE bool send(const QString &text);
    Q_INVOKABLE void cancel();
    Q_INVOKABLE void loadOlder();

    // Answers to the ask on show. Each reports askAnswered(toolUseId) once it is handled (the
    // resumed turn included); an answer to an ask no longer shown does nothing.
    QVariant pendingAsk() const { return _pendingAsk; }
    /// `choice`: "allowOnce", "alwaysAllow" or "deny"; the texts may be null.
    Q_INVOKABLE void resolvePending(const QString &choice, const QVariant &acceptFeedback = QVariant(),
                                    const QVariant &editedPlan = QVariant(), const QVariant &editedRuleContent = QVariant());
    Q_INVOKABLE void rejectPendingWithReason(const QString &reason);
    /// `index`: the position of the approval among the ask's extra approvals.
    Q_INVOKABLE void resolvePlanApproval(int index, const QVariant &acceptFeedback = QVariant(),
                                         const QVariant &editedPlan = QVariant());
    Q_INVOKABLE void submitChoice(const QVariantMap &answers, const QVariant &annotations = QVariant());
    Q_INVOKABLE void dismissChoice();

Q_SIGNALS:
    void providersChanged();
    void conversationChanged();
    void chatStateChanged();
    /// The chat refused a sent text: the composer puts it back.
    void inputHandedBack(const QString &text);
    void pendingAskChanged();
    void askAnswered(const QString &toolUseId);

private:
    void followConversation(const QString &conversationId);
    void applyState(const ChatState &state);
    void takeHandedBack(const QString &conversationId);

    QPointer<DurevudChatProviders> _providers;
    QMetaObject::Connection _scopeConnection;
    ChatRowListModel *_rows;
    QString _conversationId;
    bool _busy = false;
    QString _errorText;
    QVariant _streamingText = QVariant::fromValue(nullptr);
    QVariant _streamingThinking = QVariant::fromValue(nullptr);
    bool _hasMoreHistory = false;
    bool _isLoadingHistory = false;
    QVariant _pendingAsk = QVariant::fromValue(nullptr);
    QString _pendingAskId;
};

}  // namespace tl
