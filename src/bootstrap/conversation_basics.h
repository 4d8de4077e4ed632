#pragma once
// What every part of a conversation's composition knows of the conversation: who, which
// project, its scope, its model and what the platform allows; and how a part adds its tools.
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "services/api/chat_endpoint.h"
#include "utils/permissions/capability_context.h"

namespace tl {

class AiTool;
class McpManagerToolSource;
class ToolRegistry;
struct SessionScope;

struct ConversationBasics {
    QString conversationId;
    /// The user id read once at composition ("" when signed out).
    QString userId;
    QString projectId;
    /// The project's root folder on this device (may be empty).
    QString projectRoot;
    std::shared_ptr<SessionScope> scope;
    CapabilityContext capability = CapabilityContext::forCurrent(CapabilityBuildFlags::fromEnv());
    /// The conversation's current endpoint (none while it loads or when it failed).
    std::function<ChatEndpointPtr()> currentEndpoint;
    /// The current user id at each call ("" when signed out).
    std::function<QString()> currentUserId;
    /// The signed-in user's MCP servers at each call (unset or none: MCP is off).
    std::function<std::shared_ptr<McpManagerToolSource>()> mcpTools;

    /// The user signed in now: `currentUserId` when set, else the one read at composition.
    QString currentUser() const { return currentUserId ? currentUserId() : userId; }
};

/// Registers the tool unless it is switched off for `capability` or its name is taken: the
/// first registration of a name stays.
void safeRegister(ToolRegistry &registry, std::shared_ptr<AiTool> tool,
                  const std::optional<CapabilityContext> &capability = std::nullopt);

}  // namespace tl
