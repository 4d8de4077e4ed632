// Resuming a turn after the user answered one of its asks: the waiting call runs (through the
// same steps as any call after its permission decision, with the answer's keys set by the
// host) or is answered with the rejection; its result joins the conversation; and once no ask
// of the turn is left, an allowed answer sends the model the extended conversation with the
// live event handling of any turn. A refusal ends the turn there.
#include <QPointer>

#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_session_controller.h"
#include "chat_session/cc_chat_transcript_writer.h"
#include "chat_session/cc_session_store_repository.h"
#include "query/ai_service.h"
#include "query/turn_tool_calls.h"
#include "utils/abort_signal.h"
#include "utils/log.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tl {

namespace {

bool resumeContains(const MessageList &list, const MessagePtr &m) { return std::find(list.begin(), list.end(), m) != list.end(); }

/// Detached runs report what still escapes instead of losing it.
QCoro::Task<void> resumeDetached(QCoro::Task<void> task) {
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[chat] a held answer failed: ") + QString::fromUtf8(e.what()));
    }
}

}  // namespace

QString DurevudChatSessionController::_rejectPayloadJson(const std::optional<QString> &reason) {
    return QString::fromStdString(rejectPayload(reason).dump());
}

MessagePtr DurevudChatSessionController::_rejectionMessage(const PendingPermission &pending,
                                                          const std::optional<QString> &reason) const {
    const Json envelope = rejectPayload(reason);
    auto message = std::make_shared<UserMessage>(QString::fromStdString(envelope.dump()));
    message->toolCallId = pending.toolUseId;
    message->toolName = pending.toolName;
    message->isError = false;
    message->toolUseResult = envelope;
    message->personaId = _ref ? _ref->conversationPersona(_conversationId) : std::nullopt;
    return message;
}

QCoro::Task<void> DurevudChatSessionController::_resumeConfirmPending(ConfirmPendingChoice answer,
                                                                      std::shared_ptr<const PendingConfirmPermission> pending,
                                                                      std::optional<QString> acceptFeedback,
                                                                      std::optional<QString> editedPlan,
                                                                      std::optional<QString> rejectReason) {
    ResumeStep step;
    step.pending = pending;
    const bool allowed = answer != ConfirmPendingChoice::deny;
    if (allowed) {
        step.kind = ResumeStep::Kind::run;
        step.hostInput["confirmed"] = true;
        if (editedPlan) step.hostInput["edited_plan"] = toStd(*editedPlan);
        if (acceptFeedback && !acceptFeedback->trimmed().isEmpty())
            step.hostInput["accept_feedback"] = toStd(acceptFeedback->trimmed());
    } else {
        step.kind = ResumeStep::Kind::reject;
        step.rejectReason = rejectReason;
    }
    auto resume = _resumeAfterPending(allowed, std::move(step));
    co_await std::move(resume);
}

QCoro::Task<void> DurevudChatSessionController::_resumeChoicePending(std::optional<Json> annotations, Json answers,
                                                                     bool dismissed, PendingPermissionPtr pending) {
    ResumeStep step;
    step.pending = pending;
    if (dismissed) {
        step.kind = ResumeStep::Kind::reject;
    } else {
        step.kind = ResumeStep::Kind::run;
        step.hostInput["answers"] = answers.is_object() ? answers : Json::object();
        if (annotations && annotations->is_object() && !annotations->empty()) step.hostInput["annotations"] = *annotations;
    }
    auto resume = _resumeAfterPending(!dismissed, std::move(step));
    co_await std::move(resume);
}

QCoro::Task<void> DurevudChatSessionController::_runResumeStep(ResumeStep step, std::shared_ptr<MessageList> working,
                                                               std::shared_ptr<AiService> service) {
    if (step.kind == ResumeStep::Kind::reject) {
        working->push_back(_rejectionMessage(*step.pending, step.rejectReason));
        // The other calls of the same answer are refused with it, and the turn stops.
        for (const PendingPermissionPtr &queued : _asks.takeAll()) working->push_back(_rejectionMessage(*queued, std::nullopt));
        co_return;
    }
    QPointer<DurevudChatSessionController> self(this);
    ToolCall call{step.pending->toolUseId, step.pending->toolName, step.pending->inputJson};
    auto token = std::make_shared<TurnCancelToken>();
    _turnToken = token;
    AgentEventSink onEvent = _turnEventSink(working, service);
    std::exception_ptr failure;
    try {
        auto run = runConfirmedToolCall(service.get(), std::move(call), step.hostInput, working, onEvent, token);
        co_await std::move(run);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self && _turnToken == token) _turnToken.reset();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> DurevudChatSessionController::_resumeAfterPending(bool answer, ResumeStep step) {
    // However the resume ends, the answer has been carried out (or held for the running turn,
    // which keeps the wait itself) once everything it wrote is on its way to the transcript.
    struct AnswerCarriedOut {
        QPointer<DurevudChatSessionController> owner;
        ~AnswerCarriedOut() {
            if (!owner) return;
            owner->_answerInFlight = false;
            owner->_syncAnswerHold();
        }
    } carriedOut{QPointer<DurevudChatSessionController>(this)};
    // In flight from here, also for an answer held until the asking turn ended: its call runs
    // before the resumed turn is marked active, and the wait must not lapse in between (another
    // device's copy merged then would leave this turn's answer off the conversation's chain).
    _answerInFlight = true;
    if (_disposed || !step.pending) co_return;
    // The turn that asked is still finishing: the answer waits for it instead of being lost.
    if (_state.isBusy || _dispatching) {
        _heldResume = std::make_pair(answer, std::move(step));
        co_return;
    }
    QPointer<DurevudChatSessionController> self(this);
    publish({.isBusy = true, .clearError = true});
    auto resolving = _serviceForResume();
    std::shared_ptr<AiService> service = co_await std::move(resolving);
    if (!self || _disposed) co_return;
    if (!service) {
        publish({.isBusy = false});
        co_return;
    }

    auto working = std::make_shared<MessageList>(_state.messages);
    const MessageList before = *working;
    try {
        auto running = _runResumeStep(step, working, service);
        co_await std::move(running);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[chat] running the answered call failed: ") + QString::fromUtf8(e.what()));
        if (self && !_disposed) publish({.error = ChatError{QString::fromUtf8(e.what()), QStringLiteral("Error")}});
    }
    if (!self || _disposed) co_return;
    publish({.messages = *working, .clearStreaming = true});

    if (!_asks.empty()) {
        // More asks of this turn wait; the model goes on only after the last one.
        publish({.isBusy = false, .pendingPermission = _asks.front(), .activeHookLabels = QStringList(),
                 .clearStreaming = true});
        _persistResumeNewMsgs(*working, before);
        co_return;
    }
    if (_waitStartMs) {
        _waitingMs += nowMs() - *_waitStartMs;
        _waitStartMs.reset();
    }
    if (!answer) {
        _finishResumedTurn(*working, before, *service, false);
        _runHeldAnswer();
        _reloadIfMissed();
        co_return;
    }
    auto continuing = _continueResumedTurn(working, before, service);
    co_await std::move(continuing);
}

QCoro::Task<std::shared_ptr<AiService>> DurevudChatSessionController::_serviceForResume() {
    std::shared_ptr<AiService> service;
    try {
        if (_ref->services().aiService) {
            auto resolve = _ref->services().aiService(_conversationId);
            service = co_await std::move(resolve);
        }
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[chat] no agent service for the answer: ") + QString::fromUtf8(e.what()));
    }
    co_return service;
}

/// The model goes on with the answered call's result, as in any turn.
QCoro::Task<void> DurevudChatSessionController::_continueResumedTurn(std::shared_ptr<MessageList> working, MessageList before,
                                                                     std::shared_ptr<AiService> service) {
    QPointer<DurevudChatSessionController> self(this);
    auto token = std::make_shared<TurnCancelToken>();
    _turnToken = token;
    _markTurnActive();
    std::exception_ptr failure;
    try {
        AgentEventSink onEvent = _turnEventSink(working, service);
        auto run = service->sendMessage(token, working, onEvent);
        co_await std::move(run);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        QString text = QStringLiteral("unknown error");
        try {
            std::rethrow_exception(failure);
        } catch (const TlError &e) {
            text = e.message();
        } catch (const std::exception &e) {
            text = QString::fromUtf8(e.what());
        } catch (...) {
        }
        logLine(QStringLiteral("resumeFromPending sendMessage failed: ") + text + QStringLiteral("\n"));
        if (self && !_disposed) {
            _resetTurnTiming();
            service->snapshotOutputTokensForTurn(std::nullopt);
            publish({.messages = *working, .error = ChatError{text, QStringLiteral("Error")}, .clearStreaming = true,
                     .clearLiveBudget = true});
        }
    }
    if (self && _turnToken == token) {
        _turnToken.reset();
        _clearTurnActive();
    }
    if (!self || _disposed) co_return;
    _finishResumedTurn(*working, before, *service, token->isCancelled());
    _runHeldAnswer();
    _processQueueIfIdle();
    _reloadIfMissed();
}

/// Stamps the turn's answer (unless a question waits), shows it and writes what is new.
void DurevudChatSessionController::_finishResumedTurn(MessageList &working, const MessageList &before, AiService &service,
                                                      bool aborted) {
    _annotateIterationDurations(working, before);
    if (!_state.pendingPermission) {
        _applyTurnDuration(working, before);
        if (!aborted) _applyTurnBudget(working, before, service);
        service.snapshotOutputTokensForTurn(std::nullopt);
    }
    publish({.messages = working, .isBusy = false, .activeHookLabels = QStringList(), .clearStreaming = true,
             .clearLiveBudget = true});
    _persistResumeNewMsgs(working, before);
    // An answer stamped after it was written incrementally is rewritten with its figures.
    std::shared_ptr<DurevudChatRepository> repository = _ref->services().repository;
    const std::shared_ptr<const AssistantMessage> last = lastAssistant(working);
    if (last && repository && !_conversationId.isEmpty() && (last->turnDurationMs || last->budgetTokens) &&
        !resumeContains(before, std::static_pointer_cast<const Message>(last)))
        ChatTranscriptWriter::loggedWrite(repository->patchMessage(_conversationId, last));
}

void DurevudChatSessionController::_persistResumeNewMsgs(const MessageList &messages, const MessageList &before) {
    if (_disposed || _conversationId.isEmpty()) return;
    MessageList fresh;
    for (const MessagePtr &m : messages)
        if (!resumeContains(before, m)) fresh.push_back(m);
    std::shared_ptr<DurevudChatRepository> repository = _ref->services().repository;
    if (fresh.empty() || !repository) return;
    ChatTranscriptWriter::loggedWrite(repository->appendMessages(_conversationId, std::move(fresh)));
}

void DurevudChatSessionController::_runHeldAnswer() {
    if (_disposed || !_heldResume || _state.isBusy || _dispatching) return;
    auto [answer, step] = std::move(*_heldResume);
    _heldResume.reset();
    resumeDetached(_resumeAfterPending(answer, std::move(step)));
}

}  // namespace tl

#pragma GCC diagnostic pop
