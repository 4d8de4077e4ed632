#pragma once
// The conversation's background uses of its own model: the session-notes worker and the
// prompt-suggestion request, both small forked loops on the conversation's chat endpoint with
// their cost charged to the conversation.
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

#include "bootstrap/conversation_basics.h"
#include "services/api/chat_endpoint.h"
#include "services/compact/compactor.h"
#include "services/session_memory/forked_model_loop.h"
#include "utils/permissions/tl_permission_context.h"

namespace tl {

struct AiServiceConfig;
class ProjectPathStore;
class PromptSuggestionStore;
class SessionCostAccumulator;
class SessionMemory;
struct SessionScope;
struct UserSettings;

/// What the background uses of the model read of a conversation.
struct BackgroundModelInputs : ConversationBasics {
    /// Each project's folders on this device (none: no project has one).
    const ProjectPathStore *projectPaths = nullptr;
    /// The signed-in user's session notes (none: the conversation keeps no notes).
    std::shared_ptr<SessionMemory> sessionMemory;
    /// The settings document (unset: settings not loaded, so no suggestions).
    std::function<std::shared_ptr<const UserSettings>()> settingsReader;
    /// Where the suggestion of what the user asks next goes (none: none is made).
    QPointer<PromptSuggestionStore> promptSuggestions;
    /// The permission context of one decision, from the conversation's live state.
    std::function<TlPermissionContext()> permissionContext;
};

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
void composeBackgroundModelUses(const BackgroundModelInputs &in, AiServiceConfig &config);

}  // namespace tl
