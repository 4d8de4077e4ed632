#pragma once
// The signed-in user's list of conversations and every list-level action on it (create, select,
// fork, rename, pin, delete, resume), with the small states beside it: the least recently used
// conversations that keep their in-memory state (at most ten, the protected ones excepted), the
// conversations a remote device watches, and the list filtered to the active project.
// The current conversation itself lives in the chat providers; this class writes it.
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "models/conversation_entity.h"

namespace tl {

class DurevudChatProviders;
class DurevudChatRepository;
class SessionStore;

/// What the list needs from the rest of the program; the signed-in scope fills it.
struct ConversationListServices {
    std::shared_ptr<DurevudChatRepository> repository;  // none: nobody is signed in
    std::shared_ptr<SessionStore> sessionStore;         // none: the store is not ready
    std::function<std::optional<QString>()> signedInUserId;
    /// The active project id once its stored value has been loaded ("default-sandbox" by default).
    std::function<QCoro::Task<QString>()> activeProjectId;
    /// The active project id as it stands now, for the project filter.
    std::function<QString()> currentProjectId;
    /// Makes sure the chat-session sync domain has been pulled once (errors are ignored).
    std::function<QCoro::Task<void>()> ensureChatDomainReady;
    /// Whether a project with this id exists on this device.
    std::function<bool(const QString &projectId)> hasProject;
    /// Queues a session's upload again (none: no sync service).
    std::function<QCoro::Task<void>(QString sessionId)> markDirty;
    /// Pushes every dirty session now.
    std::function<QCoro::Task<void>()> flushNow;
    /// Drops a conversation's in-memory scope (state, agent, tools, tasks, hooks).
    std::function<void(const QString &conversationId)> evictConversationScope;
    /// A task registry exists for the conversation and one of its tasks still runs.
    std::function<bool(const QString &conversationId)> hasRunningTasks;
    /// The backend's time now, as this device estimates it (the conversations are dated by it).
    std::function<QDateTime()> nowUtc;
    int refreshIntervalMs = 30000;
    int maxInMemory = 10;
};

class DurevudChatsNotifier : public QObject {
    Q_OBJECT
public:
    enum class Status { loading, ready, error };

    DurevudChatsNotifier(ConversationListServices services, DurevudChatProviders *chats, QObject *parent = nullptr);
    ~DurevudChatsNotifier() override;

    /// Loads the list: the sync domain once, the periodic refresh, the sweep of empty shells,
    /// then the store's listing. Signed out: an empty list and no timer.
    QCoro::Task<void> build();

    // ---- The asynchronous list state ----
    Status status() const { return _status; }
    QString errorText() const { return _error; }
    /// The list as last read (none before the first read).
    const std::optional<std::vector<ConversationEntity>> &value() const { return _value; }
    /// The list filtered to the active project (an entry without a project counts as the sandbox).
    std::vector<ConversationEntity> projectConversations() const;
    bool isRefreshTimerActive() const { return _timer.isActive(); }

    // ---- Actions ----
    QCoro::Task<ConversationEntity> createNew();
    void select(const QString &conversationId);
    /// Selects, or returns the id so that the caller can offer a fork of another device's conversation.
    QCoro::Task<std::optional<QString>> selectOrPromptFork(QString conversationId);
    QCoro::Task<QString> forkAndSelect(QString conversationId);
    QCoro::Task<void> rename(QString conversationId, QString title);
    QCoro::Task<void> togglePin(QString conversationId);
    QCoro::Task<void> deleteConversation(QString conversationId);
    QCoro::Task<void> deleteAllForProject(QString projectId);
    void touchConversation(const QString &conversationId);
    QCoro::Task<std::optional<QString>> mostRecentForProjectOrNull(QString projectId);
    QCoro::Task<std::optional<QString>> resumeRecentOrNull(QString projectId);
    QCoro::Task<void> resumeSyncForProject(QString projectId);

    // ---- The states beside the list ----
    const QStringList &lru() const { return _lru; }
    const QSet<QString> &attachedRemoteSessions() const { return _attached; }
    void setAttachedRemoteSessions(QSet<QString> ids);
    QString currentConversationId() const;

    /// Re-reads the list from the store; a failure keeps the list as it was.
    QCoro::Task<void> refreshFromStore();

Q_SIGNALS:
    void listChanged();
    void lruChanged();
    void attachedChanged();

private:
    QCoro::Task<std::vector<ConversationEntity>> _readFromStore();
    QCoro::Task<void> _sweepEmptyShells();
    /// Reads the list again in the background (the periodic refresh, a reconciliation's finding).
    void _refreshInBackground();
    void _evictLruIfNeeded(const QString &touched);
    bool _hasProjectBound(const std::optional<QString> &projectId) const;
    QCoro::Task<std::optional<QString>> _mostRecentLocalForProject(QString projectId, bool limitTo30Minutes);
    void _setValue(std::vector<ConversationEntity> list);
    void _patch(const QString &id, const std::function<ConversationEntity(const ConversationEntity &)> &change);
    void _setCurrent(const QString &id);
    std::optional<QString> _userId() const;
    QDateTime _now() const;

    ConversationListServices _services;
    QPointer<DurevudChatProviders> _chats;
    Status _status = Status::loading;
    QString _error;
    std::optional<std::vector<ConversationEntity>> _value;
    /// The conversations this list made: never swept as unused.
    QSet<QString> _madeHere;
    quint64 _changes = 0;  // how often _value was set: a read of the store spanning a change is stale
    QStringList _lru;
    QSet<QString> _attached;
    QTimer _timer;
};

/// The project of a conversation, an absent or empty id counting as the built-in sandbox.
QString conversationProjectOrSandbox(const std::optional<QString> &projectId);

}  // namespace tl
