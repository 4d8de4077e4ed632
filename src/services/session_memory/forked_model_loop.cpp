#include "services/session_memory/forked_model_loop.h"

#include "services/tool_calls/tool_call_pipeline.h"
#include "tool_registry.h"

namespace tl {

namespace {

/// The loop's side of the tool-call pipeline: its own few tools, no hooks, nobody to ask (a
/// question is refused), results appended to the loop's own messages.
class BackgroundToolCallHost : public ToolCallHost {
public:
    BackgroundToolCallHost(std::shared_ptr<ToolRegistry> tools, AbortSignalPtr signal, MessageList &messages)
        : _tools(std::move(tools)), _signal(std::move(signal)), _messages(messages) {}

    std::shared_ptr<ToolRegistry> registry() const override { return _tools; }
    // The loop's tools carry their own limits (a write gate, a guard); only their own checks apply.
    std::optional<TlPermissionContext> permissionContext() const override { return std::nullopt; }
    AbortSignalPtr cancelSignal() const override { return _signal; }
    bool oneCallAtATime() const override { return true; }

    QCoro::Task<ToolCallAnswer> answer(ToolCallQuestion question) override {
        const auto *confirm = std::get_if<PermissionAskConfirm>(&question.ask);
        const QString asked = confirm ? confirm->title + QStringLiteral(" — ") + confirm->message : question.reason;
        co_return ToolCallAnswer::refuse(
            Json{{"ok", false},
                 {"error", "PermissionRequired"},
                 {"message", asked + QStringLiteral(". A background task cannot prompt for approval; skip it.")}});
    }

    void append(MessagePtr message) override { _messages.push_back(std::move(message)); }
    void appendToolResult(const FinishedToolCall &finished, const QString &content) override {
        auto message = std::make_shared<UserMessage>(content);
        message->toolCallId = finished.call.id;
        message->toolName = finished.call.name;
        message->isError = !finished.result.data.value("ok", false);
        _messages.push_back(std::move(message));
    }

private:
    std::shared_ptr<ToolRegistry> _tools;
    AbortSignalPtr _signal;
    MessageList &_messages;
};

}  // namespace

QCoro::Task<QString> runForkedModelLoop(ForkedModelLoopRequest request) {
    if (!request.call) throw StateError(QStringLiteral("No chat client for the conversation model"));
    MessageList messages = request.forkContext;
    messages.push_back(std::make_shared<UserMessage>(request.prompt));
    Json schemas = Json::array();
    if (request.tools)
        for (const AiToolPtr &tool : request.tools->tools()) schemas.push_back(tool->toOpenAiSchema());

    QString lastText;
    for (int turn = 0; turn < request.maxTurns; ++turn) {
        if (request.signal && request.signal->aborted()) break;
        auto calling = request.call(messages, request.systemPrompt, schemas, request.signal);
        const LlmResponse response = co_await std::move(calling);
        lastText = response.content;
        auto reply = std::make_shared<AssistantMessage>(buildAssistantMessage(response));
        if (request.onReply) request.onReply(*reply);
        messages.push_back(std::move(reply));
        if (response.toolCalls.empty() || !request.tools) break;
        BackgroundToolCallHost host(request.tools, request.signal, messages);
        ToolCallPipeline pipeline(host, response.toolCalls);
        auto running = pipeline.run();
        co_await std::move(running);
    }
    co_return lastText;
}

}  // namespace tl
