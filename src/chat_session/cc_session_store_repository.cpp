/*
 * Presents the sessions of the session store as conversations and turns each operation on a
 * conversation into a store call. Operations that change a session in the store await the write
 * first and call markDirty after it, so a write that throws marks nothing. Marking itself runs
 * detached, and its failures are logged without failing the write that caused it.
 */
#include "chat_session/cc_session_store_repository.h"

#include <QPointer>

#include "services/sync/application/session_sync_service.h"
#include "services/sync/session_store/session_store.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tl {

SessionStoreDurevudChatRepository::SessionStoreDurevudChatRepository(std::shared_ptr<SessionStore> store,
                                                                     DirtyMarker markDirty, QString userId)
    : _store(std::move(store)), _markDirty(std::move(markDirty)), _userId(std::move(userId)) {}

std::shared_ptr<SessionStoreDurevudChatRepository> SessionStoreDurevudChatRepository::build(
    std::shared_ptr<SessionStore> store, SessionSyncService *sync, const std::optional<QString> &userId) {
    if (!store || !sync || !userId || userId->isEmpty())
        throw StateError(QStringLiteral("durevudChatRepositoryProvider read before sign-in (no SessionStore)."));
    // The service is held weakly: once it is destroyed the marker does nothing, while the
    // repository can live on.
    QPointer<SessionSyncService> guard(sync);
    DirtyMarker marker = [guard](const QString &sessionId) {
        if (!guard) return;
        // The inner lambda captures nothing and takes both values as parameters, because
        // parameters are copied into the coroutine frame whereas captures would vanish with the
        // closure. Nobody awaits the task, so exceptions have to be caught inside it.
        [](QPointer<SessionSyncService> service, QString id) -> QCoro::Task<void> {
            try {
                if (service) co_await service->markDirty(id);
            } catch (const std::exception &e) {
                logLine(QStringLiteral("[chat-repo] marking ") + id + QStringLiteral(" dirty failed: ") +
                        QString::fromUtf8(e.what()));
            }
        }(guard, sessionId);
    };
    return std::make_shared<SessionStoreDurevudChatRepository>(std::move(store), std::move(marker), *userId);
}

// Calling an empty std::function would throw, hence the first test. The catch covers what the
// marker throws directly; failures of the detached task are logged by the marker from build.
void SessionStoreDurevudChatRepository::markDirty(const QString &sessionId) const {
    if (!_markDirty) return;
    try {
        _markDirty(sessionId);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[chat-repo] marking ") + sessionId + QStringLiteral(" dirty failed: ") +
                QString::fromUtf8(e.what()));
    }
}

// The entity is put together from the arguments and the store's clock, not read back, so its three
// times are equal. listForUser later takes title and times from the store's metadata.
QCoro::Task<ConversationEntity> SessionStoreDurevudChatRepository::create(std::optional<QString> projectId, QString userId) {
    // Unlike shared_from_this, this does not throw when no shared_ptr owns the repository; `held`
    // is then null and the operation runs without that hold.
    const auto held = weak_from_this().lock();
    auto make = _store->createSession(projectId);
    const QString id = co_await std::move(make);
    const QDateTime now = _store->clock()->now();
    _extra.insert(id, ExtraMeta{});
    markDirty(id);
    ConversationEntity entity;
    entity.id = id;
    entity.userId = userId;
    entity.title = QStringLiteral("新对话");
    entity.pinned = false;
    entity.lastMessageAt = now;
    entity.createdAt = now;
    entity.updatedAt = now;
    entity.projectId = projectId;
    co_return entity;
}

ConversationEntity SessionStoreDurevudChatRepository::_toEntity(const LogOption &meta) const {
    ConversationEntity e;
    e.id = meta.sessionId;
    e.userId = _userId;
    e.title = meta.title;
    // An id without an entry yields a default ExtraMeta, so it counts as not pinned and nothing is
    // inserted.
    e.pinned = _extra.value(meta.sessionId).pinned;
    e.lastMessageAt = meta.modified;
    e.updatedAt = meta.modified;
    e.createdAt = meta.created;
    e.projectId = meta.projectId;
    return e;
}

QCoro::Task<std::vector<ConversationEntity>> SessionStoreDurevudChatRepository::listForUser() {
    const auto held = weak_from_this().lock();
    auto list = _store->listSessions();
    const std::vector<LogOption> sessions = co_await std::move(list);
    std::vector<ConversationEntity> out;
    out.reserve(sessions.size());
    for (const LogOption &meta : sessions)
        if (!meta.deleted) out.push_back(_toEntity(meta));
    co_return out;
}

QCoro::Task<MessageList> SessionStoreDurevudChatRepository::listMessages(QString sessionId, int limit) {
    const auto held = weak_from_this().lock();
    auto load = _store->loadSession(sessionId);
    MessageList all = co_await std::move(load);
    // A negative limit becomes 0 and gives an empty list; cast unclamped to size_t it would turn
    // huge and keep everything. With 5 messages, a limit of 2 erases the first 3, and a limit of
    // 10 erases none.
    const int keep = std::max(0, limit);
    if (std::size_t(keep) < all.size()) all.erase(all.begin(), all.end() - keep);
    co_return all;
}

QCoro::Task<void> SessionStoreDurevudChatRepository::appendMessages(QString sessionId, MessageList messages) {
    const auto held = weak_from_this().lock();
    // An empty batch neither writes nor marks the session dirty.
    if (messages.empty()) co_return;
    auto append = _store->appendEntries(sessionId, std::move(messages));
    co_await std::move(append);
    markDirty(sessionId);
}

QCoro::Task<void> SessionStoreDurevudChatRepository::patchMessage(QString sessionId,
                                                                  std::shared_ptr<const AssistantMessage> message) {
    const auto held = weak_from_this().lock();
    auto patch = _store->patchMessage(sessionId, std::move(message));
    co_await std::move(patch);
    markDirty(sessionId);
}

// The title is not changed in place: a userTitle system entry is appended to the transcript,
// marked as meta.
QCoro::Task<void> SessionStoreDurevudChatRepository::rename(QString sessionId, QString title) {
    const auto held = weak_from_this().lock();
    auto entry = std::make_shared<SystemMessage>(SystemSubtype::userTitle);
    entry->content = title;
    entry->isMeta = true;
    auto append = _store->appendEntries(sessionId, MessageList{entry});
    co_await std::move(append);
    markDirty(sessionId);
}

// Copies the entry, changes it and puts it back, which also creates one for an id not seen before.
// The transcript is untouched, so there is no dirty mark.
QCoro::Task<void> SessionStoreDurevudChatRepository::setPinned(QString sessionId, bool pinned) {
    ExtraMeta meta = _extra.value(sessionId);
    meta.pinned = pinned;
    _extra.insert(sessionId, meta);
    co_return;
}

// A deletion is marked dirty as well, like any other change to the session.
QCoro::Task<void> SessionStoreDurevudChatRepository::deleteConversation(QString sessionId) {
    const auto held = weak_from_this().lock();
    auto remove = _store->deleteSession(sessionId);
    co_await std::move(remove);
    markDirty(sessionId);
}

}  // namespace tl
