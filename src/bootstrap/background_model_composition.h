#pragma once
// The conversation's background uses of its own model: the session-notes worker and the
// prompt-suggestion request, both small forked loops on the conversation's chat endpoint with
// their cost charged to the conversation.
#include <QString>

#include <functional>
#include <memory>

#include "services/api/chat_endpoint.h"
#include "services/compact/compactor.h"
#include "services/session_memory/forked_model_loop.h"

namespace tl {

struct AiServiceConfig;
struct ConversationInputs;
class SessionCostAccumulator;
struct SessionScope;

/// The compaction summariser: the packed messages to the conversation's chat model, no system
/// prompt and no tools, its cost charged to the conversation.
CompactSummariser conversationCompactSummariser(std::function<ChatEndpointPtr()> endpointOf,
                                               std::shared_ptr<SessionScope> scope, QString conversationId);

/// Model calls on the endpoint `endpointOf` gives at call time (chat completions or the
/// Messages API, whichever the chat sub-model speaks).
ForkedModelCaller forkedModelCaller(std::function<ChatEndpointPtr()> endpointOf, std::shared_ptr<SessionScope> scope,
                                    QString conversationId);
/// The same with the calls charged to `cost` (none: not counted).
ForkedModelCaller forkedModelCaller(std::function<ChatEndpointPtr()> endpointOf, std::shared_ptr<SessionCostAccumulator> cost,
                                    QString conversationId);

/// Registers the conversation's session-notes worker (Read and an Edit gated to the notes file,
/// at most 50 turns) and sets the prompt-suggestion trigger of `config`.
void composeBackgroundModelUses(const ConversationInputs &in, AiServiceConfig &config);

}  // namespace tl
