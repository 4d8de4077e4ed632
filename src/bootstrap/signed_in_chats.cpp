/*
 * Builds the chat state, the conversation list and the search lazily, and keeps each for later
 * calls. The list is built over the chat state, so asking for the list builds the chats too.
 * Signals from the chat state are turned into a report of conversations that have just become
 * idle. Pulled conversations refresh only what already exists, and sign-out takes the parts down
 * again.
 */
#include "bootstrap/signed_in_chats.h"

#include <QPointer>

#include "bootstrap/chat_composition.h"
#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_search.h"
#include "chat_session/cc_chat_session_controller.h"
#include "chat_session/cc_conversation_list.h"
#include "utils/task_notification_sink.h"

namespace tl {

SignedInChats::SignedInChats(SignedInChatsInputs inputs, QObject *owner) : _in(std::move(inputs)), _owner(owner) {}

DurevudChatProviders *SignedInChats::chats() {
    // An object that was already built is returned even while signing out; `alive()` only blocks
    // building a new one.
    if (_chats || !alive()) return _chats;
    _chats = new DurevudChatProviders(composeChatServices(_in.scope()), _owner);
    // A turn that ends (and no longer waits for an answer) lets the copy another device sent
    // meanwhile in.
    QPointer<DurevudChatProviders> chats(_chats);
    // `held` is shared because each connection below stores its own copy of the lambda, and both
    // must compare against the same last state. With A and B held and only B still running or
    // awaiting an answer, `done` is A and `held` becomes B. A conversation found in either set
    // stays held.
    const auto letHeldCopiesIn = [chats, ended = _in.turnsEnded, held = std::make_shared<QSet<QString>>()] {
        if (!chats) return;
        const QSet<QString> now = chats->activeTurns() + chats->awaitingAnswer();
        const QSet<QString> done = *held - now;
        *held = now;
        if (ended) ended(done);
    };
    QObject::connect(_chats, &DurevudChatProviders::activeTurnsChanged, _owner, letHeldCopiesIn);
    QObject::connect(_chats, &DurevudChatProviders::awaitingAnswerChanged, _owner, letHeldCopiesIn);
    // Finished background tasks tell their conversation.
    installTaskNotificationSink([chats](const std::optional<QString> &sessionId, const QString &text) {
        // A notification without a session id, or one that arrives after the chats are gone, is
        // dropped.
        if (chats && sessionId) queueTaskNotification(*chats, *sessionId, text);
    });
    return _chats;
}

DurevudChatsNotifier *SignedInChats::chatList() {
    if (_chatList || !alive()) return _chatList;
    DurevudChatProviders *providers = chats();
    if (!providers) return nullptr;
    _chatList = new DurevudChatsNotifier(composeConversationListServices(_in.scope(), providers->services()), providers, _owner);
    // The list pointer is a parameter, not a capture: the lambda is a temporary that is gone after
    // this statement, while the coroutine may still be running. The list is returned without
    // waiting for `build`.
    [](QPointer<DurevudChatsNotifier> list) -> QCoro::Task<void> {
        if (!list) co_return;
        auto build = list->build();
        co_await std::move(build);
    }(_chatList);
    return _chatList;
}

DurevudChatSearchController *SignedInChats::chatSearch() {
    if (_chatSearch || !alive()) return _chatSearch;
    _chatSearch = new DurevudChatSearchController(composeChatSearch(_in.sessionStore), _owner);
    return _chatSearch;
}

bool SignedInChats::listRefreshing() const { return _chatList && _chatList->isRefreshTimerActive(); }

void SignedInChats::showPulled(const QStringList &conversationIds) {
    if (_chatList)
        [](QPointer<DurevudChatsNotifier> list) -> QCoro::Task<void> {
            if (list) co_await list->refreshFromStore();
        }(_chatList);
    // Only conversations that already have a controller are reloaded; the others are skipped.
    if (_chats)
        for (const QString &id : conversationIds)
            if (_chats->hasController(id))
                [](QPointer<DurevudChatSessionController> open) -> QCoro::Task<void> {
                    if (open) co_await open->reloadIfIdle();
                }(_chats->controller(id));
}

// The list goes before the chat state it was built over. `_chats` is ended but neither deleted nor
// reset here, so `builtChats()` still returns it until its owner deletes it.
void SignedInChats::dispose() {
    delete _chatList;
    _chatList = nullptr;
    delete _chatSearch;
    _chatSearch = nullptr;
    if (_chats) {
        // The signed-out user's background tasks have no conversation left to tell; the sink
        // goes with the chats, so a later composition can install its own.
        installTaskNotificationSink({});
        _chats->dispose();
    }
}

}  // namespace tl
