#pragma once
// The engine of every sub-agent (the Agent tool in the foreground, the background and as a
// fork, agent hooks, workers of other features): a model conversation of its own with filtered
// tools. `run` builds the first history, chooses the tool schemas, then loops: one plain model
// call, then each requested tool call in order through the shared tool-call pipeline, until
// the model stops, the turn limit is reached, a hook stops it, the caller aborts or moves the
// run to the background. Every step is appended to the sub-agent's own transcript, the sidechain.
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "tasks/local_agent/agent_tool_result.h"
#include "tasks/local_agent/background_signal.h"
#include "tasks/task_registry.h"
#include "tool.h"
#include "tool_registry.h"
#include "types/agent_event.h"
#include "types/attachment.h"
#include "types/llm_response.h"
#include "types/message.h"
#include "types/permission_decision.h"
#include "utils/abort_signal.h"
#include "utils/effort.h"
#include "utils/errors.h"
#include "utils/hooks/hook_dispatcher.h"
#include "utils/hooks/hook_registry.h"
#include "services/state/session_scope.h"  // SubagentAskHandler
#include "utils/permissions/tl_permission_context.h"

namespace tl {

class MessagePacker;
class OpenAiClient;
class SessionCostAccumulator;
class VaravavavChatClient;

/// The run was aborted through its abort test.
class SubagentAbortedException : public TlError {
public:
    SubagentAbortedException() : TlError(QStringLiteral("Subagent aborted")) {}
};

/// The run was moved to the background while a model call was in flight.
class SubagentDetachedException : public TlError {
public:
    SubagentDetachedException() : TlError(QStringLiteral("Subagent detached to the background")) {}
};

/// The auto-mode classifier's review of a finished sub-agent's transcript.
struct HandoffReview {
    bool shouldBlock = false;
    QString reason;
    bool unavailable = false;
};
using HandoffClassifier = std::function<QCoro::Task<HandoffReview>(MessageList history, AbortSignalPtr signal)>;

/// The named arguments of `LocalAgentRunner::run`.
struct LocalAgentRunOptions {
    /// Completes when the caller moves the run to the background; races each model call.
    OneShotSignalPtr backgroundSignal;
    std::optional<EffortValue> effort;
    /// The exact tool schemas to offer (a fork's parent's); each remaining one is always allowed.
    std::optional<std::vector<Json>> exactToolSchemas;
    QStringList extraAlwaysAllowTools;
    /// Tools added to the registry for this run only.
    std::vector<AiToolPtr> extraTools;
    std::optional<MessageList> forkContextMessages;
    std::optional<MessageList> forkedPromptMessages;
    /// Polled before every model call and every tool call; true aborts the run.
    std::function<bool()> isAborted;
    std::optional<int> maxTurns;
    std::optional<QString> model;
    std::function<QStringList()> onDrainPendingMessages;
    std::function<void(const QString &)> onMessageAppend;
    std::function<void(const AgentProgress &)> onProgressUpdate;
    MessageList preloadedSkillMessages;
    /// The history of a resumed sub-agent, already ending with the new prompt.
    std::optional<MessageList> resumedHistory;
    AbortSignalPtr signal;
};

class LocalAgentRunner : public std::enable_shared_from_this<LocalAgentRunner> {
public:
    std::shared_ptr<OpenAiClient> openAiClient;
    std::shared_ptr<VaravavavChatClient> varavavavClient;  // used when there is no OpenAI-compatible client
    std::shared_ptr<MessagePacker> packer;
    std::shared_ptr<ToolRegistry> toolRegistry;
    TaskRegistryPtr taskRegistry;
    QString userId;
    QString projectId;
    QString sessionId;  // the parent conversation's
    std::shared_ptr<SessionCostAccumulator> costAccumulator;
    AgentEventSink onEvent;
    std::function<TlPermissionContext()> permissionContextProvider;
    std::function<SubagentAskHandler()> askHandlerProvider;
    HookDispatcherPtr hookDispatcher;
    std::function<HookEventBundle(HookEvent, const QString &)> hookBundleFor;
    std::function<HookConfigList(HookEvent, const QString &)> sessionHooksFor;
    /// Asked when the model stops calling tools; a text sends the model back.
    std::function<std::optional<QString>(const MessageList &)> stopGate;
    bool isForkChild = false;
    bool partialResultOnError = false;
    bool shouldAvoidPermissionPrompts = false;
    std::function<std::vector<TaskReminderTask>()> taskListProvider;
    std::function<MessageList(const QSet<QString> &)> skillListingProvider;
    /// The auto-mode hand-off review (none: no review).
    HandoffClassifier handoffClassifier;
    /// Writes an over-long tool result to a file and returns the text that replaces it (none:
    /// kept as it is). Unset: results are never spilled.
    std::function<QCoro::Task<std::optional<QString>>(QString text, qint64 limit, QString toolUseId, QString toolName)> resultSpiller;
    /// The current work environment for each call (none: no attachment).
    std::function<std::optional<Attachment>()> workEnvironmentBuilder;

    /// Runs the sub-agent. Throws SubagentAbortedException, SubagentDetachedException, the
    /// setup's errors and, unless a partial result is allowed, the loop's errors.
    QCoro::Task<AgentToolResult> run(QString agentId, QStringList toolNames, QString prompt, QString systemPrompt,
                                     LocalAgentRunOptions options = {});

    // ---- Pieces of a run (public for tests) ----

    static Json parseArgsSafe(const QString &arguments);
    /// Appends the message's transcript line to the file; never fails.
    static void persistEntry(const QString &file, const Message &message);
    /// The schemas whose tools are visible to a headless session of the registry, in order.
    static std::vector<Json> stripHeadlessInactiveSchemas(const ToolRegistry &registry, const std::vector<Json> &schemas);
    static std::optional<QString> openAiSchemaName(const Json &schema);
    /// The messages without every assistant message one of whose tool calls has no result.
    static MessageList filterIncompleteToolCalls(const MessageList &messages);

    struct Run;

private:
    static QString _wirePermissionMode(PermissionMode mode);

    QCoro::Task<LlmResponse> _callOnce(std::shared_ptr<Run> run);
    QCoro::Task<LlmResponse> _callOnceRace(std::shared_ptr<Run> run);
    QCoro::Task<std::optional<QString>> _classifyHandoff(MessageList history, AbortSignalPtr signal);
    QCoro::Task<AgentToolResult> loop(std::shared_ptr<Run> run);
    /// Runs the tool calls of one answer through the shared pipeline; true when a hook stopped the run.
    QCoro::Task<bool> runToolCalls(std::shared_ptr<Run> run, const std::vector<ToolCall> &calls);
    /// The sub-agent's side of the pipeline (subagent_tool_call.cpp).
    class CallHost;
    /// Appends a call's result message to the run and reports it.
    void appendToolResult(Run &run, const ToolCall &call, const QString &text) const;
    QCoro::Task<AggregatedHookResult> dispatchHooks(std::shared_ptr<Run> run, HookInputPtr input, HookEvent event,
                                                    QString matchQuery);
    bool hooksWired() const { return hookDispatcher && hookBundleFor; }
    /// Whether the event has hooks to run: the conversation's, or the sub-agent's own.
    bool hasHooksFor(HookEvent event, const QString &agentId) const;
    void fillHookBase(const Run &run, HookInput &input) const;
    TlPermissionContext permissionContext() const;
    void sendEvent(const AgentEvent &event) const {
        if (onEvent) onEvent(event);
    }
};

using LocalAgentRunnerPtr = std::shared_ptr<LocalAgentRunner>;

}  // namespace tl
