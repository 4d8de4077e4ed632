#pragma once
// How a conversation gets its MCP tools: the registry composition asks the installed source
// for the connections and remote tools of the conversation and registers them with the two
// resource tools. Without a source MCP is off and nothing is registered. `McpDirectConnections`
// is the simple source used until a connection manager takes over: it connects a fixed set of
// configured servers once and keeps them.
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

#include <qcoro/qcorotask.h>

#include "services/mcp/mcp_config.h"
#include "services/mcp/mcp_output_storage.h"
#include "services/mcp/mcp_resource_tools.h"

namespace tl {

class AiTool;
class McpElicitationController;
class McpProgressReporter;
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

/// Connects the given servers (every conversation shares them) and serves their tools.
class McpDirectConnections : public McpToolSource, public McpConnectionLookup {
public:
    struct Options {
        McpServerMap servers;
        McpContentSaver contentSaver;
        McpProgressReporter *progressReporter = nullptr;
        McpElicitationController *elicitationController = nullptr;
        QStringList roots;
    };
    explicit McpDirectConnections(Options options);
    ~McpDirectConnections() override;

    /// Connects every enabled server in order; a server that fails is logged and left out.
    /// Answers the names of the servers that failed.
    QCoro::Task<QStringList> connectAll();
    QCoro::Task<void> closeAll();

    McpConnectionLookup *connections(const QString &) override { return this; }
    std::vector<std::shared_ptr<AiTool>> remoteTools(const QString &) override { return _tools; }
    QStringList liveConnectionNames() const override;
    std::shared_ptr<McpClient> tryGetClient(const QString &serverName) const override;

private:
    struct Live;
    QCoro::Task<void> _connect(QString name, McpServerConfig config);

    Options _o;
    std::vector<std::shared_ptr<Live>> _live;
    std::vector<std::shared_ptr<AiTool>> _tools;
};

}  // namespace tl
