#pragma once
// How a conversation gets its MCP tools: the registry composition asks the installed source
// for the connections and remote tools of the conversation and registers them with the two
// resource tools. Without a source MCP is off and nothing is registered. The connection
// manager is the source the application installs.
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

#include <qcoro/qcorotask.h>

#include "services/mcp/mcp_resource_tools.h"

namespace tl {

class AiTool;
class ToolRegistry;

class McpToolSource {
public:
    virtual ~McpToolSource() = default;
    /// The live connections the conversation's resource tools reach (may be null).
    virtual McpConnectionLookup *connections(const QString &conversationId) = 0;
    /// The remote tools of the conversation's connected servers.
    virtual std::vector<std::shared_ptr<AiTool>> remoteTools(const QString &conversationId) = 0;
};

/// Installs (or, with null, removes) the process-wide source.
void setMcpToolSource(std::shared_ptr<McpToolSource> source);
std::shared_ptr<McpToolSource> mcpToolSource();

/// Registers the conversation's MCP tools when a source is installed: the two resource tools,
/// then every remote tool whose name is free.
void registerMcpConversationTools(ToolRegistry &registry, const QString &conversationId);
/// The same, and the registry follows later changes of the source's tools (see below).
void registerMcpConversationTools(const std::shared_ptr<ToolRegistry> &registry, const QString &conversationId);
/// Brings every following registry in line with the source's current tools: server tools no
/// longer offered leave, new ones join (when their name is free).
void resyncMcpConversationTools();

}  // namespace tl
