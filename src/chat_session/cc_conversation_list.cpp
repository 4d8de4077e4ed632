#include "chat_session/cc_conversation_list.h"

#include <algorithm>

#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_session_controller.h"
#include "chat_session/cc_session_store_repository.h"
#include "services/sync/session_store/session_metadata_cache.h"
#include "services/sync/session_store/session_store.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tl {

QString conversationProjectOrSandbox(const std::optional<QString> &projectId) {
    return projectId && !projectId->isEmpty() ? *projectId : kDefaultSandboxProject;
}

DurevudChatsNotifier::DurevudChatsNotifier(ConversationListServices services, DurevudChatProviders *chats, QObject *parent)
    : QObject(parent), _services(std::move(services)), _chats(chats) {
    _timer.setInterval(_services.refreshIntervalMs);
    connect(&_timer, &QTimer::timeout, this, &DurevudChatsNotifier::_refreshInBackground);
    // Rows a reconciliation added, changed or dropped (a transcript found damaged while the app
    // runs), and a conversation an upload gave the backend's date, show (and sort) at once rather
    // than at the next periodic read. Read from the event loop, as the periodic read is: the
    // store tells this in the middle of its own write.
    if (_services.sessionStore) {
        QPointer<DurevudChatsNotifier> guard(this);
        _services.sessionStore->setListingListener([guard] {
            QTimer::singleShot(0, guard, [guard] {
                if (guard && guard->_value) guard->_refreshInBackground();
            });
        });
    }
}

void DurevudChatsNotifier::_refreshInBackground() {
    [](QPointer<DurevudChatsNotifier> self) -> QCoro::Task<void> {
        if (!self) co_return;
        auto refresh = self->refreshFromStore();
        co_await std::move(refresh);
    }(this);
}

DurevudChatsNotifier::~DurevudChatsNotifier() { _timer.stop(); }

std::optional<QString> DurevudChatsNotifier::_userId() const {
    if (!_services.signedInUserId) return std::nullopt;
    std::optional<QString> id = _services.signedInUserId();
    if (id && id->isEmpty()) return std::nullopt;
    return id;
}

QDateTime DurevudChatsNotifier::_now() const {
    return _services.nowUtc ? _services.nowUtc() : QDateTime::currentDateTimeUtc();
}

QString DurevudChatsNotifier::currentConversationId() const { return _chats ? _chats->currentConversationId() : QString(); }

void DurevudChatsNotifier::_setCurrent(const QString &id) {
    if (_chats) _chats->setCurrentConversationId(id);
}

void DurevudChatsNotifier::_setValue(std::vector<ConversationEntity> list) {
    ++_changes;
    _value = std::move(list);
    _status = Status::ready;
    _error.clear();
    Q_EMIT listChanged();
}

std::vector<ConversationEntity> DurevudChatsNotifier::projectConversations() const {
    std::vector<ConversationEntity> out;
    if (!_value) return out;
    const QString project =
        conversationProjectOrSandbox(_services.currentProjectId ? std::optional<QString>(_services.currentProjectId())
                                                                : std::nullopt);
    for (const ConversationEntity &e : *_value)
        if (conversationProjectOrSandbox(e.projectId) == project) out.push_back(e);
    return out;
}

QCoro::Task<void> DurevudChatsNotifier::build() {
    QPointer<DurevudChatsNotifier> guard(this);
    _timer.stop();
    if (!_userId() || !_services.repository) {
        _setValue({});
        co_return;
    }
    _status = Status::loading;
    Q_EMIT listChanged();
    if (_services.ensureChatDomainReady) {
        try {
            auto ready = _services.ensureChatDomainReady();
            co_await std::move(ready);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[chat-list] chat domain pull failed: ") + QString::fromUtf8(e.what()));
        }
        if (!guard) co_return;
    }
    _timer.start();
    auto sweep = _sweepEmptyShells();
    co_await std::move(sweep);
    if (!guard) co_return;
    try {
        auto read = _readFromStore();
        std::vector<ConversationEntity> list = co_await std::move(read);
        if (!guard) co_return;
        _setValue(std::move(list));
    } catch (const std::exception &e) {
        if (!guard) co_return;
        _status = Status::error;
        _error = QString::fromUtf8(e.what());
        Q_EMIT listChanged();
    }
}

QCoro::Task<std::vector<ConversationEntity>> DurevudChatsNotifier::_readFromStore() {
    if (!_userId() || !_services.repository) co_return std::vector<ConversationEntity>{};
    std::shared_ptr<DurevudChatRepository> repository = _services.repository;
    auto list = repository->listForUser();
    co_return co_await std::move(list);
}

QCoro::Task<void> DurevudChatsNotifier::refreshFromStore() {
    QPointer<DurevudChatsNotifier> guard(this);
    try {
        // The list changed here while it was read (a rename, a pin, a new conversation): the read
        // may predate that change, and would put back what it replaced. It is read again.
        for (;;) {
            const quint64 seen = _changes;
            auto read = _readFromStore();
            std::vector<ConversationEntity> list = co_await std::move(read);
            if (!guard) co_return;
            if (_changes != seen) continue;
            _setValue(std::move(list));
            co_return;
        }
    } catch (const std::exception &) {
        // The list stays as it was; the next refresh tries again.
    }
}

QCoro::Task<void> DurevudChatsNotifier::_sweepEmptyShells() {
    // A conversation created in a project starts with its one project line; never used, it goes.
    // One this list made is the user's, its first line on the way (a sweep at sign-in, while the
    // backend's rows come down, took one made meanwhile and the first message with it).
    std::shared_ptr<SessionStore> store = _services.sessionStore;
    std::shared_ptr<DurevudChatRepository> repository = _services.repository;
    if (!store || !repository || !_userId()) co_return;
    try {
        // The listing is the one the list shows (deleted sessions left out). Only a session it
        // counts at most one line in can be a shell: its transcript is read to make sure, and
        // the others' are not read at all (a long list would otherwise read every transcript
        // before it shows).
        auto list = store->listSessions();
        const std::vector<LogOption> entries = co_await std::move(list);
        for (const LogOption &e : entries) {
            if (e.deleted || e.lineCount > 1) continue;
            std::optional<LogOption> meta;
            try {
                auto read = store->getMetadata(e.sessionId);
                meta = co_await std::move(read);
            } catch (const StateError &) {
                continue;  // a transcript that cannot be read is no shell: it stays, and so do the others
            }
            if (!meta || meta->deleted || _madeHere.contains(e.sessionId)) continue;
            if (meta->lineCount <= 1 && meta->projectId && !meta->projectId->isEmpty()) {
                auto drop = repository->deleteConversation(e.sessionId);
                co_await std::move(drop);
            }
        }
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[chat-list] sweep of empty conversations stopped: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<ConversationEntity> DurevudChatsNotifier::createNew() {
    QPointer<DurevudChatsNotifier> guard(this);
    const std::optional<QString> user = _userId();
    if (!user || !_services.repository)
        throw StateError(QStringLiteral("Not authenticated — cannot create conversation."));
    // The new list is built on the value read before the session exists (a refresh meanwhile
    // may already list it).
    const std::optional<std::vector<ConversationEntity>> before = _value;
    QString project = kDefaultSandboxProject;
    if (_services.activeProjectId) {
        auto load = _services.activeProjectId();
        project = co_await std::move(load);
    }
    std::shared_ptr<DurevudChatRepository> repository = _services.repository;
    auto create = repository->create(project, *user);
    const ConversationEntity entity = co_await std::move(create);
    if (!guard) co_return entity;
    _madeHere.insert(entity.id);
    std::vector<ConversationEntity> next{entity};
    if (before) next.insert(next.end(), before->begin(), before->end());
    _setValue(std::move(next));
    _setCurrent(entity.id);
    co_return entity;
}

void DurevudChatsNotifier::select(const QString &conversationId) {
    _setCurrent(conversationId);
    touchConversation(conversationId);
}

void DurevudChatsNotifier::touchConversation(const QString &conversationId) {
    if (conversationId.isEmpty()) return;
    _lru.removeAll(conversationId);
    _lru.prepend(conversationId);
    _evictLruIfNeeded(conversationId);
    Q_EMIT lruChanged();
}

void DurevudChatsNotifier::_evictLruIfNeeded(const QString &touched) {
    if (_lru.size() <= _services.maxInMemory) return;
    const QSet<QString> running = _chats ? _chats->activeTurns() : QSet<QString>();
    const QString current = currentConversationId();
    std::optional<QString> victim;
    for (auto it = _lru.crbegin(); it != _lru.crend(); ++it) {
        const QString &candidate = *it;
        // The conversation just touched is about to be used (a send may not have marked its
        // turn yet): dropping it now would pull its state from under that use.
        if (candidate == touched || candidate == current || running.contains(candidate) || _attached.contains(candidate))
            continue;
        if (_services.hasRunningTasks && _services.hasRunningTasks(candidate)) continue;
        // A conversation waiting on an ask keeps its state, or the ask would be lost.
        if (_chats && _chats->hasController(candidate)) {
            DurevudChatSessionController *c = _chats->controller(candidate);
            if (c && c->state().pendingPermission) continue;
        }
        victim = candidate;
        break;
    }
    if (!victim) return;
    if (_services.evictConversationScope) _services.evictConversationScope(*victim);
    else if (_chats) _chats->evict(*victim);
    _lru.removeAll(*victim);
}

void DurevudChatsNotifier::setAttachedRemoteSessions(QSet<QString> ids) {
    if (_attached == ids) return;
    _attached = std::move(ids);
    Q_EMIT attachedChanged();
}

bool DurevudChatsNotifier::_hasProjectBound(const std::optional<QString> &projectId) const {
    if (!projectId || projectId->isEmpty() || *projectId == kDefaultSandboxProject) return true;
    return _services.hasProject && _services.hasProject(*projectId);
}

QCoro::Task<std::optional<QString>> DurevudChatsNotifier::selectOrPromptFork(QString conversationId) {
    QPointer<DurevudChatsNotifier> guard(this);
    std::shared_ptr<SessionStore> store = _services.sessionStore;
    if (store) {
        std::optional<LogOption> meta;
        bool summaryRead = true;
        try {
            auto read = store->getMetadata(conversationId);
            meta = co_await std::move(read);
        } catch (const std::exception &e) {
            // A transcript that cannot be read still opens: the conversation's page says why it
            // shows nothing. Where it was recorded is then taken from its row in the list.
            logLine(QStringLiteral("[ChatList] summary of ") + conversationId + QStringLiteral(" not read: ") +
                    QString::fromUtf8(e.what()));
            summaryRead = false;
        }
        if (const std::shared_ptr<SessionMetadataCache> cache = summaryRead ? nullptr : store->metadataCache()) {
            try {
                auto row = cache->getById(conversationId);
                meta = co_await std::move(row);
            } catch (const std::exception &) {
            }
        }
        auto readDevice = store->deviceId();
        const QString myDevice = co_await std::move(readDevice);
        if (!guard) co_return std::nullopt;
        if (meta && meta->deviceId != myDevice && _hasProjectBound(meta->projectId)) co_return conversationId;
    }
    if (guard) select(conversationId);
    co_return std::nullopt;
}

QCoro::Task<QString> DurevudChatsNotifier::forkAndSelect(QString conversationId) {
    QPointer<DurevudChatsNotifier> guard(this);
    std::shared_ptr<SessionStore> store = _services.sessionStore;
    if (!store) throw StateError(QStringLiteral("forkAndSelect: SessionStore not ready."));
    auto fork = store->forkSession(conversationId);
    const QString forkId = co_await std::move(fork);
    if (!guard) co_return forkId;
    auto refresh = refreshFromStore();
    co_await std::move(refresh);
    if (!guard) co_return forkId;
    select(forkId);
    if (_services.markDirty) {
        [](std::function<QCoro::Task<void>(QString)> mark, QString id) -> QCoro::Task<void> {
            try {
                auto run = mark(id);
                co_await std::move(run);
            } catch (const std::exception &e) {
                logLine(QStringLiteral("[chat-list] marking the fork dirty failed: ") + QString::fromUtf8(e.what()));
            }
        }(_services.markDirty, forkId);
    }
    co_return forkId;
}

void DurevudChatsNotifier::_patch(const QString &id,
                                  const std::function<ConversationEntity(const ConversationEntity &)> &change) {
    if (!_value) return;
    std::vector<ConversationEntity> next = *_value;
    for (ConversationEntity &e : next)
        if (e.id == id) e = change(e);
    _setValue(std::move(next));
}

QCoro::Task<void> DurevudChatsNotifier::rename(QString conversationId, QString title) {
    QPointer<DurevudChatsNotifier> guard(this);
    std::shared_ptr<DurevudChatRepository> repository = _services.repository;
    if (!repository) co_return;
    // Listed at once, before it is stored: whoever reads the list meanwhile (the automatic title,
    // deciding whether the conversation still has no name) sees the name just given.
    std::optional<QString> before;
    if (_value)
        for (const ConversationEntity &e : *_value)
            if (e.id == conversationId) before = e.title;
    _patch(conversationId, [&title](const ConversationEntity &e) { return e.withTitle(title); });
    try {
        auto write = repository->rename(conversationId, title);
        co_await std::move(write);
    } catch (...) {
        // Not stored: the list shows the name it had, unless another has been given since.
        if (guard && before)
            _patch(conversationId, [&](const ConversationEntity &e) { return e.title == title ? e.withTitle(*before) : e; });
        throw;
    }
}

QCoro::Task<void> DurevudChatsNotifier::togglePin(QString conversationId) {
    QPointer<DurevudChatsNotifier> guard(this);
    std::optional<bool> pinned;
    if (_value)
        for (const ConversationEntity &e : *_value)
            if (e.id == conversationId) {
                pinned = e.pinned;
                break;
            }
    if (!pinned) throw StateError(QStringLiteral("Conversation ") + conversationId + QStringLiteral(" not found"));
    const bool flipped = !*pinned;
    std::shared_ptr<DurevudChatRepository> repository = _services.repository;
    auto write = repository->setPinned(conversationId, flipped);
    co_await std::move(write);
    if (guard) _patch(conversationId, [flipped](const ConversationEntity &e) { return e.withPinned(flipped); });
}

QCoro::Task<void> DurevudChatsNotifier::deleteConversation(QString conversationId) {
    QPointer<DurevudChatsNotifier> guard(this);
    std::shared_ptr<DurevudChatRepository> repository = _services.repository;
    if (!repository) co_return;
    auto drop = repository->deleteConversation(conversationId);
    co_await std::move(drop);
    if (!guard) co_return;
    QString project = kDefaultSandboxProject;
    if (_value) {
        std::vector<ConversationEntity> next;
        for (const ConversationEntity &e : *_value) {
            if (e.id == conversationId) project = conversationProjectOrSandbox(e.projectId);
            else next.push_back(e);
        }
        _setValue(std::move(next));
    }
    if (_chats && _chats->activeTurns().contains(conversationId) && _chats->hasController(conversationId))
        if (DurevudChatSessionController *c = _chats->controller(conversationId)) c->cancelTurn();
    const bool wasCurrent = currentConversationId() == conversationId;
    if (_services.evictConversationScope) _services.evictConversationScope(conversationId);
    else if (_chats) _chats->evict(conversationId);
    if (wasCurrent) {
        auto find = mostRecentForProjectOrNull(project);
        const std::optional<QString> next = co_await std::move(find);
        if (guard) _setCurrent(next.value_or(QString()));
    }
}

QCoro::Task<void> DurevudChatsNotifier::deleteAllForProject(QString projectId) {
    QPointer<DurevudChatsNotifier> guard(this);
    std::shared_ptr<DurevudChatRepository> repository = _services.repository;
    if (!_userId() || !repository) co_return;
    auto list = repository->listForUser();
    const std::vector<ConversationEntity> entries = co_await std::move(list);
    QSet<QString> deleted;
    for (const ConversationEntity &e : entries) {
        if (conversationProjectOrSandbox(e.projectId) != projectId) continue;
        auto drop = repository->deleteConversation(e.id);
        co_await std::move(drop);
        if (!guard) co_return;
        deleted.insert(e.id);
        // Cancelling stops the model turn and the bash-mode command; eviction disposes the rest.
        if (_chats && _chats->activeTurns().contains(e.id) && _chats->hasController(e.id))
            if (DurevudChatSessionController *c = _chats->controller(e.id)) c->cancelTurn();
        if (_services.evictConversationScope) _services.evictConversationScope(e.id);
        else if (_chats) _chats->evict(e.id);
    }
    if (deleted.isEmpty()) co_return;
    if (_value) {
        std::vector<ConversationEntity> next;
        for (const ConversationEntity &e : *_value)
            if (!deleted.contains(e.id)) next.push_back(e);
        _setValue(std::move(next));
    }
    if (_services.flushNow) {
        auto flush = _services.flushNow();
        co_await std::move(flush);
    }
}

QCoro::Task<std::optional<QString>> DurevudChatsNotifier::mostRecentForProjectOrNull(QString projectId) {
    auto find = _mostRecentLocalForProject(projectId, false);
    co_return co_await std::move(find);
}

QCoro::Task<std::optional<QString>> DurevudChatsNotifier::resumeRecentOrNull(QString projectId) {
    auto find = _mostRecentLocalForProject(projectId, true);
    co_return co_await std::move(find);
}

QCoro::Task<std::optional<QString>> DurevudChatsNotifier::_mostRecentLocalForProject(QString projectId,
                                                                                      bool limitTo30Minutes) {
    QPointer<DurevudChatsNotifier> guard(this);
    std::vector<ConversationEntity> entries;
    if (_value) {
        entries = *_value;
    } else {
        auto read = _readFromStore();
        entries = co_await std::move(read);
        if (!guard) co_return std::nullopt;
    }
    std::shared_ptr<SessionStore> store = _services.sessionStore;
    if (!store) co_return std::nullopt;
    auto readDevice = store->deviceId();
    const QString myDevice = co_await std::move(readDevice);
    if (myDevice.isEmpty()) co_return std::nullopt;
    if (limitTo30Minutes) {
        const QDateTime since = _now().toUTC().addSecs(-1800);
        std::erase_if(entries, [&since](const ConversationEntity &e) { return e.lastMessageAt.toUTC() < since; });
    }
    std::stable_sort(entries.begin(), entries.end(), [](const ConversationEntity &a, const ConversationEntity &b) {
        return a.lastMessageAt > b.lastMessageAt;
    });
    for (const ConversationEntity &e : entries) {
        std::optional<LogOption> meta;
        try {
            auto read = store->getMetadata(e.id);
            meta = co_await std::move(read);
        } catch (const StateError &) {
            continue;  // one that cannot be read cannot be gone on with
        }
        if (!meta || meta->deviceId != myDevice || meta->lineCount <= 1) continue;
        if (conversationProjectOrSandbox(meta->projectId) == projectId) co_return e.id;
    }
    co_return std::nullopt;
}

QCoro::Task<void> DurevudChatsNotifier::resumeSyncForProject(QString projectId) {
    std::shared_ptr<DurevudChatRepository> repository = _services.repository;
    if (!_userId() || !repository || !_services.markDirty) co_return;
    auto list = repository->listForUser();
    const std::vector<ConversationEntity> entries = co_await std::move(list);
    const auto mark = _services.markDirty;
    for (const ConversationEntity &e : entries) {
        if (conversationProjectOrSandbox(e.projectId) != projectId) continue;
        auto run = mark(e.id);
        co_await std::move(run);
    }
}

}  // namespace tl
