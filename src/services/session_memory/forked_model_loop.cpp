#include "services/session_memory/forked_model_loop.h"

#include "tool_registry.h"
#include "utils/tool_result_format.h"

namespace tl {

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
        for (const ToolCall &call : response.toolCalls) {
            DispatchOptions options;
            options.abortSignal = request.signal;
            options.toolUseId = call.id;
            auto dispatching = request.tools->dispatch(call.arguments, call.name, options);
            const DispatchResult result = co_await std::move(dispatching);
            const AiToolPtr tool = request.tools->lookup(call.name);
            ToolResultFormatter formatter;
            if (tool) formatter = [tool](const Json &data) -> std::optional<QString> { return tool->formatToolResult(data); };
            auto message = std::make_shared<UserMessage>(formatDispatchedToolResult(call.name, result.data, formatter));
            message->toolCallId = call.id;
            message->toolName = call.name;
            message->isError = !result.data.value("ok", false);
            messages.push_back(std::move(message));
        }
    }
    co_return lastText;
}

}  // namespace tl
