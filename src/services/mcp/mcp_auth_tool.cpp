/*
 * Stands in for the tools of an MCP server that still needs a sign-in, as one tool that starts the
 * OAuth flow. executeData() launches the given action detached for http and sse servers and
 * answers at once, without waiting for the browser step; other transports get an error object with
 * advice. formatToolResult() then reduces either object to its message sentence.
 */
#include "services/mcp/mcp_auth_tool.h"

#include <memory>

#include "services/mcp/normalization.h"
#include "services/mcp/transport/mcp_transport_connection.h"
#include "utils/log.h"

namespace tl {

namespace {
// Runs the sign-in detached from the tool call; its failure only reaches the log because the
// tool has long answered "started" by then.
QCoro::Task<void> mcpAuthToolRunDetached(McpAuthTool::AuthorizeAction action, QString server) {
    try {
        // The action is this coroutine's own copy and lives until the sign-in ends, so neither the
        // tool nor its caller has to. That also keeps alive whatever the callable has captured.
        auto running = action();
        co_await running;
    } catch (...) {
        logLine(QStringLiteral("[mcp/") + server + QStringLiteral("] tool-triggered OAuth failed: ") +
                mcpErrorText(std::current_exception()));
    }
}
}  // namespace

// The name is built from _server because the parameter has been moved from by then. Members are
// initialised in declaration order, so _server must stay declared before _name.
McpAuthTool::McpAuthTool(QString serverName, McpTransport transport, std::optional<QString> url, AuthorizeAction authorize)
    : _server(std::move(serverName)),
      _transport(transport),
      _url(std::move(url)),
      _authorize(std::move(authorize)),
      _name(buildMcpToolName(_server, QStringLiteral("authenticate"))) {}

QString McpAuthTool::description() const {
    QString location = mcpTransportName(_transport);
    // A missing or empty URL leaves just the transport name between the brackets.
    if (_url && !_url->isEmpty()) location += QStringLiteral(" at ") + *_url;
    return QStringLiteral("The `") + _server + QStringLiteral("` MCP server (") + location +
           QStringLiteral(") is installed but requires authentication. Call this tool to start the OAuth flow — the user's "
                          "browser opens for authorization. Once the user completes authorization, the server's real tools "
                          "will become available automatically.");
}

// An object without properties: the tool takes no arguments, and executeData() ignores what it is
// given.
Json McpAuthTool::parametersSchema() const { return Json{{"type", "object"}, {"properties", Json::object()}}; }

QString McpAuthTool::userFacingName(const Json &) const { return _server + QStringLiteral(" - authenticate (MCP)"); }

std::optional<QString> McpAuthTool::renderToolUseMessage(const Json &, bool) const {
    return QStringLiteral("Authenticate ") + _server + QStringLiteral(" MCP server");
}

// Shows just the sentence, leaving out fields such as status or error. If the message is missing,
// empty or not a string, the whole JSON is shown instead, so {"ok": false} is printed as it is.
QString McpAuthTool::formatToolResult(const Json &data) const {
    if (data.is_object()) {
        const auto it = data.find("message");
        if (it != data.end() && it->is_string() && !it->get<std::string>().empty()) return fromStd(it->get<std::string>());
    }
    return fromStd(data.dump());
}

QCoro::Task<Json> McpAuthTool::executeData(Json) {
    if (_transport == McpTransport::http || _transport == McpTransport::sse) {
        // The task is not awaited, so the call returns while the user is still signing in, and a
        // later failure cannot change the answer below.
        if (_authorize) mcpAuthToolRunDetached(_authorize, _server);
        co_return Json{{"status", "started"},
                       {"message", toStd(QStringLiteral("The OAuth flow for the ") + _server +
                                         QStringLiteral(" MCP server has started — the user's browser was opened for "
                                                        "authorization. Tell the user to complete it there; once done, the "
                                                        "server's real tools become available automatically."))}};
    }
    // Reported as ordinary data instead of an exception, so the advice in the message passes
    // through formatToolResult() like the success text.
    co_return Json{{"ok", false},
                   {"error", "McpAuthUnsupported"},
                   {"message", toStd(QStringLiteral("Server \"") + _server + QStringLiteral("\" uses ") +
                                     mcpTransportName(_transport) +
                                     QStringLiteral(" transport which does not support OAuth from this tool. Ask the user to "
                                                    "open Settings → MCP and authenticate manually."))}};
}

}  // namespace tl
