#pragma once
// The one door through which the conversation list and the session controllers read and write
// conversations. The implementation keeps every conversation as a chat session of the session
// store and marks a session dirty for upload after every write that changes its transcript.
// Pins live only in memory, for as long as the repository.
#include <QHash>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "models/conversation_entity.h"
#include "types/log_option.h"
#include "types/message.h"

namespace tl {

class SessionStore;
class SessionSyncService;

class DurevudChatRepository {
public:
    virtual ~DurevudChatRepository() = default;
    virtual QCoro::Task<ConversationEntity> create(std::optional<QString> projectId, QString userId) = 0;
    virtual QCoro::Task<std::vector<ConversationEntity>> listForUser() = 0;
    /// The newest `limit` messages of the active chain, in transcript order.
    virtual QCoro::Task<MessageList> listMessages(QString sessionId, int limit) = 0;
    virtual QCoro::Task<void> appendMessages(QString sessionId, MessageList messages) = 0;
    virtual QCoro::Task<void> patchMessage(QString sessionId, std::shared_ptr<const AssistantMessage> message) = 0;
    virtual QCoro::Task<void> rename(QString sessionId, QString title) = 0;
    virtual QCoro::Task<void> setPinned(QString sessionId, bool pinned) = 0;
    virtual QCoro::Task<void> deleteConversation(QString sessionId) = 0;
};

/// Each of its operations holds the repository, and so the store, until it ends (`held`): a
/// sign-out may drop both while a write is still on its way.
class SessionStoreDurevudChatRepository final : public DurevudChatRepository,
                                                public std::enable_shared_from_this<SessionStoreDurevudChatRepository> {
public:
    /// Marks a session dirty for upload (started, not awaited).
    using DirtyMarker = std::function<void(const QString &sessionId)>;

    SessionStoreDurevudChatRepository(std::shared_ptr<SessionStore> store, DirtyMarker markDirty, QString userId);
    /// Throws StateError "durevudChatRepositoryProvider read before sign-in (no SessionStore)."
    /// when the store, the sync service or the user is missing.
    static std::shared_ptr<SessionStoreDurevudChatRepository> build(std::shared_ptr<SessionStore> store,
                                                                     SessionSyncService *sync,
                                                                     const std::optional<QString> &userId);

    QCoro::Task<ConversationEntity> create(std::optional<QString> projectId, QString userId) override;
    QCoro::Task<std::vector<ConversationEntity>> listForUser() override;
    QCoro::Task<MessageList> listMessages(QString sessionId, int limit) override;
    QCoro::Task<void> appendMessages(QString sessionId, MessageList messages) override;
    QCoro::Task<void> patchMessage(QString sessionId, std::shared_ptr<const AssistantMessage> message) override;
    QCoro::Task<void> rename(QString sessionId, QString title) override;
    QCoro::Task<void> setPinned(QString sessionId, bool pinned) override;
    QCoro::Task<void> deleteConversation(QString sessionId) override;

    const std::shared_ptr<SessionStore> &store() const { return _store; }

private:
    ConversationEntity _toEntity(const LogOption &meta) const;

    struct ExtraMeta {
        bool pinned = false;
    };
    void markDirty(const QString &sessionId) const;

    std::shared_ptr<SessionStore> _store;
    DirtyMarker _markDirty;
    QString _userId;
    QHash<QString, ExtraMeta> _extra;
};

}  // namespace tl
