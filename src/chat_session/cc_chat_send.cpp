// Sending a message: where the input goes (input router: nowhere, the queue, a bash turn or an
// agent turn), a new conversation for the composer's first message, and the agent service a
// turn runs on. The turn itself is a ChatTurnRunner's.
#include "chat_session/cc_chat_session_controller.h"

#include <QPointer>

#include "chat_session/cc_chat_errors.h"
#include "chat_session/cc_chat_input_router.h"
#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_turn_runner.h"
#include "chat_session/cc_session_store_repository.h"
#include "feature_flags.h"
#include "query/ai_service.h"
#include "services/state/session_scope.h"
#include "services/sync/session_store/session_store.h"
#include "utils/log.h"
#include "utils/query_profiler.h"

// Designated initialisers name only the fields a change touches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tl {

// ---- Where input goes ----

QCoro::Task<void> DurevudChatSessionController::send(QString text, ChatSendOptions options) {
    if (_disposed) co_return;
    // Without an id there is no conversation yet. One is made, and its own controller's send is
    // called with the same text, which then takes the path below.
    if (_conversationId.isEmpty()) {
        auto create = _sendNewConversation(std::move(text), std::move(options));
        co_await std::move(create);
        co_return;
    }
    // The controller can be destroyed during any co_await, so self is tested after a wait before
    // members are touched again.
    QPointer<DurevudChatSessionController> self(this);
    const QString id = _conversationId;
    if (_ref->services().touchConversation) _ref->services().touchConversation(id);
    auto checking = _refuseForeignConversation(id, text, options);
    const bool refused = co_await std::move(checking);
    if (!self || _disposed || refused) co_return;
    auto loaded = _untilLoaded();
    // A false result ends the send here, before the state and the attachments are read.
    if (!co_await std::move(loaded)) co_return;

    const QString trimmed = text.trimmed();
    // A list given in the options wins, even an empty one. Otherwise the pending attachments are
    // taken, read only now so that they are those present after the waits above.
    std::vector<ChatImageRef> refs = options.refs ? *options.refs : _ref->pendingRefs(id);
    std::vector<ChatFileRef> files = options.files ? *options.files : _ref->pendingFiles(id);
    // While the queue processor is between its turns, input joins the queue it works through.
    const bool busy = _state.isBusy || _dispatching || _queueRunning;
    // Attachments count as input of their own, so the router is told of them beside the text.
    switch (routeChatInput(trimmed, !refs.empty() || !files.empty(), busy)) {
        case ChatInputRoute::nothing: co_return;
        case ChatInputRoute::queuedBash: {
            // The leading "!" is cut off before queueing: "!ls" is queued as "ls".
            auto queue = _enqueueBash(trimmed.mid(1));
            co_await std::move(queue);
            co_return;
        }
        case ChatInputRoute::queuedPrompt: {
            auto queue = _enqueuePrompt(refs, trimmed, files, options.originDeviceId, options.originDeviceName);
            co_await std::move(queue);
            co_return;
        }
        case ChatInputRoute::turn:
        // Both kinds of turn go on below with the text unchanged; _sendImpl tells them apart by
        // the leading "!".
        case ChatInputRoute::bashTurn: break;
    }
    // No co_await stands between working out busy and setting this flag, so another send cannot
    // slip in and start a second turn; it finds busy set and is routed accordingly.
    _dispatching = true;
    std::exception_ptr failure;
    try {
        auto run = _sendImpl(refs, trimmed, files, options.originDeviceId, options.originDeviceName, {});
        co_await std::move(run);
    } catch (...) {
        // The failure is kept, not passed on at once, so that the flag is cleared and the held
        // work below still runs after a failed turn.
        failure = std::current_exception();
    }
    if (!self) co_return;
    // The flag falls before the follow-up calls, because while it is set send treats the
    // conversation as busy.
    _dispatching = false;
    _runHeldAnswer();
    _processQueueIfIdle();
    _reloadIfMissed();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<bool> DurevudChatSessionController::_refuseForeignConversation(QString id, QString text,
                                                                          ChatSendOptions options) {
    std::shared_ptr<SessionStore> store = _ref->services().sessionStore;
    // Without a store there is no device to compare with, so the input is accepted.
    if (!store) co_return false;
    QPointer<DurevudChatSessionController> self(this);
    auto readMeta = store->getMetadata(id);
    const std::optional<LogOption> meta = co_await std::move(readMeta);
    auto readDevice = store->deviceId();
    const QString myDevice = co_await std::move(readDevice);
    // True here means "stop", not a refusal: the controller is gone or disposed, so nothing is
    // published or handed back.
    if (!self || _disposed) co_return true;
    // Kept for _requireService, which copies it onto the service a turn runs on.
    _deviceId = myDevice;
    // Missing metadata is passed on as an empty device id.
    const std::optional<ChatError> refusal = chatForeignConversationRefusal(meta ? meta->deviceId : QString(), myDevice);
    if (!refusal) co_return false;
    publish({.error = *refusal});
    // Nothing the user typed is lost: the composer gets the text back (its attachments were
    // never taken out of it).
    _handBackInput(text, options.refs.value_or(std::vector<ChatImageRef>{}), options.files.value_or(std::vector<ChatFileRef>{}));
    co_return true;
}

QCoro::Task<void> DurevudChatSessionController::_sendNewConversation(QString text, ChatSendOptions options) {
    // A second send while this one is under way returns at once, so one message does not make two
    // conversations.
    if (_dispatching) co_return;
    QPointer<DurevudChatSessionController> self(this);
    // The providers are guarded apart from the controller: if the composer's controller goes away
    // during creation, the new conversation can still be set up and sent to through ref.
    QPointer<DurevudChatProviders> ref(_ref);
    _dispatching = true;
    // The composer's attachments go with the text into the new conversation.
    if (!options.refs) options.refs = _ref->pendingRefs(QString());
    if (!options.files) options.files = _ref->pendingFiles(QString());
    std::exception_ptr failure;
    try {
        auto create = _ref->services().createConversation();
        const QString newId = co_await std::move(create);
        if (!ref) co_return;
        const ChatSessionServices &services = ref->services();
        // Setup, persona and model all come before the forwarded send, because the first turn
        // starts inside it.
        if (services.setupConversation) services.setupConversation(newId, QStringLiteral("startup"));
        // The persona is carried over only when it was chosen explicitly under the empty id.
        if (ref->hasExplicitPersona(QString()))
            if (const std::optional<QString> persona = ref->conversationPersona(QString()))
                ref->selectPersona(newId, *persona, true);
        if (services.inheritModel) {
            auto inherit = services.inheritModel(newId);
            co_await std::move(inherit);
            if (!ref) co_return;
        }
        // The attachments are cleared only once creation has succeeded, so a failed one leaves
        // them in the composer. The options already hold copies for the send below.
        if (self) {
            ref->setPendingRefs(QString(), {});
            ref->setPendingFiles(QString(), {});
        }
        DurevudChatSessionController *target = ref->controller(newId);
        if (target) {
            // A conversation made just now has no lines to read: its first input need not wait
            // for that read, and what the read finds never replaces what the input shows.
            ++target->_loadGeneration;
            target->_loading = false;
            // The target has an id, so this call takes the ordinary path. It is awaited to its
            // end, and _dispatching here stays set until then.
            auto forward = target->send(text, options);
            co_await std::move(forward);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached after failures too, so the composer can send again before the error goes on to the
    // caller.
    if (self) _dispatching = false;
    if (failure) std::rethrow_exception(failure);
}

void DurevudChatSessionController::_handBackInput(const QString &text, const std::vector<ChatImageRef> &refs,
                                                  const std::vector<ChatFileRef> &files) {
    if (!_ref) return;
    // Stored under this conversation's id as one piece, text and attachments together.
    _ref->setPendingInput(_conversationId, PendingChatInput{text, refs, files});
}

QCoro::Task<std::shared_ptr<AiService>> DurevudChatSessionController::_requireService(QString conversationId) {
    std::shared_ptr<AiService> service;
    if (_ref->services().aiService) {
        auto resolve = _ref->services().aiService(conversationId);
        service = co_await std::move(resolve);
    }
    // A missing resolver and a resolver that gives no service end in the same exception, so
    // callers never receive null.
    if (!service) throw ChatServiceUnavailableException(QString::fromUtf8(kNoModelText));
    // Every caller reinstalls them, so hook questions and sub-agent asks always reach the live
    // controller.
    service->requestPrompt = chatHookPromptHandler(this);
    // The id last read by _refuseForeignConversation; without a session store that read does not
    // happen.
    service->deviceId = _deviceId;
    // The sub-agent handler sits on the session scope rather than the service, and is skipped when
    // the conversation has no scope.
    if (const auto &scopeOf = _ref->services().sessionScope)
        if (const std::shared_ptr<SessionScope> scope = scopeOf(conversationId))
            scope->subagentAskHandler = chatSubagentAskHandler(this);
    co_return service;
}

QCoro::Task<std::optional<PermissionMode>> DurevudChatSessionController::_readPermissionMode(QString conversationId) {
    if (!_ref->services().permissionMode) co_return std::nullopt;
    try {
        auto read = _ref->services().permissionMode(conversationId);
        // Awaited inside the try, so an error raised while reading is logged and becomes "no mode"
        // instead of failing the caller.
        co_return co_await std::move(read);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[chat] permission mode unavailable: ") + QString::fromUtf8(e.what()));
    }
    co_return std::nullopt;
}

// ---- A turn, step by step ----

QCoro::Task<void> DurevudChatSessionController::_sendImpl(std::vector<ChatImageRef> refs, QString text,
                                                          std::vector<ChatFileRef> files,
                                                          std::optional<QString> originDeviceId,
                                                          std::optional<QString> originDeviceName, MessageList preInjected) {
    // Once the conversation moves on, the last rewind can no longer be undone.
    if (std::shared_ptr<SessionScope> scope = _sessionScope()) scope->redoRewind.reset();
    // Text that comes with injected messages is never run as a command, even when it starts with
    // "!". Input from send brings none, so "!ls" runs "ls" here.
    if (text.startsWith(u'!') && preInjected.empty()) {
        auto bash = _runBashTurn(text.mid(1), refs, files);
        co_await std::move(bash);
        co_return;
    }
    // Placed after the bash branch, so only agent turns start a profile.
    startQueryProfile();
    // The runner refers to this controller and lives in this coroutine's frame, so its run has to
    // be awaited before returning. The inputs can be moved since the bash branch has already left.
    ChatTurnRunner turn(*this, ChatTurnInput{std::move(text), std::move(refs), std::move(files), std::move(originDeviceId),
                                             std::move(originDeviceName), std::move(preInjected)});
    auto running = turn.run();
    co_await std::move(running);
}

std::shared_ptr<SessionScope> DurevudChatSessionController::_sessionScope() const {
    // Null when no scope service is set, so callers test the result.
    return _ref->services().sessionScope ? _ref->services().sessionScope(_conversationId) : nullptr;
}

AgentEventSink DurevudChatSessionController::_turnEventSink(std::shared_ptr<MessageList> working,
                                                           const std::shared_ptr<AiService> &service) {
    QPointer<DurevudChatSessionController> self(this);
    // Controller and service are held weakly, so a sink that outlives the turn keeps neither
    // alive. The working list is shared, and lives as long as the sink does.
    return [self, working = std::move(working), weak = std::weak_ptr<AiService>(service)](const AgentEvent &event) {
        const std::shared_ptr<AiService> service = weak.lock();
        // The locked pointer keeps the service alive while the event is handled; events that
        // arrive after either is gone are dropped.
        if (self && service) self->onTurnEvent(event, working, service);
    };
}

}  // namespace tl

#pragma GCC diagnostic pop
