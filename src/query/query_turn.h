#pragma once
// The state of one running turn and the helpers its steps share: reporting, the conversation,
// the permission context and the hooks. The loop (query_loop.cpp) and the tool-call pipeline
// host (turn_tool_calls.cpp) both work on it; nothing outside src/query includes this header.
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "query/ai_service.h"
#include "query/loop_state.h"
#include "query/query_loop.h"
#include "types/agent_event.h"
#include "types/llm_response.h"
#include "types/message.h"
#include "utils/abort_signal.h"
#include "utils/hooks/hook_dispatcher.h"
#include "utils/hooks/hook_result.h"
#include "utils/system_reminder.h"

namespace tl {

class ToolRegistry;

/// What an iteration decided: end the turn with a text, or go on with the next state.
struct TurnStep {
    std::optional<QString> end;
    std::optional<LoopState> next;
    static TurnStep finish(QString text) { return TurnStep{std::move(text), std::nullopt}; }
    static TurnStep proceed(LoopState state) { return TurnStep{std::nullopt, std::move(state)}; }
};

struct QueryLoop::Turn {
    AiService *service = nullptr;
    std::optional<QString> systemPrompt;
    AgentEventSink onEvent;
    std::shared_ptr<MessageList> messages;
    std::shared_ptr<TurnCancelToken> cancel;

    // Read from the service once per turn.
    std::optional<int> maxIterations;
    std::shared_ptr<ToolRegistry> registry;
    QString personaId;

    // The memory attachment is built beside the turn; only its completion is looked at.
    struct Memory {
        bool ready = false;
        bool injected = false;
        bool turnOver = false;  // nothing of the turn may be touched any more
        MemoryAttachment result;
    };
    AbortSignalPtr memorySignal = makeAbortSignal();
    std::shared_ptr<Memory> memory = std::make_shared<Memory>();
    QString instructions;
    HookProgressListener progress;

    // ---- Shared helpers ----

    bool cancelled() const { return cancel && cancel->isCancelled(); }
    AbortSignalPtr cancelSignal() const { return cancel ? cancel->signal() : nullptr; }
    void report(const AgentEvent &event) const {
        if (onEvent) onEvent(event);
    }
    void log(const QString &text) const { service->log(text); }
    const AiServiceConfig &config() const { return service->config(); }
    QString sessionId() const;
    std::optional<TlPermissionContext> permissionContext() const;
    void append(MessagePtr message) const { messages->push_back(std::move(message)); }
    /// Hands the turn's sink, cancel token and fork context to the conversation's Agent tool.
    void bindAgentTool(const std::shared_ptr<const AssistantMessage> &assistant) const;
    /// Appends the tool-result message of a call.
    void appendToolResult(const ToolCall &call, const Json &envelope, const QString &content);

    // ---- Hooks ----

    bool hooksAvailable() const;
    HookEventBundle bundle(HookEvent event) const;
    /// Fills the fields every hook input of the loop shares.
    void fillHookBase(HookInput &input) const;
    /// Runs the hooks and reports their system messages and non-blocking errors.
    QCoro::Task<AggregatedHookResult> dispatchHooks(HookInputPtr input, HookEventBundle hooks, QString matchQuery,
                                                    bool withRequestPrompt) const;

    // ---- Setup and end ----

    void startMemoryAttachment();
    static QCoro::Task<void> buildMemory(AiService *service, std::shared_ptr<Memory> memory, QStringList recent,
                                         AbortSignalPtr signal, QString query);
    void injectMemoryIfReady();
    void endTurn();

    // ---- The request ----

    std::shared_ptr<MessageList> requestView();
    void drainQueuedInput(std::shared_ptr<MessageList> &view);
    bool isDuplicateAttachment(const Attachment &attachment) const;
    void appendAttachments();

    // ---- The model call ----

    struct ToolSchemas {
        std::optional<Json> schemas;
        QSet<QString> names;
        QStringList nameList;
    };
    ToolSchemas toolSchemas() const;
    MessageList buildRequest(std::shared_ptr<MessageList> view) const;
    /// Writes the request that `buildRequest` makes to the prompt log, when it is on (only then
    /// is the request, a copy of the whole conversation, made).
    void dumpPrompt(const std::function<Json()> &buildRequest) const;
    QCoro::Task<LlmResponse> consumeStream(QCoro::AsyncGenerator<LlmStreamEvent> stream) const;
    QCoro::Task<LlmResponse> callLlm(std::shared_ptr<MessageList> view, std::optional<qint64> cap);
    struct PackedRequest;
    QCoro::Task<PackedRequest> packRequest(const ChatEndpoint &endpoint, const MessageList &request,
                                           const QString &prompt) const;
    QCoro::Task<LlmResponse> streamRequest(const MessageList &request, const QString &prompt,
                                           const ToolSchemas &tools, std::optional<qint64> cap);

    // ---- One iteration ----

    QCoro::Task<TurnStep> iterate(LoopState state);
    QCoro::Task<TurnStep> modelCallFailed(const LoopState &state, std::exception_ptr failure);
    void logResponse(const LoopState &state, const LlmResponse &response, qint64 elapsedMs);
    TurnStep interruptedAfterStream(const LlmResponse &response);
    QCoro::Task<std::optional<TurnStep>> postSamplingCheck(const LoopState &state, MessagePtr assistant,
                                                           const LlmResponse &response);
    QCoro::Task<TurnStep> runToolCalls(const LoopState &state, const LlmResponse &response);
    QCoro::Task<TurnStep> afterNoToolCalls(const LoopState &state, const LlmResponse &response);
    TurnStep lengthStop(const LoopState &state, const LlmResponse &response);
    void startMemoryExtraction() const;
};

}  // namespace tl
