#pragma once
// A small background agent loop on the conversation's model: the conversation as context, one
// prompt, a few tools of its own, until the model answers without tool calls. The session-notes
// worker and the prompt-suggestion request run on it.
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

#include "types/llm_response.h"
#include "types/message.h"
#include "utils/abort_signal.h"
#include "utils/json.h"

namespace tl {

class ToolRegistry;

/// One model call: the messages, the system prompt and the tool schemas (OpenAI function form,
/// an empty array for none) in, the reply out.
using ForkedModelCaller = std::function<QCoro::Task<LlmResponse>(MessageList messages, QString systemPrompt,
                                                                 Json tools, AbortSignalPtr signal)>;

struct ForkedModelLoopRequest {
    ForkedModelCaller call;
    QString systemPrompt;
    MessageList forkContext;
    QString prompt;
    std::shared_ptr<ToolRegistry> tools;  // none: no tools
    int maxTurns = 1;
    AbortSignalPtr signal;
    /// Each reply as it arrives, before its tool calls run (unset: not reported).
    std::function<void(const AssistantMessage &)> onReply;
};

/// Runs the loop and gives the text of the last reply. Tool failures go back to the model as
/// results; a failing model call throws.
QCoro::Task<QString> runForkedModelLoop(ForkedModelLoopRequest request);

}  // namespace tl
