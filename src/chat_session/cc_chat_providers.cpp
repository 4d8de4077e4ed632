/*
 * Keeps one controller per conversation id with the state around it, and passes the controllers'
 * state changes on as signals. controller() makes a controller on first use, so reading state(),
 * and through it switching the current conversation, can create one. The setters of the turn and
 * awaiting sets signal only real changes, while the attachment and hand-over setters signal on
 * each call. List services left empty get defaults at construction, which share the _listedTitles
 * cache. After dispose() no controller is made and state() gives a default ChatState.
 */
#include "chat_session/cc_chat_providers.h"

#include <QPointer>

#include "chat_session/cc_chat_session_controller.h"
#include "chat_session/cc_session_store_repository.h"
#include "utils/errors.h"

namespace tl {

DurevudChatProviders::DurevudChatProviders(ChatSessionServices services, QObject *parent)
    : QObject(parent), _services(std::move(services)) {
    // Has to follow the move into _services, since a default goes only to callbacks found empty
    // there.
    fillListDefaults();
}

DurevudChatProviders::~DurevudChatProviders() { dispose(); }

void DurevudChatProviders::fillListDefaults() {
    QPointer<DurevudChatProviders> guard(this);
    if (!_services.createConversation) {
        _services.createConversation = [guard]() -> QCoro::Task<QString> {
            if (!guard || !guard->_services.repository)
                throw StateError(QStringLiteral("durevudChatRepositoryProvider read before sign-in (no SessionStore)."));
            const std::optional<QString> user =
                guard->_services.signedInUserId ? guard->_services.signedInUserId() : std::nullopt;
            if (!user) throw StateError(QStringLiteral("Not authenticated."));
            std::optional<QString> project;
            // Without this callback the project stays none; an empty id returned by it is passed
            // on as an empty string, which is not the same.
            if (guard->_services.activeProjectId) project = guard->_services.activeProjectId();
            std::shared_ptr<DurevudChatRepository> repository = guard->_services.repository;
            auto create = repository->create(project, *user);
            const ConversationEntity entity = co_await std::move(create);
            if (guard) {
                // The title is cached before the switch, so a slot of currentConversationChanged
                // that asks for it is answered without reading the list.
                guard->_listedTitles.insert(entity.id, entity.title);
                guard->setCurrentConversationId(entity.id);
            }
            co_return entity.id;
        };
    }
    // These two default to doing nothing, so calling them needs no check; an empty std::function
    // would throw.
    if (!_services.touchConversation) _services.touchConversation = [](QString) {};
    if (!_services.conversationWritten) _services.conversationWritten = [](QString) {};
    if (!_services.conversationTitle) {
        _services.conversationTitle = [guard](QString id) -> QCoro::Task<std::optional<QString>> {
            // The list as last read: a new conversation reads "新对话" until the list is read again.
            if (!guard) co_return std::nullopt;
            // A hit never reads the repository. A miss reads the whole list and caches each title
            // in it, but an id that is not listed stays uncached, so asking for it again reads the
            // list again.
            if (guard->_listedTitles.contains(id)) co_return guard->_listedTitles.value(id);
            if (!guard->_services.repository) co_return std::nullopt;
            std::shared_ptr<DurevudChatRepository> repository = guard->_services.repository;
            auto list = repository->listForUser();
            const std::vector<ConversationEntity> entries = co_await std::move(list);
            if (!guard) co_return std::nullopt;
            for (const ConversationEntity &e : entries) guard->_listedTitles.insert(e.id, e.title);
            if (guard->_listedTitles.contains(id)) co_return guard->_listedTitles.value(id);
            co_return std::nullopt;
        };
    }
    if (!_services.renameConversation) {
        _services.renameConversation = [guard](QString id, QString title) -> QCoro::Task<void> {
            if (!guard || !guard->_services.repository) co_return;
            std::shared_ptr<DurevudChatRepository> repository = guard->_services.repository;
            auto rename = repository->rename(id, title);
            co_await std::move(rename);
            // Reached only when the rename succeeded: if it throws, the cache keeps the old title.
            if (guard) guard->_listedTitles.insert(id, title);
        };
    }
}

DurevudChatSessionController *DurevudChatProviders::controller(const QString &conversationId) {
    if (_disposed) return nullptr;
    if (auto *existing = _controllers.value(conversationId)) return existing;
    auto *created = new DurevudChatSessionController(this, conversationId, this);
    _controllers.insert(conversationId, created);
    // The current id is compared at each emission, not when connecting, so one connection serves a
    // conversation both in the background and on show. With "a" current, a change in "b" emits
    // chatStateChanged alone.
    connect(created, &DurevudChatSessionController::stateChanged, this, [this, conversationId](const ChatState &s) {
        Q_EMIT chatStateChanged(conversationId, s);
        if (conversationId == _currentId) Q_EMIT activeStateChanged(s);
    });
    return created;
}

ChatState DurevudChatProviders::state(const QString &conversationId) {
    DurevudChatSessionController *c = controller(conversationId);
    return c ? c->state() : ChatState();
}

void DurevudChatProviders::setCurrentConversationId(const QString &conversationId) {
    if (_currentId == conversationId) return;
    // Stored before the signals so that their slots already read the new id. The state is then
    // sent at once, because listeners to the active state would otherwise wait for the
    // controller's next change.
    _currentId = conversationId;
    Q_EMIT currentConversationChanged(conversationId);
    Q_EMIT activeStateChanged(state(conversationId));
}

void DurevudChatProviders::markTurnActive(const QString &conversationId) {
    if (conversationId.isEmpty() || _activeTurns.contains(conversationId)) return;
    _activeTurns.insert(conversationId);
    Q_EMIT activeTurnsChanged(_activeTurns);
}

void DurevudChatProviders::clearTurnActive(const QString &conversationId) {
    // remove() returns false for an id that was not in the set, so clearing twice signals once.
    if (!_activeTurns.remove(conversationId)) return;
    Q_EMIT activeTurnsChanged(_activeTurns);
}

void DurevudChatProviders::setAwaitingAnswer(const QString &conversationId, bool awaiting) {
    // The comparison is true when the set already says what is asked: with an absent id and
    // `awaiting` false, false == false returns without a signal.
    if (conversationId.isEmpty() || _awaitingAnswer.contains(conversationId) == awaiting) return;
    if (awaiting) _awaitingAnswer.insert(conversationId);
    else _awaitingAnswer.remove(conversationId);
    Q_EMIT awaitingAnswerChanged(_awaitingAnswer);
}

std::optional<QString> DurevudChatProviders::conversationPersona(const QString &conversationId) const {
    const auto it = _persona.constFind(conversationId);
    if (it == _persona.constEnd()) return std::nullopt;
    return *it;
}

void DurevudChatProviders::selectPersona(const QString &conversationId, const QString &personaId, bool explicitChoice) {
    _persona.insert(conversationId, personaId);
    // The mark is only ever added here: a later call with `explicitChoice` false replaces the
    // persona but keeps the mark until evict().
    if (explicitChoice) _explicitPersona.insert(conversationId);
}

void DurevudChatProviders::setPendingRefs(const QString &conversationId, std::vector<ChatImageRef> refs) {
    _pendingRefs.insert(conversationId, std::move(refs));
    Q_EMIT pendingRefsChanged(conversationId);
}

void DurevudChatProviders::setPendingFiles(const QString &conversationId, std::vector<ChatFileRef> files) {
    _pendingFiles.insert(conversationId, std::move(files));
    Q_EMIT pendingFilesChanged(conversationId);
}

// The counter rises before it is sent, so the first raise sends 1 and the next 2, and two raises
// in a row never carry the same value.
void DurevudChatProviders::raiseImageTokenInsert() { Q_EMIT pendingImageTokenInsertChanged(++_imageInsert); }
void DurevudChatProviders::raiseFileTokenInsert() { Q_EMIT pendingFileTokenInsertChanged(++_fileInsert); }

void DurevudChatProviders::setPendingImageTokenRemove(std::optional<int> position) {
    _imageRemove = position;
    Q_EMIT pendingImageTokenRemoveChanged(position);
}

void DurevudChatProviders::setPendingFileTokenRemove(std::optional<int> position) {
    _fileRemove = position;
    Q_EMIT pendingFileTokenRemoveChanged(position);
}

std::optional<PendingChatInput> DurevudChatProviders::pendingInput(const QString &conversationId) const {
    const auto it = _pendingInput.constFind(conversationId);
    if (it == _pendingInput.constEnd()) return std::nullopt;
    return *it;
}

void DurevudChatProviders::setPendingInput(const QString &conversationId, PendingChatInput input) {
    // Replaces input that has not been taken yet; nothing is queued.
    _pendingInput.insert(conversationId, std::move(input));
    Q_EMIT pendingInputChanged(conversationId);
}

std::optional<PendingChatInput> DurevudChatProviders::takePendingInput(const QString &conversationId) {
    std::optional<PendingChatInput> input = pendingInput(conversationId);
    // Removed once copied, so a second take returns none. No pendingInputChanged is sent for the
    // removal.
    if (input) _pendingInput.remove(conversationId);
    return input;
}

void DurevudChatProviders::evict(const QString &conversationId) {
    if (DurevudChatSessionController *c = _controllers.take(conversationId)) {
        c->dispose();
        // Deletion waits for the event loop, so evict() may be called from a slot of this
        // controller's own signal.
        c->deleteLater();
    }
    _pendingRefs.remove(conversationId);
    _pendingFiles.remove(conversationId);
    _pendingInput.remove(conversationId);
    _listedTitles.remove(conversationId);
    _persona.remove(conversationId);
    _explicitPersona.remove(conversationId);
    // These go through the setters so that listeners hear of an id leaving the sets; the removals
    // above are silent. _currentId is left as it is.
    clearTurnActive(conversationId);
    setAwaitingAnswer(conversationId, false);
}

void DurevudChatProviders::dispose() {
    if (_disposed) return;
    // Set before the controllers are disposed, so controller() already returns null to anything
    // they call, and the destructor's later call returns at once.
    _disposed = true;
    // The loop runs over a copy with the member already emptied, so an evict() made during it
    // finds no controller and cannot disturb the iteration.
    const auto controllers = _controllers;
    _controllers.clear();
    for (DurevudChatSessionController *c : controllers) {
        c->dispose();
        c->deleteLater();
    }
    // Cleared directly, so no activeTurnsChanged or awaitingAnswerChanged is sent.
    _activeTurns.clear();
    _awaitingAnswer.clear();
}

}  // namespace tl
