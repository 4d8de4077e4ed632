#pragma once
// The connection manager as the source of every conversation's MCP tools and connections:
// all conversations share the manager's servers.
#include <QPointer>
#include <QStringList>

#include <functional>

#include "services/mcp/mcp_connection_manager.h"
#include "services/mcp/mcp_conversation_tools.h"
#include "services/mcp/mcp_resource_tools.h"

namespace tl {

class McpManagerToolSource : public McpToolSource, public McpConnectionLookup {
public:
    explicit McpManagerToolSource(McpConnectionManager *manager) : _manager(manager) {}
    McpConnectionManager *manager() const { return _manager; }
    /// The project-shared servers still waiting for the user's approval (unset: none).
    std::function<QStringList()> pendingApprovals;

    McpConnectionLookup *connections(const QString &) override { return this; }
    std::vector<std::shared_ptr<AiTool>> remoteTools(const QString &) override {
        return _manager ? _manager->tools() : std::vector<std::shared_ptr<AiTool>>();
    }
    QStringList liveConnectionNames() const override { return _manager ? _manager->connectedServerNames() : QStringList(); }
    std::shared_ptr<McpClient> tryGetClient(const QString &serverName) const override {
        return _manager ? _manager->tryGetClient(serverName) : nullptr;
    }

private:
    QPointer<McpConnectionManager> _manager;
};

}  // namespace tl
