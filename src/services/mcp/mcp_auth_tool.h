#pragma once
// The one tool a remote MCP server offers while it needs the user to sign in: calling it
// starts the browser sign-in and returns at once; once the user finishes, the connection
// manager reconnects and the server's real tools replace it.
#include <QString>

#include <functional>
#include <optional>

#include "services/mcp/mcp_config.h"
#include "tool.h"

namespace tl {

class McpAuthTool : public DataOnlyAiTool {
public:
    using AuthorizeAction = std::function<QCoro::Task<void>()>;
    McpAuthTool(QString serverName, McpTransport transport, std::optional<QString> url, AuthorizeAction authorize);

    QString name() const override { return _name; }
    QString description() const override;
    Json parametersSchema() const override;
    qint64 maxResultSizeChars() const override { return 10000; }
    QString userFacingName(const Json &input) const override;
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;
    QString formatToolResult(const Json &data) const override;

    const QString &serverName() const { return _server; }

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    QString _server;
    McpTransport _transport;
    std::optional<QString> _url;
    AuthorizeAction _authorize;
    QString _name;
};

}  // namespace tl
