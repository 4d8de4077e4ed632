/*
 * Takes a batch of tool calls from the model to their answers in the conversation. A call is
 * decoded, validated, shown to the PreToolUse hooks and put to a permission decision; then it is
 * run by the executor, refused, or turned into a question for the host. Answers gather in the
 * shared results, whether a tool ran or not, and flush() waits for the executor, runs the post
 * hooks and appends everything in call order. A confirmed run skips the hooks and the decision
 * before execution. Once a hook asks to stop, the calls taken after it in run() are answered
 * without running.
 */
#include "services/tool_calls/tool_call_pipeline.h"

#include <QElapsedTimer>
#include <QUrl>

#include <algorithm>

#include "received_tool_call.h"
#include "utils/hooks/hook_input.h"
#include "utils/log.h"
#include "utils/messages.h"
#include "utils/permissions/permission_engine.h"
#include "utils/permissions/permission_explainer.h"
#include "utils/permissions/permission_messages.h"
#include "utils/permissions/permission_update_wire.h"
#include "utils/query_profiler.h"
#include "utils/system_reminder.h"
#include "utils/tool_result_format.h"

namespace tl {

namespace {

// With the kind "PreToolUse" and the reason "limit reached" the message reads "Execution stopped
// by PreToolUse hook: limit reached"; without a reason it ends after "hook".
Json hookStoppedEnvelope(const QString &hookKind, const std::optional<QString> &reason) {
    QString message = QStringLiteral("Execution stopped by ") + hookKind + QStringLiteral(" hook");
    if (reason) message += QStringLiteral(": ") + *reason;
    return Json{{"ok", false}, {"error", "HookStoppedContinuation"}, {"message", message}};
}

// The error code tells the model who refused, a hook or the permission rules; the suggestion key
// is present only when the denial carries one.
Json denyEnvelope(const PermissionDeny &deny, bool byHook) {
    Json envelope{{"ok", false}, {"error", byHook ? "HookDenied" : "PermissionDenied"}, {"message", deny.message}};
    if (deny.suggestion) envelope["suggestion"] = *deny.suggestion;
    return envelope;
}

/// The hooks' own message for a refusal, else their first blocking reason, else `fallback`.
QString hookDenyMessage(const AggregatedHookResult &result, const QString &fallback) {
    // An empty reason counts as none, so it cannot hide a blocking error that says more.
    if (result.permissionDecisionReason && !result.permissionDecisionReason->isEmpty())
        return *result.permissionDecisionReason;
    return result.blockingErrors.isEmpty() ? fallback : result.blockingErrors.first();
}

/// What a failed call's envelope says went wrong, as the PostToolUseFailure hooks see it.
QString failureText(const Json &envelope) {
    // A value that is not a string is shown as its JSON text, so a message of 5 becomes "5".
    // "error" is looked at only when "message" is missing or null; an empty message goes straight
    // to the general text.
    QString error;
    if (auto it = envelope.find("message"); it != envelope.end() && !it->is_null())
        error = it->is_string() ? it->get<QString>() : QString::fromStdString(it->dump());
    else if (auto it2 = envelope.find("error"); it2 != envelope.end() && !it2->is_null())
        error = it2->is_string() ? it2->get<QString>() : QString::fromStdString(it2->dump());
    return error.isEmpty() ? QStringLiteral("Tool execution failed") : error;
}

}  // namespace

// ---- What a host leaves as it is ----

QCoro::Task<AggregatedHookResult> ToolCallHost::dispatchHooks(HookInputPtr, HookEvent, QString, bool) {
    // An empty result carries no decision, context or stop, so a host that does not override this
    // lets the pipeline go on as if no hook had answered.
    co_return AggregatedHookResult{};
}

// No replacement means that resultContent() keeps the full text.
QCoro::Task<std::optional<QString>> ToolCallHost::spill(QString, qint64, ToolCall) { co_return std::nullopt; }

// ---- The pipeline ----

void ToolCallPipeline::CallInFlight::rewriteInput(const Json &input) {
    // Only the running side changes. `call` keeps what the model wrote, and the id and name stay
    // the same, because the bookkeeping of executed calls and the sorting of results both go by
    // id.
    runArguments = toolArgumentsFromValue(input);
    runCall = ToolCall{call.id, call.name, runArguments.text};
}

// The executor's callback uses its own copy of `_results`, so `_results` must be initialised
// before `_executor`, which means declared before it in the class. The host is held by reference
// and by raw pointer and has to outlive the pipeline and its executor.
ToolCallPipeline::ToolCallPipeline(ToolCallHost &host, const std::vector<ToolCall> &calls)
    : _host(host),
      _calls(calls),
      _executor(
          host.cancelSignal(),
          [results = _results, hostPtr = &host](const ToolCall &call, const DispatchResult &result) {
              // The executor answers in call order, so the oldest running input is this call's.
              results->finished.push_back(FinishedToolCall{call, results->running.front(), result});
              // Each answer takes exactly one input off the queue; execute() puts one on for each
              // call it hands over. An answer without its input, or the reverse, would pair all
              // later results with the wrong input.
              results->running.pop_front();
              hostPtr->report(AgentToolResultEvent{call.id, result.data});
          },
          host.registry(), host.agentId()) {}

ToolCallPipeline::~ToolCallPipeline() = default;

QCoro::Task<ToolBatchEnd> ToolCallPipeline::run() {
    queryCheckpoint(QStringLiteral("query_tool_execution_start"));
    QElapsedTimer timer;
    timer.start();
    // Calls are taken one after another, since each take is awaited, but a taken call may still be
    // running in the executor when the next is looked at. A host that wants one call at a time
    // gets a flush in between, which waits for that call and appends its result first.
    for (const ToolCall &call : _calls) {
        _host.beforeCall();
        auto taking = take(call);
        co_await std::move(taking);
        if (_host.oneCallAtATime()) {
            auto flushing = flush();
            co_await std::move(flushing);
        }
    }
    // Finishes whatever is still open. When each call was already flushed in the loop, this finds
    // nothing and returns early.
    auto flushing = flush();
    co_await std::move(flushing);
    _host.log(QStringLiteral("  all ") + QString::number(_calls.size()) + QStringLiteral(" tools total ") +
              QString::number(timer.elapsed()) +
              QStringLiteral("ms (executor; safe-parallel + serial-writes + sibling-abort)"));
    queryCheckpoint(QStringLiteral("query_tool_execution_end"));
    // The stop flag and reason go back to the caller along with the number of questions left
    // pending, so it can tell a finished batch from one that waits or was halted.
    co_return ToolBatchEnd{_asks, _stopped, _stopReason};
}

// Used when the approval already exists: the same host input is given to each call, and a single
// flush at the end appends the results.
QCoro::Task<void> ToolCallPipeline::runConfirmed(Json hostInput) {
    for (const ToolCall &call : _calls) {
        auto taking = takeConfirmed(call, hostInput);
        co_await std::move(taking);
    }
    auto flushing = flush();
    co_await std::move(flushing);
}

/// Waits for the calls handed to the executor, then finishes the answered ones: PostToolUse
/// hooks, pending questions, results in call order and the tools' extra messages.
QCoro::Task<void> ToolCallPipeline::flush() {
    // The executor must be empty before anything is read from the results, because its callback
    // adds to them while tools finish.
    auto drain = _executor.drain();
    co_await std::move(drain);
    // A batch may hold nothing but a pending question, so both lists are checked; with only the
    // first check, that question would not be announced.
    if (_results->finished.empty() && _pending.empty()) co_return;
    auto postHooks = postToolUseHooks();
    co_await std::move(postHooks);
    // Comes after the post hooks, so the host sees output that a hook has replaced, but before
    // sorting, so the order here is that of the answers and not of the calls.
    _host.resultsKnown(_results->finished);
    for (const ToolCallQuestion &question : _pending) _host.announce(question);
    _pending.clear();
    sortByCallOrder();
    auto appending = appendResults();
    co_await std::move(appending);
    appendExtraMessages();
    // Emptied so that the next flush does not append the same results again.
    _results->finished.clear();
}

// Leaves out the checks of answeredOnArrival() except cancellation, and also the hooks and the
// permission decision, since the answer to the question has been given. Validation still runs, on
// the model's arguments before the host's keys are added.
QCoro::Task<void> ToolCallPipeline::takeConfirmed(const ToolCall &modelCall, const Json &hostInput) {
    CallInFlight call = decode(modelCall);
    _host.callArrived(modelCall, call.input());
    if (_host.cancelled()) {
        record(call, interruptedEnvelope());
        co_return;
    }
    auto validation = validate(call);
    const bool valid = co_await std::move(validation);
    if (!valid) co_return;
    // A server's tool gets exactly the model's arguments: the approval is the host's business,
    // and a "confirmed" parameter of its own must stay what the model sent.
    if (hostDefinesTool(modelCall.name)) {
        // Arguments that did not decode run with the host's keys alone.
        Json input = call.arguments.inputOrEmpty();
        // A host key replaces a model key of the same name. The model's {"command": "ls"} with the
        // host's {"confirmed": true} runs as {"command": "ls", "confirmed": true}. Host input that
        // is not an object adds nothing.
        if (hostInput.is_object())
            for (auto it = hostInput.begin(); it != hostInput.end(); ++it) input[it.key()] = it.value();
        call.rewriteInput(input);
    }
    execute(call);
}

// ---- One call ----

QCoro::Task<void> ToolCallPipeline::take(const ToolCall &modelCall) {
    CallInFlight call = decode(modelCall);
    _host.callArrived(modelCall, call.input());
    // These checks come before validation and hooks, so a call that is already settled costs no
    // hook run and no question.
    if (answeredOnArrival(call)) co_return;
    reportProjectInference(call);
    auto validation = validate(call);
    const bool valid = co_await std::move(validation);
    if (!valid) co_return;

    auto hooks = preToolUseHooks(call);
    const HookVerdict verdict = co_await std::move(hooks);
    // Must follow the hooks, because they may have rewritten the input, and the rules have to
    // judge the arguments that will run, not the ones the model sent.
    auto deciding = decide(call, verdict);
    const PermissionOutcome outcome = co_await std::move(deciding);
    if (!outcome.reason.isEmpty()) _host.log(QStringLiteral("  permission ") + outcome.reason);

    if (const auto *deny = std::get_if<PermissionDeny>(&outcome.decision)) {
        // `verdict.denied` marks a refusal that came from a hook. It selects the error code and
        // keeps the PermissionDenied hooks from being told of it.
        auto refusing = refuse(call, *deny, verdict.denied);
        co_await std::move(refusing);
    } else if (isAllow(outcome.decision)) {
        execute(call);
    } else {
        auto asking = ask(call, outcome);
        co_await std::move(asking);
    }
}

// The running copy starts out equal to the model's call and differs only after rewriteInput().
// Keys reserved for the host are kept apart in `hostKeys`, where answeredOnArrival() looks for
// them.
ToolCallPipeline::CallInFlight ToolCallPipeline::decode(const ToolCall &modelCall) const {
    CallInFlight call;
    call.call = modelCall;
    ReceivedToolCall received = receiveToolCall(*_host.registry(), modelCall.name, modelCall.arguments);
    call.tool = std::move(received.tool);
    call.arguments = std::move(received.arguments);
    call.hostKeys = std::move(received.hostKeys);
    call.runCall = modelCall;
    call.runArguments = call.arguments;
    return call;
}

// The order decides which answer is given when several apply: a cancelled run reports the
// interruption even if a hook has also stopped the batch, and a stopped batch does not ask the
// host for its refusal.
bool ToolCallPipeline::answeredOnArrival(const CallInFlight &call) {
    if (_host.cancelled()) {
        record(call, interruptedEnvelope());
        return true;
    }
    if (_stopped) {
        record(call, hookStoppedEnvelope(QStringLiteral("PreToolUse"), _stopReason));
        return true;
    }
    if (std::optional<Json> refusal = _host.refusalOnArrival(call.call, call.tool)) {
        record(call, *refusal);
        return true;
    }
    if (!call.hostKeys.isEmpty()) {
        // A model's own answer or approval is refused, never taken as the user's.
        record(call, hostKeysRefusal(call.hostKeys));
        return true;
    }
    return false;
}

/// A call that touches a path may tell which project the conversation is about.
void ToolCallPipeline::reportProjectInference(const CallInFlight &call) const {
    if (!call.tool) return;
    if (auto path = call.tool->getPath(call.input()); path && !path->isEmpty()) _host.noticePath(*path);
}

/// False when the call failed validation; its answer is then recorded.
QCoro::Task<bool> ToolCallPipeline::validate(const CallInFlight &call) {
    auto validation = _host.registry()->validateInputAsResult(call.arguments, call.call.name);
    std::optional<DispatchResult> invalid = co_await std::move(validation);
    if (!invalid) co_return true;
    // Stored directly and not through record(), so the whole dispatch result is kept. The id is
    // not entered in `_executed`, so no post hook runs for the call.
    _results->finished.push_back(FinishedToolCall{call.call, call.input(), *invalid});
    _host.report(AgentToolResultEvent{call.call.id, invalid->data});
    co_return false;
}

QCoro::Task<ToolCallPipeline::HookVerdict> ToolCallPipeline::preToolUseHooks(CallInFlight &call) {
    // An empty verdict means no hook opinion, and decide() then asks the permission engine.
    if (!_host.hasHooks(HookEvent::preToolUse)) co_return HookVerdict{};
    auto input = std::make_shared<PreToolUseInput>();
    _host.fillHookBase(*input);
    input->toolInput = call.input();
    input->toolName = call.call.name;
    input->toolUseId = call.call.id;
    auto dispatch = _host.dispatchHooks(input, HookEvent::preToolUse, call.call.name, true);
    const AggregatedHookResult result = co_await std::move(dispatch);
    // The context goes to the host at once, ahead of this call's own result, which is appended
    // only by a later flush.
    if (!result.additionalContexts.isEmpty()) {
        _host.append(metaUserMessage(systemReminder(QStringLiteral("PreToolUse:") + call.call.name +
                                                    QStringLiteral(" hook additional context: ") +
                                                    result.additionalContexts.join(QLatin1Char('\n')))));
    }
    // The flag acts on the calls taken after this one. The current call still goes on with the
    // verdict below.
    if (result.preventContinuation) {
        _stopped = true;
        _stopReason = result.stopReason;
    }
    HookVerdict verdict = verdictOf(result, call);
    if (result.updatedInput) call.rewriteInput(*result.updatedInput);
    // A hook's bare allow does not answer a tool that must ask the user itself.
    const bool allowedWithoutInput = verdict.decision && isAllow(*verdict.decision) && !result.updatedInput;
    // Without a decision the call goes to the permission engine as if no hook had spoken. An allow
    // that comes with updated input is kept.
    if (allowedWithoutInput && call.tool && call.tool->requiresUserInteraction()) verdict.decision.reset();
    co_return verdict;
}
// Translates the hooks' combined behaviour into a permission decision. No explicit behaviour still
// means a denial when a hook reported a blocking error, with the first error as the message;
// otherwise the verdict stays empty.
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
        case HookPermissionBehavior::passthrough:
            if (!result.blockingErrors.isEmpty()) {
                verdict.decision = PermissionDeny{result.blockingErrors.first(), std::nullopt};
                verdict.denied = true;
            }
            break;
    }
    return verdict;
}

QCoro::Task<PermissionOutcome> ToolCallPipeline::decide(CallInFlight &call, const HookVerdict &verdict) const {
    // Kept on the call because question() needs the same context later to explain why the user is
    // asked.
    call.context = _host.permissionContext();
    if (verdict.decision && isAllow(*verdict.decision)) {
        auto check = ruleCheckAfterHookAllow(call);
        PermissionOutcome outcome = co_await std::move(check);
        co_return outcome;
    }
    // A hook's deny or ask stands as it is and the engine is not consulted. Only an allow is
    // checked against the rules, so a hook can tighten the permissions freely but cannot override
    // a rule that objects.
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
    // There are no rules to object without a context, so the allow stands.
    if (!call.context) co_return outcomeOf(PermissionAllow{}, QStringLiteral("PreToolUse hook allow"));
    auto check = PermissionEngine(_host.registry())
                     .checkRuleBasedPermissions(*call.context, call.runArguments, call.runCall.name);
    std::optional<PermissionOutcome> objection = co_await std::move(check);
    co_return objection ? *objection
                        : outcomeOf(PermissionAllow{}, QStringLiteral("PreToolUse hook allow (no rule objection)"));
}

/// Without a permission context only the tool's own check is asked.
QCoro::Task<PermissionOutcome> ToolCallPipeline::engineDecision(const CallInFlight &call) const {
    const std::shared_ptr<ToolRegistry> registry = _host.registry();
    // The reason is left empty, so take() writes no permission line to the log for this case.
    if (!call.context) co_return outcomeOf(registry->checkPermissions(call.runArguments, call.runCall.name), QString());
    auto decide = PermissionEngine(registry).decide(*call.context, call.runArguments, call.runCall.name,
                                                    _host.cancelSignal());
    PermissionOutcome outcome = co_await std::move(decide);
    co_return outcome;
}

/// A refused call is answered at once; the PermissionDenied hooks hear of a refusal no hook made.
QCoro::Task<void> ToolCallPipeline::refuse(const CallInFlight &call, const PermissionDeny &deny, bool byHook) {
    // Answered before the hooks run, so the refusal stands whatever they say.
    record(call, denyEnvelope(deny, byHook));
    if (byHook || !_host.hasHooks(HookEvent::permissionDenied)) co_return;
    auto input = std::make_shared<PermissionDeniedInput>();
    _host.fillHookBase(*input);
    input->reason = deny.message;
    input->toolInput = call.input();
    input->toolName = call.call.name;
    input->toolUseId = call.call.id;
    auto dispatch = _host.dispatchHooks(input, HookEvent::permissionDenied, call.call.name, false);
    const AggregatedHookResult result = co_await std::move(dispatch);
    // A retry does not run the refused call. The model is told that it may try again, and has to
    // send a new call.
    if (result.retry.value_or(false)) {
        _host.append(metaUserMessage(QStringLiteral("The PermissionDenied hook indicated this command is now "
                                                    "approved. You may retry it if you would like.")));
    }
}

/// A question goes to the PermissionRequest hooks first; what they leave open goes to the host.
QCoro::Task<void> ToolCallPipeline::ask(CallInFlight &call, const PermissionOutcome &outcome) {
    // The hooks and the decision were awaited and may have taken long, so the run can have been
    // cancelled since the call arrived. Asking the user then would leave a question nobody needs.
    if (_host.cancelled()) {
        record(call, interruptedEnvelope());
        co_return;
    }
    auto hooks = permissionRequestHooks(call, outcome);
    const bool settled = co_await std::move(hooks);
    if (settled) co_return;
    ToolCallQuestion asked = question(call, outcome);
    // The host gets a copy, because the question itself may still have to be stored in `_pending`
    // below.
    auto answering = _host.answer(asked);
    const ToolCallAnswer answer = co_await std::move(answering);
    switch (answer.kind) {
        case ToolCallAnswer::Kind::pending:
            // Counted separately because flush() empties `_pending`, while the total must last
            // until run() returns. A pending call gets no result here.
            ++_asks;
            _pending.push_back(std::move(asked));
            break;
        case ToolCallAnswer::Kind::allow: execute(call); break;
        case ToolCallAnswer::Kind::refuse: record(call, answer.envelope); break;
    }
}

/// True when a PermissionRequest hook settled the question (stop, deny or allow).
QCoro::Task<bool> ToolCallPipeline::permissionRequestHooks(CallInFlight &call, const PermissionOutcome &outcome) {
    if (!_host.hasHooks(HookEvent::permissionRequest)) co_return false;
    auto input = std::make_shared<PermissionRequestInput>();
    _host.fillHookBase(*input);
    if (outcome.explanation && !outcome.explanation->suggestions.isEmpty()) {
        Json suggestions = Json::array();
        for (const PermissionUpdate &update : outcome.explanation->suggestions)
            suggestions.push_back(permissionUpdateToJson(update));
        input->permissionSuggestions = suggestions;
    }
    input->toolInput = call.input();
    input->toolName = call.call.name;
    input->toolUseId = call.call.id;
    auto dispatch = _host.dispatchHooks(input, HookEvent::permissionRequest, call.call.name, true);
    const AggregatedHookResult result = co_await std::move(dispatch);
    // A stop outweighs a denial, and a denial outweighs an allow, when the combined result carries
    // more than one. The remaining case leaves the question open for the host.
    if (result.preventContinuation) {
        record(call, hookStoppedEnvelope(QStringLiteral("PermissionRequest"), result.stopReason));
        _stopReason = result.stopReason;
        _stopped = true;
        co_return true;
    }
    if (result.permissionBehavior == HookPermissionBehavior::deny) {
        const QString message = hookDenyMessage(result, QStringLiteral("Permission denied by hook"));
        record(call, Json{{"ok", false}, {"error", "PermissionDenied"}, {"message", message}});
        co_return true;
    }
    if (result.permissionBehavior == HookPermissionBehavior::allow) {
        // The rewrite has to come before execute(), which reads the running arguments when it
        // hands the call over.
        if (result.updatedInput) call.rewriteInput(*result.updatedInput);
        execute(call);
        co_return true;
    }
    co_return false;
}

ToolCallQuestion ToolCallPipeline::question(const CallInFlight &call, const PermissionOutcome &outcome) const {
    const Json input = call.input();
    ToolCallQuestion question;
    question.call = call.call;
    question.runArguments = call.runArguments.text;
    // Expects a decision that asks. take() has already dealt with denials and allows; with one of
    // those, the second std::get would throw.
    question.ask = std::holds_alternative<PermissionAskChoice>(outcome.decision)
                       ? PermissionAsk(std::get<PermissionAskChoice>(outcome.decision))
                       : PermissionAsk(std::get<PermissionAskConfirm>(outcome.decision));
    question.reason = outcome.reason;
    question.explanation = outcome.explanation;
    // An explanation from the engine is preferred. One is built here when it is missing, for
    // example after a hook asked, and needs both a known tool and a context.
    if (!question.explanation && call.tool && call.context)
        question.explanation = explainAsk(input, *call.context, *call.tool, _host.locale());
    if (!call.tool) return question;
    question.path = call.tool->getPath(input);
    // The rule names the path if there is one. For WebFetch it names just the host of the address
    // behind "domain:", without port, path or query; an address that does not parse strictly, or
    // has no host, leaves the rule content unset.
    if (question.path && !question.path->isEmpty()) {
        question.ruleContent = *question.path;
    } else if (call.call.name == QStringLiteral("WebFetch")) {
        if (auto it = input.find("url"); it != input.end() && it->is_string()) {
            const QUrl url(it->get<QString>(), QUrl::StrictMode);
            if (url.isValid() && !url.host().isEmpty()) question.ruleContent = QStringLiteral("domain:") + url.host();
        }
    }
    return question;
}

void ToolCallPipeline::execute(const CallInFlight &call) {
    // Classified by the arguments that will run, since a rewrite by a hook can turn a harmless
    // call into a destructive one.
    const auto [safe, destructive] = _host.registry()->classify(call.runArguments, call.runCall.name);
    // Queued before the call is handed over, so the input is already there when the executor's
    // callback asks for it.
    _results->running.push_back(call.runArguments.inputOrEmpty());
    _executor.addTool(call.runCall, call.runArguments, safe, destructive);
    // Marks the call as one that reached the executor; postToolUseHooks() skips the others.
    _executed.insert(call.runCall.id);
}

/// Answers a call that does not run.
void ToolCallPipeline::record(const CallInFlight &call, const Json &envelope) {
    // Enters the answer right away, possibly ahead of earlier calls that are still running.
    // sortByCallOrder() puts it back in its place before the results are appended.
    _results->finished.push_back(FinishedToolCall{call.call, call.input(), DispatchResult(envelope)});
    _host.report(AgentToolResultEvent{call.call.id, envelope});
}

// ---- The batch ----

/// The PostToolUse and PostToolUseFailure hooks of the calls that ran.
QCoro::Task<void> ToolCallPipeline::postToolUseHooks() {
    if (!_host.hasHooks(HookEvent::postToolUse) && !_host.hasHooks(HookEvent::postToolUseFailure)) co_return;
    // Taken by reference, because a hook may replace the stored output.
    for (FinishedToolCall &finished : _results->finished) {
        if (!_executed.contains(finished.call.id)) continue;
        // Success or failure is read from the envelope and decides which of the two events is
        // sent. A host may listen to one of them only, hence the second check.
        const bool failed = !envelopeOk(finished.result.data);
        if (!_host.hasHooks(failed ? HookEvent::postToolUseFailure : HookEvent::postToolUse)) continue;
        auto running = postHooksOf(finished, failed);
        co_await std::move(running);
    }
}

HookInputPtr ToolCallPipeline::postHookInput(const FinishedToolCall &finished, bool failed) const {
    if (failed) {
        auto failure = std::make_shared<PostToolUseFailureInput>();
        _host.fillHookBase(*failure);
        failure->error = failureText(finished.result.data);
        // This is the input the call ran with, including changes by hooks or the host, and not
        // necessarily what the model wrote.
        failure->toolInput = finished.input;
        failure->toolName = finished.call.name;
        failure->toolUseId = finished.call.id;
        return failure;
    }
    auto success = std::make_shared<PostToolUseInput>();
    _host.fillHookBase(*success);
    success->toolResponse = finished.result.data;
    success->toolInput = finished.input;
    success->toolName = finished.call.name;
    success->toolUseId = finished.call.id;
    return success;
}

QCoro::Task<void> ToolCallPipeline::postHooksOf(FinishedToolCall &finished, bool failed) {
    const ToolCall &call = finished.call;
    const QString eventName = failed ? QStringLiteral("PostToolUseFailure") : QStringLiteral("PostToolUse");
    const HookEvent event = failed ? HookEvent::postToolUseFailure : HookEvent::postToolUse;
    auto dispatch = _host.dispatchHooks(postHookInput(finished, failed), event, call.name, false);
    const AggregatedHookResult result = co_await std::move(dispatch);
    // A block here cannot undo the call. It becomes a reminder to the model, such as:
    // PostToolUse:Bash hook blocking error from command: "check": tests failed. The command part
    // is left out when it is unknown.
    if (result.hasBlock()) {
        QString text = eventName + QLatin1Char(':') + call.name + QStringLiteral(" hook blocking error");
        if (!result.blockingCommands.empty() && result.blockingCommands.front())
            text += QStringLiteral(" from command: \"") + *result.blockingCommands.front() + QLatin1Char('"');
        text += QStringLiteral(": ") +
                (result.blockingErrors.isEmpty() ? eventName + QStringLiteral(" hook blocked") : result.blockingErrors.first());
        _host.append(metaUserMessage(systemReminder(text)));
    }
    if (!result.additionalContexts.isEmpty()) {
        _host.append(metaUserMessage(systemReminder(eventName + QLatin1Char(':') + call.name +
                                                    QStringLiteral(" hook additional context: ") +
                                                    result.additionalContexts.join(QLatin1Char('\n')))));
    }
    // Only tools whose name starts with "mcp__" can have their output replaced, and only by an
    // object. The model then reads the new data, but the result event the host received when the
    // tool finished carried the old data.
    if (result.updatedMCPToolOutput && result.updatedMCPToolOutput->is_object() &&
        call.name.startsWith(QStringLiteral("mcp__"))) {
        finished.result.data = *result.updatedMCPToolOutput;
    }
}

// Say the calls are A, B and C, and B is refused while A still runs: the answers may arrive as B,
// A, C and are sorted to A, B, C by their index in `_calls`. The sort is stable, so answers with
// equal positions keep their order of arrival.
void ToolCallPipeline::sortByCallOrder() {
    auto position = [&](const QString &id) {
        for (std::size_t i = 0; i < _calls.size(); ++i)
            if (_calls[i].id == id) return int(i);
        return 0;
    };
    std::stable_sort(_results->finished.begin(), _results->finished.end(),
                     [&](const FinishedToolCall &a, const FinishedToolCall &b) {
                         return position(a.call.id) < position(b.call.id);
                     });
}

QCoro::Task<void> ToolCallPipeline::appendResults() {
    // One at a time, since formatting may wait for a spill and the messages have to reach the host
    // in the sorted order.
    for (const FinishedToolCall &finished : _results->finished) {
        auto formatting = resultContent(finished);
        const QString content = co_await std::move(formatting);
        _host.appendToolResult(finished, content);
    }
}

/// The text the model reads for a call: the tool's rendering of a success (spilled when too
/// long), or the error envelope.
QCoro::Task<QString> ToolCallPipeline::resultContent(const FinishedToolCall &finished) {
    const ToolCall &call = finished.call;
    const Json &envelope = finished.result.data;
    const AiToolPtr tool = _host.registry()->lookup(call.name);
    ToolResultFormatter formatter;
    if (tool) formatter = [tool](const Json &data) -> std::optional<QString> { return tool->formatToolResult(data); };
    QString content = formatDispatchedToolResult(call.name, envelope, formatter);
    // Error envelopes and results of tools the registry does not know are passed on in full;
    // spilling needs the tool's own size limit.
    if (!tool || !envelopeOk(envelope)) co_return content;
    auto spilling = _host.spill(content, tool->maxResultSizeChars(), call);
    const std::optional<QString> replacement = co_await std::move(spilling);
    co_return replacement.value_or(content);
}

void ToolCallPipeline::appendExtraMessages() {
    // A separate pass after appendResults(), so extra messages follow all results of the flush and
    // do not land between two of them.
    for (const FinishedToolCall &finished : _results->finished) {
        const std::vector<ExtraMessage> &extras = finished.result.extraMessages;
        if (extras.empty()) continue;
        logLine(QStringLiteral("[skill-extraMessages] inject ") + QString::number(extras.size()) +
                QStringLiteral(" msgs, first=") + QString::number(extras.front().text.size()) + QStringLiteral(" chars"));
        for (const ExtraMessage &extra : extras) _host.appendExtraMessage(extra);
    }
}

}  // namespace tl
