// One tool call of a sub-agent, from its arrival to its result message: count it, work out the
// effective permission context, PreToolUse hooks, the permission decision with its hooks, a
// confirm ask forwarded to the parent conversation (or refused with a fixed text), the tool,
// PostToolUse hooks, formatting and spilling. A sub-agent has no user of its own, so every path
// ends in a result the model can read.
#include "services/agents/local_agent_runner.h"
#include "services/agents/local_agent_run.h"
#include "tools/received_tool_call.h"

#include "utils/hooks/hook_input.h"
#include "utils/messages.h"
#include "utils/permissions/permission_engine.h"
#include "utils/permissions/permission_update_wire.h"
#include "utils/tool_result_format.h"
#include "utils/json_parse.h"

namespace tl {

namespace {

QString subagentReminder(const QString &text) {
    return QStringLiteral("<system-reminder>\n") + text + QStringLiteral("\n</system-reminder>");
}

Json engineDenyEnvelope(const PermissionDeny &deny) {
    Json envelope{{"ok", false}, {"error", "PermissionDenied"}, {"message", deny.message}};
    if (deny.suggestion) envelope["suggestion"] = *deny.suggestion;
    return envelope;
}

Json permissionRequiredEnvelope(const QString &message) {
    return Json{{"ok", false}, {"error", "PermissionRequired"}, {"message", message}};
}

QString dispatchFailureText(const Json &envelope) {
    auto textOf = [](const Json &value) { return value.is_string() ? value.get<QString>() : QString::fromStdString(value.dump()); };
    if (auto it = envelope.find("message"); it != envelope.end() && !it->is_null()) return textOf(*it);
    if (auto it = envelope.find("error"); it != envelope.end() && !it->is_null()) return textOf(*it);
    return QStringLiteral("Tool execution failed");
}

const char *const kForkGuard = "Fork is not available inside a forked worker. Complete your task directly using your tools.";

}  // namespace

QCoro::Task<void> LocalAgentRunner::runToolCall(std::shared_ptr<Run> r, ToolCall call) {
    const LocalAgentRunOptions &o = r->options;
    if (o.isAborted && o.isAborted()) throw SubagentAbortedException();

    // Decoded as the main agent decodes a call: the host's approval keys are taken out.
    const ReceivedToolCall received = receiveToolCall(*toolRegistry, call.name, call.arguments);
    const AiToolPtr tool = received.tool;
    const Json input = received.arguments.inputOrEmpty();
    r->tracker.recordToolCall(call.name, input);
    sendEvent(AgentSubagentToolCallEvent{});

    // Only the tools the sub-agent was offered may run; its registry holds the parent's too. A
    // forked worker's Agent call gets the fork guard's own answer below.
    const QStringList offered = r->offeredToolNames();
    const bool forkGuarded = isForkChild && call.name == QStringLiteral("Agent");
    std::optional<Json> refusal;
    if (!forkGuarded && (!tool || !offered.contains(tool->name()))) refusal = unknownToolEnvelope(call.name, offered);
    else if (!received.hostKeys.isEmpty()) refusal = hostKeysRefusal(received.hostKeys);
    if (refusal) {
        appendToolResult(*r, call, formatDispatchedToolResult(call.name, *refusal));
        co_return;
    }

    TlPermissionContext context = permissionContext();
    context.shouldAvoidPermissionPrompts = shouldAvoidPermissionPrompts;
    context.alwaysAllowTools.unite(r->alwaysAllow);
    const QString modeName = _wirePermissionMode(context.mode);

    DecodedToolArguments arguments = received.arguments;
    bool inputUpdated = false;
    bool hookApproved = false;
    std::optional<QString> denial;

    if (hasHooksFor(HookEvent::preToolUse, r->agentId)) {
        auto hookInput = std::make_shared<PreToolUseInput>();
        fillHookBase(*r, *hookInput);
        hookInput->toolName = call.name;
        hookInput->toolInput = input;
        hookInput->toolUseId = call.id;
        hookInput->permissionMode = modeName;
        auto dispatching = dispatchHooks(r, hookInput, HookEvent::preToolUse, call.name);
        const AggregatedHookResult result = co_await std::move(dispatching);
        if (!result.additionalContexts.isEmpty()) {
            r->append(metaUserMessage(subagentReminder(QStringLiteral("PreToolUse:") + call.name + QStringLiteral(" hook additional context: ") +
                                                       result.additionalContexts.join(u'\n'))));
        }
        if (result.preventContinuation || result.permissionBehavior == HookPermissionBehavior::deny || !result.blockingErrors.isEmpty()) {
            if (result.permissionDecisionReason) {
                denial = *result.permissionDecisionReason;
            } else if (!result.blockingErrors.isEmpty()) {
                denial = result.blockingErrors.first();
            } else if (result.preventContinuation) {
                denial = QStringLiteral("Execution stopped by PreToolUse hook");
                if (result.stopReason) *denial += QStringLiteral(": ") + *result.stopReason;
            } else {
                denial = QStringLiteral("PreToolUse hook denied tool");
            }
        } else if (result.permissionBehavior == HookPermissionBehavior::allow) {
            hookApproved = true;
        }
        if (result.updatedInput) {
            arguments = toolArgumentsFromValue(*result.updatedInput);
            inputUpdated = true;
        }
    }
    // A bare hook approval does not answer a tool that must ask its user itself.
    if (hookApproved && tool && tool->requiresUserInteraction() && !inputUpdated) hookApproved = false;

    Json envelope;
    bool dispatch = false;
    std::optional<PermissionOutcome> undecidedAsk;
    const PermissionEngine engine(toolRegistry);

    if (denial) {
        envelope = Json{{"ok", false}, {"error", "HookDenied"}, {"message", *denial}};
    } else if (hookApproved) {
        auto checking = engine.checkRuleBasedPermissions(context, arguments, call.name);
        const std::optional<PermissionOutcome> objection = co_await std::move(checking);
        if (objection && isDeny(objection->decision)) {
            envelope = engineDenyEnvelope(std::get<PermissionDeny>(objection->decision));
        } else if (objection && isAsk(objection->decision)) {
            envelope = permissionRequiredEnvelope(QStringLiteral(
                "A rule requires approval for this action. A subagent cannot prompt for approval — retry from the main "
                "conversation, or skip it."));
        } else {
            dispatch = true;
        }
    } else if (isForkChild && call.name == QStringLiteral("Agent")) {
        envelope = Json{{"ok", false}, {"error", kForkGuard}};
    } else {
        auto deciding = engine.decide(context, arguments, call.name, o.signal);
        const PermissionOutcome outcome = co_await std::move(deciding);
        if (const auto *deny = std::get_if<PermissionDeny>(&outcome.decision)) {
            envelope = engineDenyEnvelope(*deny);
            if (hasHooksFor(HookEvent::permissionDenied, r->agentId)) {
                auto hookInput = std::make_shared<PermissionDeniedInput>();
                fillHookBase(*r, *hookInput);
                hookInput->toolName = call.name;
                hookInput->toolInput = input;
                hookInput->toolUseId = call.id;
                hookInput->reason = deny->message;
                auto dispatching = dispatchHooks(r, hookInput, HookEvent::permissionDenied, call.name);
                const AggregatedHookResult result = co_await std::move(dispatching);
                if (result.retry.value_or(false)) {
                    r->append(metaUserMessage(QStringLiteral(
                        "The PermissionDenied hook indicated this command is now approved. You may retry it if you would like.")));
                }
            }
        } else if (isAsk(outcome.decision)) {
            bool settled = false;
            if (hasHooksFor(HookEvent::permissionRequest, r->agentId)) {
                auto hookInput = std::make_shared<PermissionRequestInput>();
                fillHookBase(*r, *hookInput);
                hookInput->toolName = call.name;
                hookInput->toolInput = input;
                hookInput->toolUseId = call.id;
                hookInput->permissionMode = modeName;
                if (outcome.explanation) {
                    Json suggestions = Json::array();
                    for (const PermissionUpdate &update : outcome.explanation->suggestions) suggestions.push_back(permissionUpdateToJson(update));
                    hookInput->permissionSuggestions = suggestions;
                }
                auto dispatching = dispatchHooks(r, hookInput, HookEvent::permissionRequest, call.name);
                const AggregatedHookResult result = co_await std::move(dispatching);
                if (result.preventContinuation || result.permissionBehavior == HookPermissionBehavior::deny) {
                    const QString message = result.permissionDecisionReason
                                                ? *result.permissionDecisionReason
                                                : result.stopReason.value_or(QStringLiteral("Permission denied by hook"));
                    envelope = Json{{"ok", false}, {"error", "PermissionDenied"}, {"message", message}};
                    settled = true;
                } else if (result.permissionBehavior == HookPermissionBehavior::allow) {
                    if (result.updatedInput) arguments = toolArgumentsFromValue(*result.updatedInput);
                    dispatch = true;
                    settled = true;
                }
            }
            if (!settled) undecidedAsk = outcome;
        } else {
            dispatch = true;
        }
    }

    if (undecidedAsk) {
        const PermissionOutcome &outcome = *undecidedAsk;
        SubagentAskHandler handler = askHandlerProvider ? askHandlerProvider() : SubagentAskHandler();
        const auto *confirm = std::get_if<PermissionAskConfirm>(&outcome.decision);
        if (handler && confirm) {
            std::optional<PermissionExplanation> explanation = outcome.explanation;
            std::optional<QString> path;
            const std::optional<Json> &asked = received.arguments.input;
            try {
                if (tool && asked) path = tool->getPath(*asked);
            } catch (...) {
                path.reset();
            }
            if (!explanation && tool && asked) {
                try {
                    explanation = explainAsk(*asked, context, *tool);
                } catch (...) {
                    explanation.reset();
                }
            }
            auto asking = handler(call.name, arguments.text, *confirm, explanation, path);
            const bool allowed = co_await std::move(asking);
            if (allowed) {
                dispatch = true;
            } else {
                envelope = Json{{"ok", false}, {"error", "PermissionDenied"}, {"message", "The user denied this action."}};
            }
        } else {
            const QString askText = confirm ? confirm->title + QStringLiteral(" — ") + confirm->message : outcome.reason;
            envelope = permissionRequiredEnvelope(askText + QStringLiteral(
                                                                ". A subagent cannot prompt for approval — retry this operation from the main "
                                                                "conversation where the user can approve it, or skip it."));
        }
    }

    if (dispatch) {
        DispatchOptions options;
        options.agentId = r->agentId;
        options.abortSignal = o.signal;
        options.toolUseId = call.id;
        auto dispatching = toolRegistry->dispatch(arguments, call.name, options);
        const DispatchResult dispatched = co_await std::move(dispatching);
        envelope = dispatched.data;

        const bool failed = !envelopeOk(envelope);
        const HookEvent event = failed ? HookEvent::postToolUseFailure : HookEvent::postToolUse;
        if (hasHooksFor(event, r->agentId)) {
            HookInputPtr hookInput;
            if (failed) {
                auto failure = std::make_shared<PostToolUseFailureInput>();
                fillHookBase(*r, *failure);
                failure->toolName = call.name;
                failure->toolInput = input;
                failure->toolUseId = call.id;
                failure->error = dispatchFailureText(envelope);
                failure->permissionMode = modeName;
                hookInput = failure;
            } else {
                auto success = std::make_shared<PostToolUseInput>();
                fillHookBase(*r, *success);
                success->toolName = call.name;
                success->toolInput = input;
                success->toolResponse = envelope;
                success->toolUseId = call.id;
                success->permissionMode = modeName;
                hookInput = success;
            }
            const QString name = failed ? QStringLiteral("PostToolUseFailure") : QStringLiteral("PostToolUse");
            auto dispatchingHooks = dispatchHooks(r, hookInput, event, call.name);
            const AggregatedHookResult result = co_await std::move(dispatchingHooks);
            if (result.hasBlock()) {
                const QString reason = result.blockingErrors.isEmpty() ? name + QStringLiteral(" hook blocked") : result.blockingErrors.first();
                r->append(metaUserMessage(subagentReminder(name + u':' + call.name + QStringLiteral(" hook blocking error: ") + reason)));
            }
            if (!result.additionalContexts.isEmpty()) {
                r->append(metaUserMessage(subagentReminder(name + u':' + call.name + QStringLiteral(" hook additional context: ") +
                                                           result.additionalContexts.join(u'\n'))));
            }
            if (!failed && result.updatedMCPToolOutput && result.updatedMCPToolOutput->is_object() &&
                call.name.startsWith(QStringLiteral("mcp__")))
                envelope = *result.updatedMCPToolOutput;
        }
    }

    ToolResultFormatter formatter;
    if (tool) formatter = [tool](const Json &data) -> std::optional<QString> { return tool->formatToolResult(data); };
    QString text = formatDispatchedToolResult(call.name, envelope, formatter);
    if (envelopeOk(envelope) && resultSpiller) {
        const qint64 limit = tool ? tool->maxResultSizeChars() : 50000;
        auto spilling = resultSpiller(text, limit, call.id, call.name);
        const std::optional<QString> replacement = co_await std::move(spilling);
        if (replacement) text = *replacement;
    }
    appendToolResult(*r, call, text);
}

void LocalAgentRunner::appendToolResult(Run &r, const ToolCall &call, const QString &text) const {
    auto resultMessage = std::make_shared<UserMessage>(text);
    resultMessage->toolCallId = call.id;
    resultMessage->toolName = call.name;
    r.appendAndPersist(resultMessage);
    sendEvent(AgentSubagentToolResultEvent{});
}

}  // namespace tl
