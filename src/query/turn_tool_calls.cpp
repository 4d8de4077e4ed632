/*
 * Adapts one conversation turn to the interface the tool-call pipeline drives. The host's one
 * field is a reference to the turn: its methods forward to the turn, read its service config, or
 * turn a pipeline step into an event on the turn's sink. The second entry point is
 * runConfirmedToolCall, which builds a fresh turn around the caller's message list and sink, wraps
 * it in the same host and drives the answered call through the pipeline. The locale,
 * project-inference and id callbacks of the config may be unset; that yields no value, no action
 * or an empty id.
 */
#include "query/turn_tool_calls.h"

#include "feature_flags.h"
#include "query/ai_service.h"
#include "query/query_turn.h"
#include "query/tool_result_spiller.h"
#include "services/compact/snip_nudge_state.h"
#include "services/tool_calls/tool_call_pipeline.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hooks_outside_loop.h"
#include "utils/log.h"
#include "utils/tool_result_format.h"

namespace tl {

std::shared_ptr<ToolRegistry> TurnToolCallHost::registry() const { return _turn.registry; }

std::optional<TlPermissionContext> TurnToolCallHost::permissionContext() const { return _turn.permissionContext(); }

AbortSignalPtr TurnToolCallHost::cancelSignal() const { return _turn.cancelSignal(); }

/// The user answers on the question's card after the turn ended.
QCoro::Task<ToolCallAnswer> TurnToolCallHost::answer(ToolCallQuestion) { co_return ToolCallAnswer::pending(); }

// The card event goes out before the notification hooks are started, so the user's question does
// not depend on how the hooks fare.
void TurnToolCallHost::announce(const ToolCallQuestion &question) {
    _turn.report(AgentPermissionAskEvent{question.call.id, question.call.name, question.ask, question.explanation,
                                         question.ruleContent});
    // Shared ownership matters because the dispatch below is not awaited: the input can still be
    // in use after this method has returned.
    auto input = std::make_shared<NotificationInput>();
    input->sessionId = _turn.sessionId();
    input->message = QStringLiteral("Permission required for ") + question.call.name;
    input->notificationType = QStringLiteral("permission_prompt");
    input->title = question.call.name;
    dispatchOutsideLoop(_turn.config().hookDispatcher, input, QStringLiteral("permission_prompt"));  // not awaited
}

std::optional<QString> TurnToolCallHost::locale() const {
    const auto &provider = _turn.config().localeProvider;
    return provider ? provider() : std::nullopt;
}

bool TurnToolCallHost::hasHooks(HookEvent event) const { return _turn.hooksAvailable() && !_turn.bundle(event).isEmpty(); }

void TurnToolCallHost::fillHookBase(HookInput &input) const { _turn.fillHookBase(input); }

QCoro::Task<AggregatedHookResult> TurnToolCallHost::dispatchHooks(HookInputPtr input, HookEvent event, QString matchQuery,
                                                                  bool withRequestPrompt) {
    // The bundle is looked up at dispatch time, not carried over from hasHooks, so the two calls
    // need no shared state between them.
    auto dispatching = _turn.dispatchHooks(std::move(input), _turn.bundle(event), matchQuery, withRequestPrompt);
    AggregatedHookResult result = co_await std::move(dispatching);
    co_return result;
}

void TurnToolCallHost::callArrived(const ToolCall &call, const Json &) { _turn.report(AgentToolCallEvent{call}); }

void TurnToolCallHost::report(const AgentEvent &event) { _turn.report(event); }

void TurnToolCallHost::log(const QString &text) { _turn.log(text); }

// An unset lookup means nothing to notice. The event carries no path; it just says that a touched
// path matched.
void TurnToolCallHost::noticePath(const QString &path) {
    const auto &lookup = _turn.config().projectInferenceLookup;
    if (lookup && lookup(path)) _turn.report(AgentProjectInferenceEvent{});
}

/// Entries a snip call removed leave the model's view from the next request on.
void TurnToolCallHost::resultsKnown(const std::vector<FinishedToolCall> &finished) {
    AiService *service = _turn.service;
    bool snipped = false;
    for (const FinishedToolCall &call : finished) {
        const DispatchResult &result = call.result;
        // Results of other tools, and a snip that removed nothing, are passed over, so they cause
        // neither a boundary event nor an anchor reset.
        if (call.call.name != QStringLiteral("snip_tool") || !result.snipRemovedUuids || result.snipRemovedUuids->isEmpty())
            continue;
        // This is the service's own set, taken by reference, so the marks outlive this turn.
        // Inserting an id twice changes nothing: with 2 ids in the set and 3 removed, one of them
        // already marked, the log reports 3 marked and 4 cumulative.
        QSet<QString> &set = service->snippedUuids();
        for (const QString &uuid : *result.snipRemovedUuids) set.insert(uuid);
        _turn.report(AgentSnipBoundaryEvent{*result.snipRemovedUuids, result.snipReason});
        if (isAiPromptLogEnabled()) {
            logLine(QStringLiteral("[TIMING][ai]   snip_tool boundary: ") +
                    QString::number(result.snipRemovedUuids->size()) + QStringLiteral(" uuid(s) marked (cumulative: ") +
                    QString::number(set.size()) + QStringLiteral(")"));
        }
        snipped = true;
    }
    // Runs once after the loop, however many snip calls finished together, so the anchor is reset
    // when the ids of all of them are already marked.
    if (snipped) service->snipNudgeState().resetAnchor(*_turn.messages);
}

// The arguments are taken by value because the coroutine may suspend while the file is written. An
// empty optional means the content stands as it is; a failed write still yields a message, since
// the decision then holds the full text with its note.
QCoro::Task<std::optional<QString>> TurnToolCallHost::spill(QString content, qint64 limit, ToolCall call) {
    const AiServiceConfig &config = _turn.config();
    const QString projectId = config.projectIdProvider ? config.projectIdProvider() : QString();
    const QString userId = config.userIdProvider ? config.userIdProvider() : QString();
    auto spilling = ToolResultSpiller::maybeSpill(content, limit, projectId, call.id, call.name, userId);
    const ToolResultSpillDecision decision = co_await std::move(spilling);
    co_return decision.message;
}

void TurnToolCallHost::append(MessagePtr message) { _turn.append(std::move(message)); }

void TurnToolCallHost::appendToolResult(const FinishedToolCall &finished, const QString &content) {
    _turn.appendToolResult(finished.call, finished.result.data, content);
    // The event takes the last message of the list, so the append has to come first and nothing
    // may be appended in between.
    _turn.report(AgentToolResultMessageEvent{_turn.messages->back()});
}

void TurnToolCallHost::appendExtraMessage(const ExtraMessage &extra) {
    _turn.append(std::make_shared<UserMessage>(_turn.service->extraToChatMessage(extra)));
}

QCoro::Task<void> runConfirmedToolCall(AiService *service, ToolCall call, Json hostInput,
                                       std::shared_ptr<MessageList> messages, AgentEventSink onEvent,
                                       std::shared_ptr<TurnCancelToken> cancel) {
    QueryLoop::Turn turn;
    turn.service = service;
    turn.onEvent = onEvent;
    turn.messages = messages;
    turn.cancel = cancel;
    turn.registry = service->config().toolRegistry;
    turn.personaId = service->activePersonaId();
    // The sink is captured by copy, so the callback does not depend on this function's parameter.
    // A hook without display text is shown under its name.
    turn.progress = [onEvent](HookEvent, const QString &hookName, const QString &displayText,
                              std::optional<HookOutcome> outcome) {
        if (onEvent) onEvent(AgentHookProgressEvent{displayText.isEmpty() ? hookName : displayText, outcome});
    };
    turn.memory->turnOver = true;  // no memory attachment belongs to a confirmed run
    // The call list, the turn and the host are declared before the pipeline that works on them, so
    // they live in the coroutine frame until it is destroyed.
    const std::vector<ToolCall> calls{std::move(call)};
    TurnToolCallHost host(turn);
    ToolCallPipeline pipeline(host, calls);
    auto running = pipeline.runConfirmed(std::move(hostInput));
    co_await std::move(running);
}

}  // namespace tl
