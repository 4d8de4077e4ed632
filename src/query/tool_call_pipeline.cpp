/*
 * Answers the tool calls of one model response: a call is decoded, validated, shown to hooks and
 * permission rules, and then refused, run or turned into a question for the user. Calls are taken
 * one after another; those that may run go to a shared executor, and their results join the
 * refusals in one list. Once the executor is drained, the batch step runs the post hooks, sorts
 * that list and appends it to the conversation. A call waiting for the user gets no result here;
 * after approval it enters through a second entry point, which builds its own turn and skips the
 * permission steps.
 */
#include "query/tool_call_pipeline.h"

#include <QUrl>

#include <algorithm>

#include "feature_flags.h"
#include "query/ai_service.h"
#include "query/query_turn.h"
#include "query/tool_result_spiller.h"
#include "tools/received_tool_call.h"
#include "services/compact/snip_nudge_state.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hooks_outside_loop.h"
#include "utils/log.h"
#include "utils/messages.h"
#include "utils/permissions/permission_engine.h"
#include "utils/permissions/permission_update_wire.h"
#include "utils/query_profiler.h"
#include "utils/tool_result_format.h"

namespace tl {

namespace {

// A PreToolUse stop with the reason "quota" reads "Execution stopped by PreToolUse hook: quota";
// without a reason the text ends after "hook".
Json hookStoppedEnvelope(const QString &hookKind, const std::optional<QString> &reason) {
    QString message = QStringLiteral("Execution stopped by ") + hookKind + QStringLiteral(" hook");
    if (reason) message += QStringLiteral(": ") + *reason;
    return Json{{"ok", false}, {"error", "HookStoppedContinuation"}, {"message", message}};
}

// The `error` value tells the model who refused: "HookDenied" for a PreToolUse hook,
// "PermissionDenied" for the permission check. `suggestion` is left out when absent instead of
// being sent as null.
Json denyEnvelope(const PermissionDeny &deny, bool byHook) {
    Json envelope{{"ok", false}, {"error", byHook ? "HookDenied" : "PermissionDenied"}, {"message", deny.message}};
    if (deny.suggestion) envelope["suggestion"] = *deny.suggestion;
    return envelope;
}

/// The hooks' own message for a refusal, else their first blocking reason, else `fallback`.
QString hookDenyMessage(const AggregatedHookResult &result, const QString &fallback) {
    // An empty reason counts as none, so the first blocking error still gets its turn.
    if (result.permissionDecisionReason && !result.permissionDecisionReason->isEmpty())
        return *result.permissionDecisionReason;
    return result.blockingErrors.isEmpty() ? fallback : result.blockingErrors.first();
}

/// What a failed call's envelope says went wrong, as the PostToolUseFailure hooks see it.
QString failureText(const Json &envelope) {
    // `message` wins over `error`, and a null `message` counts as missing. A value that is not a
    // string is passed on as its JSON text, so {"message": {"code": 5}} yields {"code":5}. An
    // envelope with neither ends at the fixed text below.
    QString error;
    if (auto it = envelope.find("message"); it != envelope.end() && !it->is_null())
        error = it->is_string() ? it->get<QString>() : QString::fromStdString(it->dump());
    else if (auto it2 = envelope.find("error"); it2 != envelope.end() && !it2->is_null())
        error = it2->is_string() ? it2->get<QString>() : QString::fromStdString(it2->dump());
    return error.isEmpty() ? QStringLiteral("Tool execution failed") : error;
}

}  // namespace

// Runs a call the user has approved, outside the loop that asked for it. The parameters are taken
// by value because the coroutine outlives the call expression: the copies live in its frame across
// the suspensions.
QCoro::Task<void> runConfirmedToolCall(AiService *service, ToolCall call, Json hostInput,
                                       std::shared_ptr<MessageList> messages, AgentEventSink onEvent,
                                       std::shared_ptr<TurnCancelToken> cancel) {
    // The pipeline keeps references to `turn` and `response`, so both are declared before it and
    // outlive it. The fields its constructor reads (sink, cancel token, registry) have to be set
    // before it is built.
    QueryLoop::Turn turn;
    turn.service = service;
    turn.onEvent = onEvent;
    turn.messages = messages;
    turn.cancel = cancel;
    turn.registry = service->config().toolRegistry;
    turn.personaId = service->activePersonaId();
    turn.progress = [onEvent](HookEvent, const QString &hookName, const QString &displayText,
                              std::optional<HookOutcome> outcome) {
        if (onEvent) onEvent(AgentHookProgressEvent{displayText.isEmpty() ? hookName : displayText, outcome});
    };
    turn.memory->turnOver = true;  // no memory attachment belongs to a confirmed run
    LlmResponse response;
    response.toolCalls.push_back(call);
    ToolCallPipeline pipeline(turn, response);
    auto running = pipeline.runConfirmed(std::move(hostInput));
    co_await std::move(running);
}

// Changes only what will run. `call` keeps the model's own version, and the id is carried over
// because the later steps match results to calls by id.
void ToolCallPipeline::CallInFlight::rewriteInput(const Json &input) {
    runArguments = toolArgumentsFromValue(input);
    runCall = ToolCall{call.id, call.name, runArguments.text};
}

// The executor's callback copies `_results` and the sink while the members are being initialised,
// so `_results` has to be declared before `_executor`. Results of calls that ran enter the
// finished list here; those of calls that did not run come from `record` and `validate`.
ToolCallPipeline::ToolCallPipeline(QueryLoop::Turn &turn, const LlmResponse &response)
    : _turn(turn),
      _response(response),
      _executor(
          turn.cancelSignal(),
          [results = _results, sink = turn.onEvent](const ToolCall &call, const DispatchResult &result) {
              // The executor answers in call order, so the oldest running input is this call's.
              results->finished.push_back(FinishedCall{call, results->running.front(), result});
              // `running` is a queue that must stay in step with the executor: one entry pushed
              // per added call, one removed per answer. With A and B added, the first answer takes
              // A's input and leaves B's at the front.
              results->running.pop_front();
              if (sink) sink(AgentToolResultEvent{call.id, result.data});
          },
          turn.registry) {}

ToolCallPipeline::~ToolCallPipeline() = default;

// Takes the calls strictly in turn, so the hooks and the decision of one call are done before the
// next call is looked at. That is what lets a stop raised on the first call keep the second from
// running.
QCoro::Task<ToolBatchEnd> ToolCallPipeline::run() {
    queryCheckpoint(QStringLiteral("query_tool_execution_start"));
    QElapsedTimer timer;
    timer.start();
    for (const ToolCall &call : _response.toolCalls) {
        auto taking = take(call);
        co_await std::move(taking);
    }
    // The finished list is complete only after the drain; the batch steps below walk and reorder
    // it and must not start earlier.
    auto drain = _executor.drain();
    co_await std::move(drain);
    _turn.log(QStringLiteral("  all ") + QString::number(_response.toolCalls.size()) +
              QStringLiteral(" tools total ") + QString::number(timer.elapsed()) +
              QStringLiteral("ms (executor; safe-parallel + serial-writes + sibling-abort)"));
    queryCheckpoint(QStringLiteral("query_tool_execution_end"));

    auto finishing = finishBatch();
    co_await std::move(finishing);
    // The caller learns how many questions are open and whether a hook stopped the turn. Three
    // calls of which one waits for the user give a count of 1, with two results already appended.
    co_return ToolBatchEnd{int(_asked.size()), _stopped, _stopReason};
}

// The order matters. Post hooks may replace a result, so they run before the results are turned
// into text; sorting also has to come before appending, because the append step follows the list
// as it stands. Extra messages come last, behind the whole group of results.
QCoro::Task<void> ToolCallPipeline::finishBatch() {
    auto postHooks = postToolUseHooks();
    co_await std::move(postHooks);
    applySnips();
    announceQuestions();
    sortByCallOrder();
    auto appending = appendResults();
    co_await std::move(appending);
    appendExtraMessages();
}

// The batch end is the same as in `run`, so an approved call still gets its post hooks, snips and
// result message.
QCoro::Task<void> ToolCallPipeline::runConfirmed(Json hostInput) {
    for (const ToolCall &call : _response.toolCalls) {
        auto taking = takeConfirmed(call, hostInput);
        co_await std::move(taking);
    }
    auto drain = _executor.drain();
    co_await std::move(drain);
    auto finishing = finishBatch();
    co_await std::move(finishing);
}

// Checks only cancellation and validity before running. PreToolUse hooks, the permission engine
// and the refusal of host keys are passed over, since the question has already been answered.
QCoro::Task<void> ToolCallPipeline::takeConfirmed(const ToolCall &modelCall, const Json &hostInput) {
    CallInFlight call = decode(modelCall);
    _turn.report(AgentToolCallEvent{modelCall});
    if (_turn.cancelled()) {
        record(call, interruptedEnvelope());
        co_return;
    }
    // Validation sees the arguments as the model sent them; the host's keys are merged in
    // afterwards and are not part of this check.
    auto validation = validate(call);
    const bool valid = co_await std::move(validation);
    if (!valid) co_return;
    // A server's tool gets exactly the model's arguments: the approval is the host's business,
    // and a "confirmed" parameter of its own must stay what the model sent.
    if (hostDefinesTool(modelCall.name)) {
        // Arguments that did not decode run with the host's keys alone.
        Json input = call.arguments.inputOrEmpty();
        // The host's value replaces the model's for the same key: {"a":1,"b":2} with host input
        // {"b":3} runs as {"a":1,"b":3}. Host input that is not an object adds nothing.
        if (hostInput.is_object())
            for (auto it = hostInput.begin(); it != hostInput.end(); ++it) input[it.key()] = it.value();
        call.rewriteInput(input);
    }
    execute(call);
}

// ---- One call ----

QCoro::Task<void> ToolCallPipeline::take(const ToolCall &modelCall) {
    // The call is reported before any check, so the sink knows it even if it is refused at once.
    // Each early return below leaves an answer in the finished list, because the model expects a
    // result for a call it made.
    CallInFlight call = decode(modelCall);
    _turn.report(AgentToolCallEvent{modelCall});
    if (_turn.cancelled()) {
        record(call, interruptedEnvelope());
        co_return;
    }
    // Set by a hook on an earlier call of this batch. Calls handed to the executor before that are
    // not withdrawn; only the ones still to be taken are turned away.
    if (_stopped) {
        record(call, hookStoppedEnvelope(QStringLiteral("PreToolUse"), _stopReason));
        co_return;
    }
    if (!call.hostKeys.isEmpty()) {
        // A model's own answer or approval is refused, never taken as the user's.
        record(call, hostKeysRefusal(call.hostKeys));
        co_return;
    }
    // Comes after the refusals above, so a cancelled, stopped or refused call does not influence
    // which project is inferred.
    reportProjectInference(call);
    auto validation = validate(call);
    const bool valid = co_await std::move(validation);
    if (!valid) co_return;

    auto hooks = preToolUseHooks(call);
    const HookVerdict verdict = co_await std::move(hooks);
    auto deciding = decide(call, verdict);
    const PermissionOutcome outcome = co_await std::move(deciding);
    if (!outcome.reason.isEmpty()) _turn.log(QStringLiteral("  permission ") + outcome.reason);

    // `verdict.denied` separates a hook's refusal from one by the rules; it selects the error name
    // and whether the PermissionDenied hooks are told.
    if (const auto *deny = std::get_if<PermissionDeny>(&outcome.decision)) {
        auto refusing = refuse(call, *deny, verdict.denied);
        co_await std::move(refusing);
    } else if (isAllow(outcome.decision)) {
        execute(call);
    } else {
        // Whatever is neither deny nor allow is one of the two ask forms, and `question` relies on
        // that when it unpacks the decision.
        auto asking = askUser(call, outcome);
        co_await std::move(asking);
    }
}

// Starts with two equal versions of the call: the one the model sent and the one to run. They
// differ only after a hook or the host rewrites the input. The registry is dereferenced without a
// check, so the turn must have one.
ToolCallPipeline::CallInFlight ToolCallPipeline::decode(const ToolCall &modelCall) const {
    CallInFlight call;
    call.call = modelCall;
    ReceivedToolCall received = receiveToolCall(*_turn.registry, modelCall.name, modelCall.arguments);
    call.tool = std::move(received.tool);
    call.arguments = std::move(received.arguments);
    call.hostKeys = std::move(received.hostKeys);
    call.runCall = modelCall;
    call.runArguments = call.arguments;
    return call;
}

/// A call that touches a path may tell which project the conversation is about.
void ToolCallPipeline::reportProjectInference(const CallInFlight &call) const {
    const auto &lookup = _turn.config().projectInferenceLookup;
    if (!lookup || !call.tool) return;
    if (auto path = call.tool->getPath(call.input()); path && !path->isEmpty()) {
        if (lookup(*path)) _turn.report(AgentProjectInferenceEvent{});
    }
}

/// False when the call failed validation; its answer is then recorded.
QCoro::Task<bool> ToolCallPipeline::validate(const CallInFlight &call) {
    // The whole DispatchResult is stored, not just its envelope, which is why this does not go
    // through `record`.
    auto validation = _turn.registry->validateInputAsResult(call.arguments, call.call.name);
    std::optional<DispatchResult> invalid = co_await std::move(validation);
    if (!invalid) co_return true;
    _results->finished.push_back(FinishedCall{call.call, call.input(), *invalid});
    _turn.report(AgentToolResultEvent{call.call.id, invalid->data});
    co_return false;
}

// Returns an empty verdict when no hook applies, which leaves the decision to the permission
// engine. Besides the verdict it can change three things: the conversation, the batch's stop flag
// and the input that will run.
QCoro::Task<ToolCallPipeline::HookVerdict> ToolCallPipeline::preToolUseHooks(CallInFlight &call) {
    const HookEventBundle hooks = _turn.bundle(HookEvent::preToolUse);
    if (!_turn.hooksAvailable() || hooks.isEmpty()) co_return HookVerdict{};
    auto input = std::make_shared<PreToolUseInput>();
    _turn.fillHookBase(*input);
    input->toolInput = call.input();
    input->toolName = call.call.name;
    input->toolUseId = call.call.id;
    auto dispatch = _turn.dispatchHooks(input, hooks, call.call.name, true);
    const AggregatedHookResult result = co_await std::move(dispatch);
    if (!result.additionalContexts.isEmpty()) {
        _turn.append(metaUserMessage(systemReminder(QStringLiteral("PreToolUse:") + call.call.name +
                                                    QStringLiteral(" hook additional context: ") +
                                                    result.additionalContexts.join(QLatin1Char('\n')))));
    }
    // Only the calls after this one are turned away. This call still goes on to its own verdict,
    // so a hook that wants it refused as well has to deny it.
    if (result.preventContinuation) {
        _stopped = true;
        _stopReason = result.stopReason;
    }
    HookVerdict verdict = verdictOf(result, call);
    // Applied whatever the verdict is, even when the hook made no decision. The permission checks
    // that follow judge the rewritten arguments, not the model's.
    if (result.updatedInput) call.rewriteInput(*result.updatedInput);
    // A hook's bare allow does not answer a tool that must ask the user itself.
    const bool allowedWithoutInput = verdict.decision && isAllow(*verdict.decision) && !result.updatedInput;
    // Clearing the decision sends the call on to the engine as if the hook had said nothing. An
    // allow that comes with new input keeps its decision.
    if (allowedWithoutInput && call.tool && call.tool->requiresUserInteraction()) verdict.decision.reset();
    co_return verdict;
}

// Translates the merged hook result into a decision. Blocking errors turn into a refusal only when
// the hooks gave no explicit behaviour; next to an explicit deny they merely supply the text if no
// reason was given.
ToolCallPipeline::HookVerdict ToolCallPipeline::verdictOf(const AggregatedHookResult &result,
                                                          const CallInFlight &call) const {
    HookVerdict verdict;
    switch (result.permissionBehavior) {
        case HookPermissionBehavior::deny:
            verdict.decision = PermissionDeny{hookDenyMessage(result, QStringLiteral("PreToolUse hook denied tool")),
                                              std::nullopt};
            verdict.denied = true;
            break;
        case HookPermissionBehavior::ask: {
            const Json input = call.input();
            PermissionAskConfirm ask;
            ask.message =
                result.permissionDecisionReason.value_or(QStringLiteral("PreToolUse hook requires approval for this tool"));
            ask.title = call.tool ? call.tool->buildPermissionTitle(input) : call.call.name;
            if (call.call.name == QStringLiteral("Bash")) {
                if (auto it = input.find("description"); it != input.end() && it->is_string())
                    ask.toolDescription = it->get<QString>();
            }
            verdict.decision = ask;
            break;
        }
        case HookPermissionBehavior::allow: verdict.decision = PermissionAllow{}; break;
        // No behaviour and no blocking error leaves the verdict empty, and the engine decides.
        case HookPermissionBehavior::passthrough:
            if (!result.blockingErrors.isEmpty()) {
                verdict.decision = PermissionDeny{result.blockingErrors.first(), std::nullopt};
                verdict.denied = true;
            }
            break;
    }
    return verdict;
}

// A hook's allow is checked against the rules, its deny or ask is taken as it is, and without a
// hook decision the engine judges the call.
QCoro::Task<PermissionOutcome> ToolCallPipeline::decide(CallInFlight &call, const HookVerdict &verdict) const {
    // Kept on the call because the checks below and, later, the explanation of a question read the
    // same context. It has to be set before any of them runs.
    call.context = _turn.permissionContext();
    if (verdict.decision && isAllow(*verdict.decision)) {
        auto check = ruleCheckAfterHookAllow(call);
        PermissionOutcome outcome = co_await std::move(check);
        co_return outcome;
    }
    if (verdict.decision) {
        co_return outcomeOf(*verdict.decision, isDeny(*verdict.decision) ? QStringLiteral("PreToolUse hook deny")
                                                                         : QStringLiteral("PreToolUse hook ask"));
    }
    auto decision = engineDecision(call);
    PermissionOutcome outcome = co_await std::move(decision);
    co_return outcome;
}

/// A hook's allow still yields to a permission rule that denies or asks.
QCoro::Task<PermissionOutcome> ToolCallPipeline::ruleCheckAfterHookAllow(const CallInFlight &call) const {
    // Without a context there are no rules to compare with, so the hook's allow stands.
    if (!call.context) co_return outcomeOf(PermissionAllow{}, QStringLiteral("PreToolUse hook allow"));
    auto check = PermissionEngine(_turn.registry).checkRuleBasedPermissions(*call.context, call.runArguments,
                                                                            call.runCall.name);
    std::optional<PermissionOutcome> objection = co_await std::move(check);
    // An empty answer means no rule objected. Otherwise the rule's outcome replaces the hook's
    // allow, so a hook can allow a call that still ends in a refusal or a question.
    co_return objection ? *objection
                        : outcomeOf(PermissionAllow{}, QStringLiteral("PreToolUse hook allow (no rule objection)"));
}

/// Without a permission context only the tool's own check is asked.
QCoro::Task<PermissionOutcome> ToolCallPipeline::engineDecision(const CallInFlight &call) const {
    if (!call.context) {
        // The empty reason keeps `take` from writing a permission line to the log.
        co_return outcomeOf(_turn.registry->checkPermissions(call.runArguments, call.runCall.name), QString());
    }
    // Judges the arguments that will run, including a PreToolUse rewrite. The cancel signal goes
    // along because the engine is awaited.
    auto decide = PermissionEngine(_turn.registry).decide(*call.context, call.runArguments, call.runCall.name,
                                                          _turn.cancelSignal());
    PermissionOutcome outcome = co_await std::move(decide);
    co_return outcome;
}

/// A refused call is answered at once; the PermissionDenied hooks hear of a refusal no hook made.
QCoro::Task<void> ToolCallPipeline::refuse(const CallInFlight &call, const PermissionDeny &deny, bool byHook) {
    // Recorded before the hooks are awaited, so the refusal stands whatever they return.
    record(call, denyEnvelope(deny, byHook));
    const HookEventBundle hooks = _turn.bundle(HookEvent::permissionDenied);
    if (byHook || !_turn.hooksAvailable() || hooks.isEmpty()) co_return;
    auto input = std::make_shared<PermissionDeniedInput>();
    _turn.fillHookBase(*input);
    input->reason = deny.message;
    input->toolInput = call.input();
    input->toolName = call.call.name;
    input->toolUseId = call.call.id;
    auto dispatch = _turn.dispatchHooks(input, hooks, call.call.name, false);
    const AggregatedHookResult result = co_await std::move(dispatch);
    // A retry runs nothing here and leaves the refusal in place. The model is only told it may
    // call again, and such a call passes through all the steps anew.
    if (result.retry.value_or(false)) {
        _turn.append(metaUserMessage(QStringLiteral("The PermissionDenied hook indicated this command is now "
                                                    "approved. You may retry it if you would like.")));
    }
}

/// A question goes to the PermissionRequest hooks first; what they leave open waits for the user.
QCoro::Task<void> ToolCallPipeline::askUser(CallInFlight &call, const PermissionOutcome &outcome) {
    // Checked again because hooks and the permission decision were awaited since `take` looked; a
    // question raised after a cancel would have no turn to return to.
    if (_turn.cancelled()) {
        record(call, interruptedEnvelope());
        co_return;
    }
    auto hooks = permissionRequestHooks(call, outcome);
    const bool settled = co_await std::move(hooks);
    if (settled) co_return;
    // The question is not entered in the finished list, so the conversation holds no result for
    // this call until it is confirmed or otherwise answered.
    _asked.push_back(question(call, outcome));
}

/// True when a PermissionRequest hook settled the question (stop, deny or allow).
QCoro::Task<bool> ToolCallPipeline::permissionRequestHooks(CallInFlight &call, const PermissionOutcome &outcome) {
    // Returning false means the user has to decide, which also covers hooks that ran without
    // settling anything.
    const HookEventBundle hooks = _turn.bundle(HookEvent::permissionRequest);
    if (!_turn.hooksAvailable() || hooks.isEmpty()) co_return false;
    auto input = std::make_shared<PermissionRequestInput>();
    _turn.fillHookBase(*input);
    if (outcome.explanation && !outcome.explanation->suggestions.isEmpty()) {
        Json suggestions = Json::array();
        for (const PermissionUpdate &update : outcome.explanation->suggestions)
            suggestions.push_back(permissionUpdateToJson(update));
        input->permissionSuggestions = suggestions;
    }
    input->toolInput = call.input();
    input->toolName = call.call.name;
    input->toolUseId = call.call.id;
    auto dispatch = _turn.dispatchHooks(input, hooks, call.call.name, true);
    const AggregatedHookResult result = co_await std::move(dispatch);
    // Tested before deny and allow, so a hook that both stops and allows does not get the call
    // run. Later calls of the batch are turned away through the flag set here.
    if (result.preventContinuation) {
        record(call, hookStoppedEnvelope(QStringLiteral("PermissionRequest"), result.stopReason));
        _stopReason = result.stopReason;
        _stopped = true;
        co_return true;
    }
    // Answers directly instead of through `refuse`, so the PermissionDenied hooks are not told of
    // a refusal made here.
    if (result.permissionBehavior == HookPermissionBehavior::deny) {
        const QString message = hookDenyMessage(result, QStringLiteral("Permission denied by hook"));
        record(call, Json{{"ok", false}, {"error", "PermissionDenied"}, {"message", message}});
        co_return true;
    }
    if (result.permissionBehavior == HookPermissionBehavior::allow) {
        if (result.updatedInput) call.rewriteInput(*result.updatedInput);
        execute(call);
        co_return true;
    }
    co_return false;
}

// Collects what the user is shown. The decision must hold one of the two ask forms; with a deny or
// an allow the second `std::get` would throw.
ToolCallPipeline::AskedCall ToolCallPipeline::question(const CallInFlight &call, const PermissionOutcome &outcome) const {
    const Json input = call.input();
    AskedCall question;
    question.call = call.call;
    question.ask = std::holds_alternative<PermissionAskChoice>(outcome.decision)
                       ? PermissionAsk(std::get<PermissionAskChoice>(outcome.decision))
                       : PermissionAsk(std::get<PermissionAskConfirm>(outcome.decision));
    question.explanation = outcome.explanation;
    // An explanation that came with the outcome is kept. One is built here only when there is none
    // and both the tool and the context are known; without a locale provider it is made with no
    // locale.
    if (!question.explanation && call.tool && call.context) {
        const auto &localeProvider = _turn.config().localeProvider;
        const std::optional<QString> locale = localeProvider ? localeProvider() : std::nullopt;
        question.explanation = explainAsk(input, *call.context, *call.tool, locale);
    }
    if (call.tool) {
        // The path comes first; only a WebFetch call without one falls back to its URL. Just the
        // host is used, so scheme, port and path do not narrow the rule. A URL that fails strict
        // parsing leaves the content unset.
        if (auto path = call.tool->getPath(input); path && !path->isEmpty()) {
            question.ruleContent = *path;
        } else if (call.call.name == QStringLiteral("WebFetch")) {
            if (auto it = input.find("url"); it != input.end() && it->is_string()) {
                const QUrl url(it->get<QString>(), QUrl::StrictMode);
                if (url.isValid() && !url.host().isEmpty()) question.ruleContent = QStringLiteral("domain:") + url.host();
            }
        }
    }
    return question;
}

// Hands over the arguments as last rewritten, and classifies those same arguments, since a rewrite
// may change whether the call can run beside others.
void ToolCallPipeline::execute(const CallInFlight &call) {
    const auto [safe, destructive] = _turn.registry->classify(call.runArguments, call.runCall.name);
    // Queued before the call is added, because the result callback takes its input from this queue
    // and must find the entry there.
    _results->running.push_back(call.runArguments.inputOrEmpty());
    _executor.addTool(call.runCall, call.runArguments, safe, destructive);
    // Marks the call as really run. Refused and invalid calls sit in the same finished list, and
    // this set is how the post hooks leave them out.
    _executed.insert(call.runCall.id);
}

/// Answers a call that does not run.
void ToolCallPipeline::record(const CallInFlight &call, const Json &envelope) {
    _results->finished.push_back(FinishedCall{call.call, call.input(), DispatchResult(envelope)});
    _turn.report(AgentToolResultEvent{call.call.id, envelope});
}

// ---- The batch ----

/// The PostToolUse and PostToolUseFailure hooks of the calls that ran.
QCoro::Task<void> ToolCallPipeline::postToolUseHooks() {
    // A result goes to one kind of hook only: success to PostToolUse, failure to
    // PostToolUseFailure. If only one kind is configured, results of the other kind are skipped.
    const HookEventBundle postHooks = _turn.bundle(HookEvent::postToolUse);
    const HookEventBundle failureHooks = _turn.bundle(HookEvent::postToolUseFailure);
    if (!_turn.hooksAvailable() || (postHooks.isEmpty() && failureHooks.isEmpty())) co_return;
    // Taken by reference because a hook may replace the result. Nothing may be added to the list
    // while a hook is awaited, or the loop's references would dangle; running after the drain
    // ensures that.
    for (FinishedCall &finished : _results->finished) {
        if (!_executed.contains(finished.call.id)) continue;
        const bool failed = !envelopeOk(finished.result.data);
        const HookEventBundle &hooks = failed ? failureHooks : postHooks;
        if (hooks.isEmpty()) continue;
        auto running = postHooksOf(finished, hooks, failed);
        co_await std::move(running);
    }
}

// `finished.input` is the input queued when the call was started, so the hooks see what the tool
// received, including a rewrite.
HookInputPtr ToolCallPipeline::postHookInput(const FinishedCall &finished, bool failed) const {
    if (failed) {
        auto failure = std::make_shared<PostToolUseFailureInput>();
        _turn.fillHookBase(*failure);
        failure->error = failureText(finished.result.data);
        failure->toolInput = finished.input;
        failure->toolName = finished.call.name;
        failure->toolUseId = finished.call.id;
        return failure;
    }
    auto success = std::make_shared<PostToolUseInput>();
    _turn.fillHookBase(*success);
    success->toolResponse = finished.result.data;
    success->toolInput = finished.input;
    success->toolName = finished.call.name;
    success->toolUseId = finished.call.id;
    return success;
}

// The tool has already run, so a block cannot undo it. It becomes a reminder for the model, and
// the tool's own result is still delivered.
QCoro::Task<void> ToolCallPipeline::postHooksOf(FinishedCall &finished, const HookEventBundle &hooks, bool failed) {
    const ToolCall &call = finished.call;
    const QString eventName = failed ? QStringLiteral("PostToolUseFailure") : QStringLiteral("PostToolUse");
    auto dispatch = _turn.dispatchHooks(postHookInput(finished, failed), hooks, call.name, false);
    const AggregatedHookResult result = co_await std::move(dispatch);
    // For a Bash call blocked by the command lint with the error "unused import", the model reads:
    // PostToolUse:Bash hook blocking error from command: "lint": unused import. Only the first
    // command and the first error are quoted.
    if (result.hasBlock()) {
        QString text = eventName + QLatin1Char(':') + call.name + QStringLiteral(" hook blocking error");
        if (!result.blockingCommands.empty() && result.blockingCommands.front())
            text += QStringLiteral(" from command: \"") + *result.blockingCommands.front() + QLatin1Char('"');
        text += QStringLiteral(": ") +
                (result.blockingErrors.isEmpty() ? eventName + QStringLiteral(" hook blocked") : result.blockingErrors.first());
        _turn.append(metaUserMessage(systemReminder(text)));
    }
    if (!result.additionalContexts.isEmpty()) {
        _turn.append(metaUserMessage(systemReminder(eventName + QLatin1Char(':') + call.name +
                                                    QStringLiteral(" hook additional context: ") +
                                                    result.additionalContexts.join(QLatin1Char('\n')))));
    }
    if (result.updatedMCPToolOutput && result.updatedMCPToolOutput->is_object() &&
        call.name.startsWith(QStringLiteral("mcp__"))) {
        // The sink already got the original data when the call finished; the replacement shows up
        // in the appended message. `resultContent` judges the new envelope afresh, so one that
        // does not count as ok is delivered as an error.
        finished.result.data = *result.updatedMCPToolOutput;
    }
}

/// Entries a snip call removed leave the model's view from the next request on.
void ToolCallPipeline::applySnips() {
    AiService *service = _turn.service;
    bool snipped = false;
    for (const FinishedCall &finished : _results->finished) {
        const DispatchResult &result = finished.result;
        if (finished.call.name != QStringLiteral("snip_tool") || !result.snipRemovedUuids ||
            result.snipRemovedUuids->isEmpty())
            continue;
        // The set belongs to the service and outlasts this batch. Ids already in it are not
        // counted twice: with 3 present, a snip of 2 of which 1 is known logs 2 marked and a total
        // of 4.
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
    // Done once after the loop however many snips ran, and before this batch's results are
    // appended, so the anchor is taken from the conversation without them.
    if (snipped) service->snipNudgeState().resetAnchor(*_turn.messages);
}

// Runs after the drain, so the user is asked once the other calls of the batch have their results.
// The notification hooks are started and left to themselves; the turn does not wait for them.
void ToolCallPipeline::announceQuestions() const {
    for (const AskedCall &question : _asked) {
        _turn.report(AgentPermissionAskEvent{question.call.id, question.call.name, question.ask, question.explanation,
                                             question.ruleContent});
        auto input = std::make_shared<NotificationInput>();
        input->sessionId = _turn.sessionId();
        input->message = QStringLiteral("Permission required for ") + question.call.name;
        input->notificationType = QStringLiteral("permission_prompt");
        input->title = question.call.name;
        dispatchOutsideLoop(input, QStringLiteral("permission_prompt"));  // not awaited
    }
}

// Refusals are recorded at once while running calls finish later. For calls A, B, C with B
// refused, the list may be B, A, C; the sort restores A, B, C, so the results follow the model's
// order.
void ToolCallPipeline::sortByCallOrder() {
    const std::vector<ToolCall> &calls = _response.toolCalls;
    auto position = [&](const QString &id) {
        for (std::size_t i = 0; i < calls.size(); ++i)
            if (calls[i].id == id) return int(i);
        return 0;
    };
    // The sort is stable, so entries with the same position, such as calls sharing an id, stay in
    // the order they finished.
    std::stable_sort(_results->finished.begin(), _results->finished.end(),
                     [&](const FinishedCall &a, const FinishedCall &b) { return position(a.call.id) < position(b.call.id); });
}

QCoro::Task<void> ToolCallPipeline::appendResults() {
    const AiServiceConfig &config = _turn.config();
    // A missing provider gives an empty id; both ids are needed only for spilling long results.
    const QString projectId = config.projectIdProvider ? config.projectIdProvider() : QString();
    const QString userId = config.userIdProvider ? config.userIdProvider() : QString();
    for (const FinishedCall &finished : _results->finished) {
        auto formatting = resultContent(finished, projectId, userId);
        const QString content = co_await std::move(formatting);
        _turn.appendToolResult(finished.call, finished.result.data, content);
        // `back()` is the message appended on the line before. Nothing may be awaited or appended
        // between the two, or the sink would be handed a different message.
        _turn.report(AgentToolResultMessageEvent{_turn.messages->back()});
    }
}

/// The text the model reads for a call: the tool's rendering of a success (spilled to a file
/// when too long), or the error envelope.
QCoro::Task<QString> ToolCallPipeline::resultContent(const FinishedCall &finished, const QString &projectId,
                                                     const QString &userId) const {
    const ToolCall &call = finished.call;
    const Json &envelope = finished.result.data;
    // Errors leave here first, so they are neither rendered by the tool nor spilled, whatever
    // their length.
    if (!envelopeOk(envelope)) co_return encodeToolError(envelope, call.name);
    const AiToolPtr tool = _turn.registry->lookup(call.name);
    if (!tool) co_return encodeToolResult(envelope);
    QString content = tool->formatToolResult(unwrapResultData(envelope));
    // Output of nothing but whitespace is replaced by a sentence such as "(Bash completed with no
    // output)", so the model can tell a silent success from a missing result.
    if (content.trimmed().isEmpty()) co_return QStringLiteral("(") + call.name + QStringLiteral(" completed with no output)");
    auto spill = ToolResultSpiller::maybeSpill(content, tool->maxResultSizeChars(), projectId, call.id, call.name, userId);
    const ToolResultSpillDecision decision = co_await std::move(spill);
    // No message means the content was not replaced and goes to the model in full.
    if (decision.message) content = *decision.message;
    co_return content;
}

// A separate pass after the results, so a tool's extra messages do not land between the results of
// two calls. They follow the sorted order of the calls.
void ToolCallPipeline::appendExtraMessages() {
    for (const FinishedCall &finished : _results->finished) {
        const std::vector<ExtraMessage> &extras = finished.result.extraMessages;
        if (extras.empty()) continue;
        logLine(QStringLiteral("[skill-extraMessages] inject ") + QString::number(extras.size()) +
                QStringLiteral(" msgs, first=") + QString::number(extras.front().text.size()) + QStringLiteral(" chars"));
        for (const ExtraMessage &extra : extras)
            _turn.append(std::make_shared<UserMessage>(_turn.service->extraToChatMessage(extra)));
    }
}

}  // namespace tl
