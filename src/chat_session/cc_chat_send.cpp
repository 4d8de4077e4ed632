// Sending a message: where the input goes (input router), then a turn in steps: the asks an
// earlier turn left open are refused, the input joins the conversation, a slash command may
// answer it locally, the model and agent service are looked for (each missing piece refuses the
// input and hands it back), the agent runs, and its messages are stamped and written.
#include "chat_session/cc_chat_session_controller.h"

#include <QPointer>
#include <QSet>

#include <algorithm>

#include "chat_session/cc_chat_errors.h"
#include "chat_session/cc_chat_input_router.h"
#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_transcript_writer.h"
#include "chat_session/cc_session_store_repository.h"
#include "feature_flags.h"
#include "query/ai_service.h"
#include "utils/token_budget.h"
#include "services/state/session_scope.h"
#include "services/sync/session_store/session_store.h"
#include "utils/abort_signal.h"
#include "utils/file_history.h"
#include "utils/log.h"
#include "utils/query_profiler.h"

// Designated initialisers name only the fields a change touches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tl {

namespace {

bool containsByIdentity(const MessageList &list, const MessagePtr &m) {
    return std::find(list.begin(), list.end(), m) != list.end();
}

/// Takes a snapshot of the files the turn may change, beside the turn; a failure is logged.
QCoro::Task<void> snapshotFiles(std::shared_ptr<SessionScope> scope, QString uuid) {
    try {
        auto snapshot = fileHistoryMakeSnapshot(*scope->fileHistory, uuid);
        co_await std::move(snapshot);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[chat] file snapshot failed: ") + QString::fromUtf8(e.what()));
    }
}

}  // namespace

/// One message on its way to becoming a turn.
struct DurevudChatSessionController::Sending {
    QString id;
    QString text;
    std::vector<ChatImageRef> refs;
    std::vector<ChatFileRef> files;
    std::optional<QString> originDeviceId;
    std::optional<QString> originDeviceName;
    MessageList preInjected;  // what the queue hands in instead of typed text
    std::shared_ptr<MessageList> working;
    std::optional<QString> persona;
    std::shared_ptr<UserMessage> userMessage;
    MessageList injected;  // what a slash command added
    std::unique_ptr<ChatTranscriptWriter> transcript;

    /// What this send put into the conversation: the user message, or what the queue handed in.
    MessageList turnInput() const { return userMessage ? MessageList{userMessage} : preInjected; }
    MessageList inputAndInjected() const {
        MessageList written = turnInput();
        written.insert(written.end(), injected.begin(), injected.end());
        return written;
    }
};

// ---- Where input goes ----

QCoro::Task<void> DurevudChatSessionController::send(QString text, ChatSendOptions options) {
    if (_disposed) co_return;
    if (_conversationId.isEmpty()) {
        auto create = _sendNewConversation(std::move(text), std::move(options));
        co_await std::move(create);
        co_return;
    }
    QPointer<DurevudChatSessionController> self(this);
    const QString id = _conversationId;
    if (_ref->services().touchConversation) _ref->services().touchConversation(id);
    auto checking = _refuseForeignConversation(id, text, options);
    const bool refused = co_await std::move(checking);
    if (!self || _disposed || refused) co_return;

    const QString trimmed = text.trimmed();
    std::vector<ChatImageRef> refs = options.refs ? *options.refs : _ref->pendingRefs(id);
    std::vector<ChatFileRef> files = options.files ? *options.files : _ref->pendingFiles(id);
    // While the queue processor is between its turns, input joins the queue it works through.
    const bool busy = _state.isBusy || _dispatching || _queueRunning;
    switch (routeChatInput(trimmed, !refs.empty() || !files.empty(), busy)) {
        case ChatInputRoute::nothing: co_return;
        case ChatInputRoute::queuedBash: {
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
        case ChatInputRoute::bashTurn: break;
    }
    _dispatching = true;
    std::exception_ptr failure;
    try {
        auto run = _sendImpl(refs, trimmed, files, options.originDeviceId, options.originDeviceName, {});
        co_await std::move(run);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    _dispatching = false;
    _runHeldAnswer();
    _processQueueIfIdle();
    _reloadIfMissed();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<bool> DurevudChatSessionController::_refuseForeignConversation(QString id, QString text,
                                                                          ChatSendOptions options) {
    std::shared_ptr<SessionStore> store = _ref->services().sessionStore;
    if (!store) co_return false;
    QPointer<DurevudChatSessionController> self(this);
    auto readMeta = store->getMetadata(id);
    const std::optional<LogOption> meta = co_await std::move(readMeta);
    auto readDevice = store->deviceId();
    const QString myDevice = co_await std::move(readDevice);
    if (!self || _disposed) co_return true;
    _deviceId = myDevice;
    const std::optional<ChatError> refusal = chatForeignConversationRefusal(meta ? meta->deviceId : QString(), myDevice);
    if (!refusal) co_return false;
    publish({.error = *refusal});
    // Nothing the user typed is lost: the composer gets the text back (its attachments were
    // never taken out of it).
    _handBackInput(text, options.refs.value_or(std::vector<ChatImageRef>{}), options.files.value_or(std::vector<ChatFileRef>{}));
    co_return true;
}

QCoro::Task<void> DurevudChatSessionController::_sendNewConversation(QString text, ChatSendOptions options) {
    if (_dispatching) co_return;
    QPointer<DurevudChatSessionController> self(this);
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
        if (services.setupConversation) services.setupConversation(newId, QStringLiteral("startup"));
        if (ref->hasExplicitPersona(QString()))
            if (const std::optional<QString> persona = ref->conversationPersona(QString()))
                ref->selectPersona(newId, *persona, true);
        if (services.inheritModel) {
            auto inherit = services.inheritModel(newId);
            co_await std::move(inherit);
            if (!ref) co_return;
        }
        if (self) {
            ref->setPendingRefs(QString(), {});
            ref->setPendingFiles(QString(), {});
        }
        DurevudChatSessionController *target = ref->controller(newId);
        if (target) {
            auto forward = target->send(text, options);
            co_await std::move(forward);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) _dispatching = false;
    if (failure) std::rethrow_exception(failure);
}

void DurevudChatSessionController::_handBackInput(const QString &text, const std::vector<ChatImageRef> &refs,
                                                  const std::vector<ChatFileRef> &files) {
    if (!_ref) return;
    _ref->setPendingInput(_conversationId, PendingChatInput{text, refs, files});
}

QCoro::Task<std::shared_ptr<AiService>> DurevudChatSessionController::_requireService(QString conversationId) {
    std::shared_ptr<AiService> service;
    if (_ref->services().aiService) {
        auto resolve = _ref->services().aiService(conversationId);
        service = co_await std::move(resolve);
    }
    if (!service) throw ChatServiceUnavailableException(QString::fromUtf8(kNoModelText));
    // Every caller reinstalls them, so hook questions and sub-agent asks always reach the live
    // controller.
    service->requestPrompt = chatHookPromptHandler(this);
    service->deviceId = _deviceId;
    if (const auto &scopeOf = _ref->services().sessionScope)
        if (const std::shared_ptr<SessionScope> scope = scopeOf(conversationId))
            scope->subagentAskHandler = chatSubagentAskHandler(this);
    co_return service;
}

QCoro::Task<std::optional<PermissionMode>> DurevudChatSessionController::_readPermissionMode(QString conversationId) {
    if (!_ref->services().permissionMode) co_return std::nullopt;
    try {
        auto read = _ref->services().permissionMode(conversationId);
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
    QPointer<DurevudChatSessionController> self(this);
    const QString id = _conversationId;
    ++_inputGeneration;
    // Once the conversation moves on, the last rewind can no longer be undone.
    if (std::shared_ptr<SessionScope> scope = _sessionScope()) scope->redoRewind.reset();
    if (text.startsWith(u'!') && preInjected.empty()) {
        auto bash = _runBashTurn(text.mid(1), refs, files);
        co_await std::move(bash);
        co_return;
    }
    startQueryProfile();
    auto s = std::make_shared<Sending>();
    s->id = id;
    s->text = std::move(text);
    s->refs = std::move(refs);
    s->files = std::move(files);
    s->originDeviceId = std::move(originDeviceId);
    s->originDeviceName = std::move(originDeviceName);
    s->preInjected = std::move(preInjected);
    s->working = std::make_shared<MessageList>(_state.messages);
    s->persona = _ref->conversationPersona(id);
    s->transcript = std::make_unique<ChatTranscriptWriter>(_ref->services().repository, id);

    auto refusing = _refuseOpenAsks(s);
    if (!co_await std::move(refusing) || !self) co_return;
    auto adding = _addTurnInput(s);
    if (!co_await std::move(adding) || !self) co_return;
    auto commanding = _runSlashCommand(s);
    if (!co_await std::move(commanding) || !self) co_return;
    auto preparing = _serviceForTurn(s);
    std::shared_ptr<AiService> service = co_await std::move(preparing);
    if (!self || !service) co_return;
    auto running = _runTurn(s, service);
    co_await std::move(running);
}

std::shared_ptr<SessionScope> DurevudChatSessionController::_sessionScope() const {
    return _ref->services().sessionScope ? _ref->services().sessionScope(_conversationId) : nullptr;
}

/// Asks left open by an earlier turn are refused before the new input. False once disposed.
QCoro::Task<bool> DurevudChatSessionController::_refuseOpenAsks(std::shared_ptr<Sending> s) {
    if (!_state.pendingPermission && _asks.empty()) co_return true;
    QPointer<DurevudChatSessionController> self(this);
    std::vector<PendingPermissionPtr> asks;
    if (PendingPermissionPtr shown = _state.pendingPermission) {
        _asks.remove(shown);
        asks.push_back(shown);
    }
    for (const PendingPermissionPtr &queued : _asks.takeAll()) asks.push_back(queued);
    publish({.clearPendingPermission = true});
    for (const PendingPermissionPtr &ask : asks) {
        MessagePtr rejection = _rejectionMessage(*ask, std::nullopt);
        s->working->push_back(rejection);
        // Written one by one and waited for, so that the refusals stand before the new input.
        if (!s->transcript->writes()) continue;
        auto write = ChatTranscriptWriter::loggedWrite(_ref->services().repository->appendMessages(s->id, MessageList{rejection}));
        co_await std::move(write);
        if (!self || _disposed) co_return false;
    }
    co_return true;
}

/// The input joins the conversation and the view shows the turn as running. False once disposed.
QCoro::Task<bool> DurevudChatSessionController::_addTurnInput(std::shared_ptr<Sending> s) {
    QPointer<DurevudChatSessionController> self(this);
    if (!s->preInjected.empty()) {
        s->working->insert(s->working->end(), s->preInjected.begin(), s->preInjected.end());
    } else {
        std::optional<PermissionMode> mode;
        if (_ref->services().permissionMode) {
            auto read = _readPermissionMode(s->id);
            mode = co_await std::move(read);
            if (!self || _disposed) co_return false;
        }
        auto user = std::make_shared<UserMessage>(s->text);
        user->isSlashCommand = chatLooksLikeSlashCommand(s->text);
        if (!s->refs.empty()) user->photoRefs = s->refs;
        if (!s->files.empty()) user->fileRefs = s->files;
        user->personaId = s->persona;
        user->originDeviceId = s->originDeviceId;
        user->originDeviceName = s->originDeviceName;
        if (!_deviceId.isEmpty()) user->turnDeviceId = _deviceId;
        user->permissionMode = mode;
        s->working->push_back(user);
        s->userMessage = user;
        std::shared_ptr<SessionScope> scope = _sessionScope();
        if (scope && scope->fileHistory) {
            // Edits during this turn are recorded against this conversation's own turn.
            scope->fileHistory->currentTurnMessageId = [uuid = user->uuid] { return std::optional<QString>(uuid); };
            snapshotFiles(scope, user->uuid);
        }
    }
    _thinkingStartMs.reset();
    _thinkingCounter = 0;
    _turnStartMs = nowMs();
    _waitingMs = 0;
    _waitStartMs.reset();
    publish({.messages = *s->working, .isBusy = true, .iterationDurations = IterationDurations{}, .clearError = true,
             .clearStreaming = true});
    // The attachments now belong to the message; a refusal below hands them back with the text.
    _ref->setPendingRefs(s->id, {});
    if (!s->files.empty()) _ref->setPendingFiles(s->id, {});
    co_return true;
}

/// A refusal before the turn takes the input back out of the view and hands it to the composer.
void DurevudChatSessionController::_refuseTurn(const Sending &s, ChatError error) {
    _resetTurnTiming();
    const MessageList input = s.turnInput();
    MessageList rolledBack;
    for (const MessagePtr &m : _state.messages)
        if (!containsByIdentity(input, m) && !containsByIdentity(s.injected, m)) rolledBack.push_back(m);
    publish({.messages = rolledBack, .isBusy = false, .error = std::move(error)});
    if (s.userMessage) _handBackInput(s.text, s.refs, s.files);
}

/// Slash commands run before the model is looked for: a local command needs none. False when
/// the command answered the input itself (or the controller is gone).
QCoro::Task<bool> DurevudChatSessionController::_runSlashCommand(std::shared_ptr<Sending> s) {
    if (!s->preInjected.empty() || !_ref->services().slashCommands || !s->text.trimmed().startsWith(u'/')) co_return true;
    QPointer<DurevudChatSessionController> self(this);
    bool shouldQuery = true;
    try {
        auto run = _ref->services().slashCommands(s->id, s->text, commandCallContext(s->working));
        const std::optional<SlashCommandOutcome> outcome = co_await std::move(run);
        if (!self || _disposed) co_return false;
        if (outcome) {
            if (!outcome->messages.empty()) {
                QSet<QString> uuids;
                for (const MessagePtr &m : outcome->messages) uuids.insert(m->uuid);
                std::erase_if(*s->working, [&](const MessagePtr &m) { return uuids.contains(m->uuid); });
                s->working->insert(s->working->end(), outcome->messages.begin(), outcome->messages.end());
                s->injected = outcome->messages;
            }
            if (!outcome->allowedTools.isEmpty() && _ref->services().allowTools)
                _ref->services().allowTools(s->id, outcome->allowedTools);
            shouldQuery = outcome->shouldQuery;
        }
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[chat] slash command failed: ") + QString::fromUtf8(e.what()));
        if (!self || _disposed) co_return false;
    }
    publish({.messages = *s->working, .clearError = true});
    if (shouldQuery) co_return true;
    auto write = s->transcript->appendNow(s->inputAndInjected());
    co_await std::move(write);
    if (!self || _disposed) co_return false;
    _resetTurnTiming();
    publish({.isBusy = false, .error = s->transcript->failure()});
    co_return false;
}

/// The chat model, the agent service and a signed-in user; the first one missing refuses the
/// input. Null when refused (or the controller is gone).
QCoro::Task<std::shared_ptr<AiService>> DurevudChatSessionController::_serviceForTurn(std::shared_ptr<Sending> s) {
    QPointer<DurevudChatSessionController> self(this);
    queryCheckpoint(QStringLiteral("query_context_loading_start"));
    ChatEndpointPtr endpoint;
    std::optional<ChatError> endpointFailure;
    try {
        if (_ref->services().chatEndpoint) {
            auto resolve = _ref->services().chatEndpoint(s->id);
            endpoint = co_await std::move(resolve);
        }
    } catch (const std::exception &e) {
        endpointFailure = chatErrorOf(e);
    }
    if (!self || _disposed) co_return std::shared_ptr<AiService>();
    if (!endpoint || (!endpoint->openAiClient && !endpoint->varavavavClient)) {
        _refuseTurn(*s, endpointFailure.value_or(chatUnavailable(kNoModelText)));
        co_return std::shared_ptr<AiService>();
    }
    std::shared_ptr<AiService> service;
    try {
        auto require = _requireService(s->id);
        service = co_await std::move(require);
    } catch (const std::exception &e) {
        if (self && !_disposed) _refuseTurn(*s, chatErrorOf(e));
        co_return std::shared_ptr<AiService>();
    }
    if (!self || _disposed) co_return std::shared_ptr<AiService>();
    queryCheckpoint(QStringLiteral("query_context_loading_end"));
    if (!_ref->services().signedInUserId || !_ref->services().signedInUserId()) {
        _refuseTurn(*s, chatUnavailable(kNotAuthenticatedText));
        co_return std::shared_ptr<AiService>();
    }
    co_return service;
}

/// The agent's turn on the input, then its figures, the view and the transcript.
QCoro::Task<void> DurevudChatSessionController::_runTurn(std::shared_ptr<Sending> s, std::shared_ptr<AiService> service) {
    QPointer<DurevudChatSessionController> self(this);
    s->transcript->append(s->inputAndInjected());
    const MessageList before = *s->working;
    if (isTokenBudgetEnabled()) {
        std::optional<qint64> budget = parseTokenBudget(s->text);
        if (!budget) budget = service->turnBudget;
        service->snapshotOutputTokensForTurn(budget);
    }
    auto token = std::make_shared<TurnCancelToken>();
    _turnToken = token;
    _markTurnActive();
    bool isUserPromptSubmission = bool(s->userMessage);
    for (const MessagePtr &m : s->preInjected)
        if (const auto *u = m->as<UserMessage>(); u && !u->isMeta && !u->toolCallId) isUserPromptSubmission = true;

    std::exception_ptr failure;
    try {
        std::shared_ptr<MessageList> working = s->working;
        AgentEventSink onEvent = _turnEventSink(working, service);
        auto run = service->sendMessage(token, working, onEvent, isUserPromptSubmission);
        co_await std::move(run);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self && _turnToken == token) {
        _turnToken.reset();
        _clearTurnActive();
    }
    if (!self || _disposed) co_return;
    if (failure) {
        auto failing = _finishFailedTurn(s, service, failure);
        co_await std::move(failing);
        co_return;
    }
    auto finishing = _finishTurn(s, service, before, token->isCancelled());
    co_await std::move(finishing);
}

AgentEventSink DurevudChatSessionController::_turnEventSink(std::shared_ptr<MessageList> working,
                                                           const std::shared_ptr<AiService> &service) {
    QPointer<DurevudChatSessionController> self(this);
    return [self, working = std::move(working), weak = std::weak_ptr<AiService>(service)](const AgentEvent &event) {
        const std::shared_ptr<AiService> service = weak.lock();
        if (self && service) self->_onTurnEvent(event, working, service);
    };
}

namespace {

/// Whether the newest prompt or tool result has no reply after it (context the turn added for
/// the model may follow it).
bool endsWithoutReply(const MessageList &messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if ((*it)->as<AssistantMessage>()) return false;
        if (const auto *user = (*it)->as<UserMessage>(); user && !user->isMeta) return true;
    }
    return false;
}

}  // namespace

/// A failed turn shows its reason. A prompt a hook blocked stays in the file but is cut off the
/// conversation's active chain.
QCoro::Task<void> DurevudChatSessionController::_finishFailedTurn(std::shared_ptr<Sending> s, std::shared_ptr<AiService> service,
                                                                  std::exception_ptr failure) {
    QPointer<DurevudChatSessionController> self(this);
    _resetTurnTiming();
    service->snapshotOutputTokensForTurn(std::nullopt);
    ChatError error{QStringLiteral("unknown error"), QStringLiteral("Error")};
    std::optional<QString> blockedUuid;
    bool blocked = false;
    try {
        std::rethrow_exception(failure);
    } catch (const UserPromptSubmitBlockedException &e) {
        error = chatErrorOf(e);
        blocked = true;
        blockedUuid = e.blockedMessageUuid;
    } catch (const std::exception &e) {
        error = chatErrorOf(e);
    } catch (...) {
    }
    // What already streamed of the answer stays, as the interrupted answer it is (as after a
    // crash): the user keeps what was shown and the next prompt does not follow an open one.
    if (!blocked && _state.streamingText && !_state.streamingText->trimmed().isEmpty()) {
        auto answer = std::make_shared<AssistantMessage>(std::vector<ContentBlock>{TextBlock{*_state.streamingText}});
        answer->finishReason = QStringLiteral("interrupted");
        s->working->push_back(answer);
        s->transcript->append(MessageList{answer});
    } else if (!blocked && endsWithoutReply(*s->working)) {
        // Nothing came back (the model server is down, or refused the call): the prompt gets
        // the failure as its answer, so that it is marked in the transcript and the next prompt
        // follows a reply instead of joining an open question.
        auto answer = std::make_shared<AssistantMessage>(std::vector<ContentBlock>{TextBlock{error.text}});
        answer->finishReason = QStringLiteral("error");
        s->working->push_back(answer);
        s->transcript->append(MessageList{answer});
    }
    const ChatStateChange shown{.messages = *s->working, .isBusy = false, .error = error, .clearStreaming = true,
                                .clearLiveBudget = true};
    if (!blocked) publish(shown);
    auto settle = s->transcript->settle();
    co_await std::move(settle);
    if (!blocked) co_return;
    if (blockedUuid && self) {
        auto pinning = _cutBlockedPrompt(s->id, *blockedUuid);
        co_await std::move(pinning);
    }
    if (self && !_disposed) publish(shown);
}

/// Moves the active tail of the transcript to just before the blocked prompt.
QCoro::Task<void> DurevudChatSessionController::_cutBlockedPrompt(QString id, QString blockedUuid) {
    std::shared_ptr<SessionStore> store = _ref->services().sessionStore;
    if (!store) co_return;
    try {
        auto load = store->loadSession(id);
        const MessageList all = co_await std::move(load);
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i]->uuid == blockedUuid) {
                store->setActiveTail(id, i == 0 ? std::optional<QString>() : std::optional<QString>(all[i - 1]->uuid));
                break;
            }
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[chat] pinning the active tail failed: ") + QString::fromUtf8(e.what()));
    }
}

/// A finished (or stopped) turn: its answer gets its duration and budget figures unless a
/// question waits, the view shows it, its new messages are written and a new conversation
/// gets its title.
QCoro::Task<void> DurevudChatSessionController::_finishTurn(std::shared_ptr<Sending> s, std::shared_ptr<AiService> service,
                                                            MessageList before, bool cancelled) {
    QPointer<DurevudChatSessionController> self(this);
    MessageList &working = *s->working;
    _annotateIterationDurations(working, before);
    if (!_state.pendingPermission) {
        _applyTurnDuration(working, before);
        if (!cancelled) _applyTurnBudget(working, before, *service);
        service->snapshotOutputTokensForTurn(std::nullopt);
        // Only this turn's own answer carries figures; an earlier turn's answer is left alone.
        const std::shared_ptr<const AssistantMessage> last = _lastAssistant(working);
        if (last && (last->turnDurationMs || last->budgetTokens) &&
            !containsByIdentity(before, std::static_pointer_cast<const Message>(last)))
            s->transcript->patch(last);
    }
    publish({.messages = working, .isBusy = false, .clearStreaming = true, .clearLiveBudget = true});

    MessageList fresh;
    for (const MessagePtr &m : working)
        if (!containsByIdentity(before, m)) fresh.push_back(m);
    s->transcript->append(std::move(fresh));
    _maybeAutoRename(_firstAssistantReply(working, before.size()), s->id, s->text);

    auto settle = s->transcript->settle();
    co_await std::move(settle);
    if (s->transcript->failure() && self && !_disposed) publish({.error = s->transcript->failure()});
}

}  // namespace tl

#pragma GCC diagnostic pop
