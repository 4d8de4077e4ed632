#include "chat_session/cc_chat_turn_runner.h"

#include <QSet>

#include <algorithm>

#include "chat_session/cc_chat_input_router.h"
#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_session_controller.h"
#include "chat_session/cc_chat_transcript_writer.h"
#include "chat_session/cc_session_store_repository.h"
#include "feature_flags.h"
#include "query/ai_service.h"
#include "services/state/session_scope.h"
#include "services/sync/session_store/session_store.h"
#include "utils/abort_signal.h"
#include "utils/file_history.h"
#include "utils/log.h"
#include "utils/query_profiler.h"
#include "utils/token_budget.h"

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

/// Whether the newest prompt or tool result has no reply after it (context the turn added for
/// the model may follow it).
bool endsWithoutReply(const MessageList &messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if ((*it)->as<AssistantMessage>()) return false;
        if (const auto *user = (*it)->as<UserMessage>(); user && !user->isMeta) return true;
    }
    return false;
}

/// A turn the user stopped ends with an answer marked as cut off, keeping what came of its text:
/// the view says so and offers 重试, and the next prompt follows a reply. Returns the answer it
/// marked in its place (written while the turn ran, so to be rewritten), none when it added one
/// or left the turn as it was.
std::shared_ptr<const AssistantMessage> markStoppedAnswer(MessageList &working, const MessageList &before) {
    for (auto it = working.rbegin(); it != working.rend(); ++it) {
        if (const auto *answer = (*it)->as<AssistantMessage>()) {
            // An earlier turn's answer, or calls answered as interrupted, say so themselves.
            if (containsByIdentity(before, *it) || answer->hasToolCalls()) return nullptr;
            auto stopped = std::make_shared<AssistantMessage>(answer->copyWith({}));
            stopped->finishReason = QStringLiteral("interrupted");
            if (!stopped->content()) stopped->contentBlocks.emplace_back(TextBlock{QString()});
            *it = stopped;
            return stopped;
        }
        if (const auto *user = (*it)->as<UserMessage>(); user && !user->isMeta) {
            auto stopped = std::make_shared<AssistantMessage>(std::vector<ContentBlock>{TextBlock{QString()}});
            stopped->finishReason = QStringLiteral("interrupted");
            working.push_back(stopped);
            return nullptr;
        }
    }
    return nullptr;
}

}  // namespace

ChatTurnRunner::ChatTurnRunner(DurevudChatSessionController &controller, ChatTurnInput input)
    : _controller(&controller),
      _id(controller._conversationId),
      _input(std::move(input)),
      _working(std::make_shared<MessageList>(controller._state.messages)),
      _persona(controller._ref->conversationPersona(_id)),
      _transcript(std::make_unique<ChatTranscriptWriter>(controller._ref->services().repository, _id)) {}

ChatTurnRunner::~ChatTurnRunner() = default;

bool ChatTurnRunner::live() const { return _controller && !_controller->_disposed; }

MessageList ChatTurnRunner::turnInput() const { return _userMessage ? MessageList{_userMessage} : _input.preInjected; }

MessageList ChatTurnRunner::inputAndInjected() const {
    MessageList written = turnInput();
    written.insert(written.end(), _injected.begin(), _injected.end());
    return written;
}

QCoro::Task<void> ChatTurnRunner::run() {
    auto refusing = refuseOpenAsks();
    if (!co_await std::move(refusing) || !_controller) co_return;
    auto adding = addTurnInput();
    if (!co_await std::move(adding) || !_controller) co_return;
    auto commanding = runSlashCommand();
    if (!co_await std::move(commanding) || !_controller) co_return;
    auto preparing = serviceForTurn();
    std::shared_ptr<AiService> service = co_await std::move(preparing);
    if (!_controller || !service) co_return;
    auto running = runAgent(service);
    co_await std::move(running);
}

/// Asks left open by an earlier turn are refused before the new input. False once disposed.
QCoro::Task<bool> ChatTurnRunner::refuseOpenAsks() {
    DurevudChatSessionController &c = controller();
    if (!c._state.pendingPermission && c._asks.empty()) co_return true;
    std::vector<PendingPermissionPtr> asks;
    if (PendingPermissionPtr shown = c._state.pendingPermission) {
        c._asks.remove(shown);
        asks.push_back(shown);
    }
    for (const PendingPermissionPtr &queued : c._asks.takeAll()) asks.push_back(queued);
    c.publish({.clearPendingPermission = true});
    for (const PendingPermissionPtr &ask : asks) {
        MessagePtr rejection = controller()._rejectionMessage(*ask, std::nullopt);
        _working->push_back(rejection);
        // Written one by one and waited for, so that the refusals stand before the new input.
        if (!_transcript->writes()) continue;
        auto write = ChatTranscriptWriter::loggedWrite(
            controller()._ref->services().repository->appendMessages(_id, MessageList{rejection}));
        co_await std::move(write);
        if (!live()) co_return false;
    }
    co_return true;
}

/// The input joins the conversation and the view shows the turn as running. False once disposed.
QCoro::Task<bool> ChatTurnRunner::addTurnInput() {
    if (!_input.preInjected.empty()) {
        _working->insert(_working->end(), _input.preInjected.begin(), _input.preInjected.end());
    } else {
        std::optional<PermissionMode> mode;
        if (controller()._ref->services().permissionMode) {
            auto read = controller()._readPermissionMode(_id);
            mode = co_await std::move(read);
            if (!live()) co_return false;
        }
        auto user = std::make_shared<UserMessage>(_input.text);
        user->isSlashCommand = chatLooksLikeSlashCommand(_input.text);
        if (!_input.refs.empty()) user->photoRefs = _input.refs;
        if (!_input.files.empty()) user->fileRefs = _input.files;
        user->personaId = _persona;
        user->originDeviceId = _input.originDeviceId;
        user->originDeviceName = _input.originDeviceName;
        if (!controller()._deviceId.isEmpty()) user->turnDeviceId = controller()._deviceId;
        user->permissionMode = mode;
        _working->push_back(user);
        _userMessage = user;
        std::shared_ptr<SessionScope> scope = controller()._sessionScope();
        if (scope && scope->fileHistory) {
            // Edits during this turn are recorded against this conversation's own turn.
            scope->fileHistory->currentTurnMessageId = [uuid = user->uuid] { return std::optional<QString>(uuid); };
            snapshotFiles(scope, user->uuid);
        }
    }
    DurevudChatSessionController &c = controller();
    c._startTurnTiming();
    c.publish({.messages = *_working, .isBusy = true, .iterationDurations = IterationDurations{}, .clearError = true,
               .clearStreaming = true});
    // The attachments now belong to the message; a refusal below hands them back with the text.
    c._ref->setPendingRefs(_id, {});
    if (!_input.files.empty()) c._ref->setPendingFiles(_id, {});
    co_return true;
}

/// A refusal before the turn takes the input back out of the view and hands it to the composer.
void ChatTurnRunner::refuseTurn(ChatError error) {
    DurevudChatSessionController &c = controller();
    c._resetTurnTiming();
    const MessageList input = turnInput();
    MessageList rolledBack;
    for (const MessagePtr &m : c._state.messages)
        if (!containsByIdentity(input, m) && !containsByIdentity(_injected, m)) rolledBack.push_back(m);
    c.publish({.messages = rolledBack, .isBusy = false, .error = std::move(error)});
    if (_userMessage) c._handBackInput(_input.text, _input.refs, _input.files);
}

/// Slash commands run before the model is looked for: a local command needs none. False when
/// the command answered the input itself (or the controller is gone).
QCoro::Task<bool> ChatTurnRunner::runSlashCommand() {
    const ChatSessionServices &services = controller()._ref->services();
    if (!_input.preInjected.empty() || !services.slashCommands || !_input.text.trimmed().startsWith(u'/')) co_return true;
    bool shouldQuery = true;
    try {
        auto run = services.slashCommands(_id, _input.text, controller().commandCallContext(_working));
        const std::optional<SlashCommandOutcome> outcome = co_await std::move(run);
        if (!live()) co_return false;
        if (outcome) {
            if (!outcome->messages.empty()) {
                QSet<QString> uuids;
                for (const MessagePtr &m : outcome->messages) uuids.insert(m->uuid);
                std::erase_if(*_working, [&](const MessagePtr &m) { return uuids.contains(m->uuid); });
                _working->insert(_working->end(), outcome->messages.begin(), outcome->messages.end());
                _injected = outcome->messages;
            }
            const ChatSessionServices &now = controller()._ref->services();
            if (!outcome->allowedTools.isEmpty() && now.allowTools) now.allowTools(_id, outcome->allowedTools);
            shouldQuery = outcome->shouldQuery;
        }
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[chat] slash command failed: ") + QString::fromUtf8(e.what()));
        if (!live()) co_return false;
    }
    controller().publish({.messages = *_working, .clearError = true});
    if (shouldQuery) co_return true;
    auto write = _transcript->appendNow(inputAndInjected());
    co_await std::move(write);
    if (!live()) co_return false;
    controller()._resetTurnTiming();
    controller().publish({.isBusy = false, .error = _transcript->failure()});
    co_return false;
}

/// The chat model, the agent service and a signed-in user; the first one missing refuses the
/// input. Null when refused (or the controller is gone).
QCoro::Task<std::shared_ptr<AiService>> ChatTurnRunner::serviceForTurn() {
    queryCheckpoint(QStringLiteral("query_context_loading_start"));
    ChatEndpointPtr endpoint;
    std::optional<ChatError> endpointFailure;
    try {
        if (const auto &endpointOf = controller()._ref->services().chatEndpoint) {
            auto resolve = endpointOf(_id);
            endpoint = co_await std::move(resolve);
        }
    } catch (const std::exception &e) {
        endpointFailure = chatErrorOf(e);
    }
    if (!live()) co_return std::shared_ptr<AiService>();
    if (!endpoint || (!endpoint->openAiClient && !endpoint->varavavavClient)) {
        refuseTurn(endpointFailure.value_or(chatUnavailable(DurevudChatSessionController::kNoModelText)));
        co_return std::shared_ptr<AiService>();
    }
    std::shared_ptr<AiService> service;
    try {
        auto require = controller()._requireService(_id);
        service = co_await std::move(require);
    } catch (const std::exception &e) {
        if (live()) refuseTurn(chatErrorOf(e));
        co_return std::shared_ptr<AiService>();
    }
    if (!live()) co_return std::shared_ptr<AiService>();
    queryCheckpoint(QStringLiteral("query_context_loading_end"));
    const ChatSessionServices &services = controller()._ref->services();
    if (!services.signedInUserId || !services.signedInUserId()) {
        refuseTurn(chatUnavailable(DurevudChatSessionController::kNotAuthenticatedText));
        co_return std::shared_ptr<AiService>();
    }
    co_return service;
}

/// The agent's turn on the input, then its figures, the view and the transcript.
QCoro::Task<void> ChatTurnRunner::runAgent(std::shared_ptr<AiService> service) {
    _transcript->append(inputAndInjected());
    const MessageList before = *_working;
    if (isTokenBudgetEnabled()) {
        std::optional<qint64> budget = parseTokenBudget(_input.text);
        if (!budget) budget = service->turnBudget;
        service->snapshotOutputTokensForTurn(budget);
    }
    auto token = std::make_shared<TurnCancelToken>();
    controller()._turnToken = token;
    controller()._markTurnActive();
    bool isUserPromptSubmission = bool(_userMessage);
    for (const MessagePtr &m : _input.preInjected)
        if (const auto *u = m->as<UserMessage>(); u && !u->isMeta && !u->toolCallId) isUserPromptSubmission = true;

    std::exception_ptr failure;
    try {
        AgentEventSink onEvent = controller()._turnEventSink(_working, service);
        auto run = service->sendMessage(token, _working, onEvent, isUserPromptSubmission);
        co_await std::move(run);
    } catch (...) {
        failure = std::current_exception();
    }
    if (_controller && _controller->_turnToken == token) {
        _controller->_turnToken.reset();
        _controller->_clearTurnActive();
    }
    if (!live()) co_return;
    if (failure) {
        auto failing = finishFailedTurn(service, failure);
        co_await std::move(failing);
        co_return;
    }
    auto finishing = finishTurn(service, before, token->isCancelled());
    co_await std::move(finishing);
}

/// A failed turn shows its reason. A prompt a hook blocked stays in the file but is cut off the
/// conversation's active chain.
QCoro::Task<void> ChatTurnRunner::finishFailedTurn(std::shared_ptr<AiService> service, std::exception_ptr failure) {
    DurevudChatSessionController &c = controller();
    c._resetTurnTiming();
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
    const std::optional<QString> &streamed = c._state.streamingText;
    if (!blocked && streamed && !streamed->trimmed().isEmpty()) {
        auto answer = std::make_shared<AssistantMessage>(std::vector<ContentBlock>{TextBlock{*streamed}});
        answer->finishReason = QStringLiteral("interrupted");
        _working->push_back(answer);
        _transcript->append(MessageList{answer});
    } else if (!blocked && endsWithoutReply(*_working)) {
        // Nothing came back (the model server is down, or refused the call): the prompt gets
        // the failure as its answer, so that it is marked in the transcript and the next prompt
        // follows a reply instead of joining an open question.
        auto answer = std::make_shared<AssistantMessage>(std::vector<ContentBlock>{TextBlock{error.text}});
        answer->finishReason = QStringLiteral("error");
        _working->push_back(answer);
        _transcript->append(MessageList{answer});
    }
    const ChatStateChange shown{.messages = *_working, .isBusy = false, .error = error, .clearStreaming = true,
                                .clearLiveBudget = true};
    if (!blocked) c.publish(shown);
    auto settle = _transcript->settle();
    co_await std::move(settle);
    if (!blocked) co_return;
    if (blockedUuid && _controller) {
        auto pinning = cutBlockedPrompt(*blockedUuid);
        co_await std::move(pinning);
    }
    if (live()) controller().publish(shown);
}

/// Moves the active tail of the transcript to just before the blocked prompt.
QCoro::Task<void> ChatTurnRunner::cutBlockedPrompt(QString blockedUuid) {
    std::shared_ptr<SessionStore> store = controller()._ref->services().sessionStore;
    if (!store) co_return;
    try {
        auto load = store->loadSession(_id);
        const MessageList all = co_await std::move(load);
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i]->uuid == blockedUuid) {
                store->setActiveTail(_id, i == 0 ? std::optional<QString>() : std::optional<QString>(all[i - 1]->uuid));
                break;
            }
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[chat] pinning the active tail failed: ") + QString::fromUtf8(e.what()));
    }
}

/// A finished (or stopped) turn: its answer gets its duration and budget figures unless a
/// question waits, the view shows it, its new messages are written and a new conversation
/// gets its title.
QCoro::Task<void> ChatTurnRunner::finishTurn(std::shared_ptr<AiService> service, MessageList before, bool cancelled) {
    DurevudChatSessionController &c = controller();
    MessageList &working = *_working;
    if (cancelled && !c._state.pendingPermission)
        if (const std::shared_ptr<const AssistantMessage> stopped = markStoppedAnswer(working, before)) _transcript->patch(stopped);
    c._annotateIterationDurations(working, before);
    if (!c._state.pendingPermission) {
        c._applyTurnDuration(working, before);
        if (!cancelled) c._applyTurnBudget(working, before, *service);
        service->snapshotOutputTokensForTurn(std::nullopt);
        // Only this turn's own answer carries figures; an earlier turn's answer is left alone.
        const std::shared_ptr<const AssistantMessage> last = DurevudChatSessionController::lastAssistant(working);
        if (last && (last->turnDurationMs || last->budgetTokens) &&
            !containsByIdentity(before, std::static_pointer_cast<const Message>(last)))
            _transcript->patch(last);
    }
    c.publish({.messages = working, .isBusy = false, .clearStreaming = true, .clearLiveBudget = true});

    MessageList fresh;
    for (const MessagePtr &m : working)
        if (!containsByIdentity(before, m)) fresh.push_back(m);
    _transcript->append(std::move(fresh));
    const QString reply = DurevudChatSessionController::_firstAssistantReply(working, before.size());
    const QPointer<DurevudChatProviders> providers = c._ref;

    auto settle = _transcript->settle();
    co_await std::move(settle);
    if (_transcript->failure() && live()) controller().publish({.error = _transcript->failure()});
    // Once written: a new conversation is listed only from its transcript, and looked up before
    // that (on a busy machine) it was not found, and never named.
    DurevudChatSessionController::_maybeAutoRename(providers, reply, _id, _input.text);
}

}  // namespace tl

#pragma GCC diagnostic pop
