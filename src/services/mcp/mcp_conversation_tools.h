#pragma once
// How a conversation gets its MCP tools: the registry composition asks the signed-in user's
// source for the connections and remote tools of the conversation and registers them with the
// two resource tools. Without a source MCP is off and nothing is registered. The user's
// connection manager is the source.
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

#include <qcoro/qcorotask.h>

#include "services/mcp/mcp_resource_tools.h"

namespace tl {

class AiTool;
class ToolRegistry;

class McpToolSource : public std::enable_shared_from_this<McpToolSource> {
public:
    virtual ~McpToolSource() = default;
    /// The live connections the conversation's resource tools reach (may be null).
    virtual McpConnectionLookup *connections(const QString &conversationId) = 0;
    /// The remote tools of the conversation's connected servers.
    virtual std::vector<std::shared_ptr<AiTool>> remoteTools(const QString &conversationId) = 0;

    /// Registers the conversation's MCP tools (`registerMcpConversationTools`); the registry then
    /// follows later changes of the tools (`resync`).
    void follow(const std::shared_ptr<ToolRegistry> &registry, const QString &conversationId);
    /// Brings every following registry in line with the current tools: server tools no longer
    /// offered leave, new ones join (when their name is free).
    void resync();
    /// MCP stopped: the server tools leave every following registry, which follows no longer.
    void withdraw();

private:
    struct Following {
        std::weak_ptr<ToolRegistry> registry;
        QString conversationId;
    };
    void syncFollowing(bool offered);
    std::vector<Following> _following;
};

/// Registers the conversation's MCP tools of `source`: the two resource tools, then every
/// remote tool whose name is free.
void registerMcpConversationTools(ToolRegistry &registry, const std::shared_ptr<McpToolSource> &source, const QString &conversationId);

}  // namespace tl
