#pragma once
// Runs the tool calls of one model answer: concurrency-safe calls side by side, any other
// call alone, results handed back strictly in call order, queued calls dropped once a
// destructive call fails, and an answer for every call even when the user stops the turn.
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "tool_registry.h"
#include "types/llm_response.h"
#include "utils/abort_signal.h"

namespace tl {

class StreamingToolExecutor {
public:
    using ResultCallback = std::function<void(const ToolCall &call, const DispatchResult &result)>;

    /// `signal` is the turn's abort signal (may be null); `onResult` is called once per call,
    /// in call order; `agentId` names the sub-agent the calls run for (none: the main agent).
    StreamingToolExecutor(AbortSignalPtr signal, ResultCallback onResult, std::shared_ptr<ToolRegistry> registry,
                          std::optional<QString> agentId = std::nullopt);
    ~StreamingToolExecutor();
    StreamingToolExecutor(const StreamingToolExecutor &) = delete;
    StreamingToolExecutor &operator=(const StreamingToolExecutor &) = delete;

    /// Takes one call with its flags from `ToolRegistry::classify`.
    void addTool(const ToolCall &call, bool concurrencySafe, bool destructive);
    /// The same for a call whose arguments were already decoded; they are dispatched as they are.
    void addTool(const ToolCall &call, DecodedToolArguments arguments, bool concurrencySafe, bool destructive);
    /// Completes once every call added so far (and any added before it completes) was answered.
    QCoro::Task<void> drain();

    struct State;

private:
    std::shared_ptr<State> _state;
};

}  // namespace tl
