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
std::shared_ptr<McpToolSource> &mcpToolSourceSlot() {
    static std::shared_ptr<McpToolSource> source;
    return source;
}

struct McpFollowingRegistry {
    std::weak_ptr<ToolRegistry> registry;
    QString conversationId;
};

std::vector<McpFollowingRegistry> &mcpFollowingRegistries() {
    static std::vector<McpFollowingRegistry> registries;
    return registries;
}

bool isMcpServerTool(const AiTool &tool) {
    return dynamic_cast<const McpRemoteTool *>(&tool) || dynamic_cast<const McpAuthTool *>(&tool);
}
}  // namespace

void setMcpToolSource(std::shared_ptr<McpToolSource> source) { mcpToolSourceSlot() = std::move(source); }

void registerMcpConversationTools(const std::shared_ptr<ToolRegistry> &registry, const QString &conversationId) {
    if (!registry) return;
    registerMcpConversationTools(*registry, conversationId);
    auto &following = mcpFollowingRegistries();
    following.erase(std::remove_if(following.begin(), following.end(), [](const auto &f) { return f.registry.expired(); }),
                    following.end());
    following.push_back({registry, conversationId});
}

void resyncMcpConversationTools() {
    const std::shared_ptr<McpToolSource> source = mcpToolSource();
    auto &following = mcpFollowingRegistries();
    following.erase(std::remove_if(following.begin(), following.end(), [](const auto &f) { return f.registry.expired(); }),
                    following.end());
    for (const McpFollowingRegistry &f : following) {
        const std::shared_ptr<ToolRegistry> registry = f.registry.lock();
        if (!registry) continue;
        const std::vector<std::shared_ptr<AiTool>> current =
            source ? source->remoteTools(f.conversationId) : std::vector<std::shared_ptr<AiTool>>();
        QStringList stale;
        for (const AiToolPtr &tool : registry->tools()) {
            if (!tool || !isMcpServerTool(*tool)) continue;
            const bool offered = std::any_of(current.begin(), current.end(), [&tool](const auto &t) { return t == tool; });
            if (!offered) stale << tool->name();
        }
        for (const QString &name : stale) registry->unregisterTool(name);
        for (const std::shared_ptr<AiTool> &tool : current)
            if (tool && !registry->lookup(tool->name())) registry->registerTool(tool);
    }
}

std::shared_ptr<McpToolSource> mcpToolSource() { return mcpToolSourceSlot(); }

void registerMcpConversationTools(ToolRegistry &registry, const QString &conversationId) {
    const std::shared_ptr<McpToolSource> source = mcpToolSource();
    if (!source) return;
    std::weak_ptr<McpToolSource> weak = source;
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
