/*
 * Keeps the MCP tools in each followed conversation's registry in step with what the source
 * offers. Following a registry fills it at once; a later resync removes server tools that are no
 * longer offered and adds the new ones, while withdraw removes them all and forgets the
 * registries. Registries are held weakly, so following one doesn't keep it alive. A tool is
 * registered only while its name is free.
 */
#include "services/mcp/mcp_conversation_tools.h"

#include <QUrl>

#include "services/mcp/elicitation_controller.h"
#include "services/mcp/mcp_auth_tool.h"
#include "services/mcp/mcp_client.h"
#include "services/mcp/mcp_remote_tool.h"
#include "services/mcp/progress_reporter.h"
#include "services/mcp/transport/mcp_http_transport.h"
#include "services/mcp/transport/mcp_stdio_transport.h"
#include "services/mcp/transport/mcp_web_socket_transport.h"
#include "tool_registry.h"
#include "utils/log.h"

namespace tl {

namespace {
// Only tools of these two types can be removed by a sync; anything else in the registry stays.
bool isMcpServerTool(const AiTool &tool) {
    return dynamic_cast<const McpRemoteTool *>(&tool) || dynamic_cast<const McpAuthTool *>(&tool);
}
}  // namespace

// The source must already be owned by a shared_ptr, since shared_from_this() throws otherwise.
void McpToolSource::follow(const std::shared_ptr<ToolRegistry> &registry, const QString &conversationId) {
    if (!registry) return;
    registerMcpConversationTools(*registry, shared_from_this(), conversationId);
    std::erase_if(_following, [](const Following &f) { return f.registry.expired(); });
    _following.push_back({registry, conversationId});
}

void McpToolSource::resync() { syncFollowing(true); }

void McpToolSource::withdraw() {
    // Has to run before the clear, because it walks that list.
    syncFollowing(false);
    _following.clear();
}

void McpToolSource::syncFollowing(bool offered) {
    std::erase_if(_following, [](const Following &f) { return f.registry.expired(); });
    for (const Following &f : _following) {
        const std::shared_ptr<ToolRegistry> registry = f.registry.lock();
        if (!registry) continue;
        const std::vector<std::shared_ptr<AiTool>> current = offered ? remoteTools(f.conversationId) : std::vector<std::shared_ptr<AiTool>>();
        // Names are gathered first so that the registry isn't changed while its tools are being
        // walked.
        QStringList stale;
        for (const AiToolPtr &tool : registry->tools()) {
            if (!tool || !isMcpServerTool(*tool)) continue;
            // Compares objects, not names: if the registry holds A as "x" and the source now
            // offers B as "x", A is stale, and removing it first frees the name for B.
            const bool stillOffered = std::any_of(current.begin(), current.end(), [&tool](const auto &t) { return t == tool; });
            if (!stillOffered) stale << tool->name();
        }
        for (const QString &name : stale) registry->unregisterTool(name);
        for (const std::shared_ptr<AiTool> &tool : current)
            if (tool && !registry->lookup(tool->name())) registry->registerTool(tool);
    }
}

void registerMcpConversationTools(ToolRegistry &registry, const std::shared_ptr<McpToolSource> &source, const QString &conversationId) {
    if (!source) return;
    std::weak_ptr<McpToolSource> weak = source;
    // The weak capture keeps registered tools from extending the source's life; once it is gone,
    // they get a null lookup.
    McpConnectionLookupGetter getter = [weak, conversationId]() -> McpConnectionLookup * {
        const auto s = weak.lock();
        return s ? s->connections(conversationId) : nullptr;
    };
    for (std::shared_ptr<AiTool> tool : std::vector<std::shared_ptr<AiTool>>{std::make_shared<ListMcpResourcesTool>(getter),
                                                                             std::make_shared<ReadMcpResourceTool>(getter)})
        if (!registry.lookup(tool->name())) registry.registerTool(std::move(tool));
    for (const std::shared_ptr<AiTool> &tool : source->remoteTools(conversationId))
        if (tool && !registry.lookup(tool->name())) registry.registerTool(tool);
}

}  // namespace tl
