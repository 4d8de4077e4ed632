#pragma once
// Two agent tools that reach the resources of the connected MCP servers: one lists what the
// servers advertise, one reads a resource by URI into normal-form blocks with a plain summary.
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include "tool.h"

namespace tl {

class McpClient;

/// What the resource tools need of the connections of a conversation: the live connections in
/// their order and the client of one by name.
class McpConnectionLookup {
public:
    virtual ~McpConnectionLookup() = default;
    virtual QStringList liveConnectionNames() const = 0;
    /// The live client of the server, or null when it is not connected.
    virtual std::shared_ptr<McpClient> tryGetClient(const QString &serverName) const = 0;
};

using McpConnectionLookupGetter = std::function<McpConnectionLookup *()>;

class ListMcpResourcesTool : public DataOnlyAiTool {
public:
    explicit ListMcpResourcesTool(McpConnectionLookupGetter manager) : _manager(std::move(manager)) {}
    QString name() const override { return QStringLiteral("list_mcp_resources"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json &) const override { return QStringLiteral("List resources"); }
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;
    std::optional<QString> toAutoClassifierInput(const Json &input) const override;
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    McpConnectionLookupGetter _manager;
};

class ReadMcpResourceTool : public DataOnlyAiTool {
public:
    explicit ReadMcpResourceTool(McpConnectionLookupGetter manager) : _manager(std::move(manager)) {}
    QString name() const override { return QStringLiteral("read_mcp_resource"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json &) const override { return QStringLiteral("Read resource"); }
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;
    std::optional<QString> toAutoClassifierInput(const Json &input) const override;
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    McpConnectionLookupGetter _manager;
};

}  // namespace tl
