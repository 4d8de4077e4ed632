/*
 * Declares the structs that hold a server's answers and the client that fills them. Each struct
 * has a fromJson() that checks the kinds of the members it reads, and its defaults are what an
 * absent optional member leaves behind. The client owns its JSON-RPC peer, while the transport is
 * passed in by reference and belongs to the caller. What initialize() learns is stored in the
 * client and read through the accessors.
 */
#pragma once
// One live connection to one MCP server: the handshake, listing, calling, prompts and
// resources over a JSON-RPC peer, and the client's answers to "ping" and "roots/list".
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/mcp/mcp_json_rpc.h"
#include "utils/abort_signal.h"

namespace tl {

/// A member of the wrong JSON kind in a server's answer.
class McpTypeError : public TlError {
public:
    using TlError::TlError;
};

// The three Json members are objects even when the server left them out, so they can be searched
// without a null check.
struct McpToolDescriptor {
    QString name;
    QString description;
    Json inputSchema = Json::object();
    Json annotations = Json::object();
    Json meta = Json::object();
    static McpToolDescriptor fromJson(const Json &json);
};

struct McpPromptDescriptor {
    QString name;
    QString description;
    std::vector<Json> arguments;
    static McpPromptDescriptor fromJson(const Json &json);
};

// uri identifies the resource in readResource(); name falls back to it when the server gives none.
struct McpResourceDescriptor {
    QString uri;
    QString name;
    QString description;
    std::optional<QString> mimeType;
    static McpResourceDescriptor fromJson(const Json &json);
};

struct McpServerInfo {
    QString name = QStringLiteral("unknown");
    static McpServerInfo fromJson(const Json &json);
};

// Comparable, so that two handshakes' results can be told apart. All false also describes a client
// that has not been initialized.
struct McpServerCapabilities {
    bool tools = false;
    bool resources = false;
    bool prompts = false;
    bool operator==(const McpServerCapabilities &) const = default;
    static McpServerCapabilities fromJson(const Json &json);
};

// content holds the raw blocks in the server's order. An unset optional means the server did not
// send that member.
struct McpToolCallResult {
    std::vector<Json> content;
    bool isError = false;
    std::optional<Json> structuredContent;
    std::optional<Json> meta;
    std::optional<QString> toolResult;
    std::optional<QString> error;
    static McpToolCallResult fromJson(const Json &json);
};

struct McpCallToolOptions {
    AbortSignalPtr abortSignal;
    Json arguments = Json::object();
    Json meta = Json::object();
    std::function<void(const McpProgress &)> onProgress;
    // 30 minutes, against 30 seconds for the client's other requests, since a tool may work for a
    // long time.
    std::chrono::milliseconds timeout{1800000};
};

class McpClient {
public:
    using RootsFunction = std::function<QStringList()>;
    static constexpr const char *kClientName = "tolvane-engine";
    static constexpr const char *kClientVersion = "0.1.0";
    static constexpr const char *kProtocolVersion = "2025-06-18";

    explicit McpClient(McpTransportConnection &transport, RootsFunction roots = {});

    // Call and await this before the lists, callTool(), getPrompt() or readResource(); they throw
    // StateError otherwise.
    QCoro::Task<McpServerCapabilities> initialize();
    QCoro::Task<std::vector<McpToolDescriptor>> listTools();
    QCoro::Task<std::vector<McpPromptDescriptor>> listPrompts();
    QCoro::Task<std::vector<McpResourceDescriptor>> listResources();
    QCoro::Task<McpToolCallResult> callTool(QString name, McpCallToolOptions options);
    QCoro::Task<Json> getPrompt(QString name, std::optional<Json> arguments = std::nullopt);
    QCoro::Task<Json> readResource(QString uri);
    void onServerNotification(const QString &method, McpJsonRpc::NotificationHandler handler);
    // Serves "elicitation/create" only; "ping" and "roots/list" are answered by handlers the
    // constructor installs.
    void onServerRequest(McpJsonRpc::RequestHandler elicitationHandler);
    QCoro::Task<void> close();
    bool isClosed() const { return _rpc->isClosed(); }

    const McpServerCapabilities &capabilities() const { return _capabilities; }
    // Unset before the handshake, and also after it when the server sent no serverInfo object.
    const std::optional<McpServerInfo> &serverInfo() const { return _serverInfo; }
    const std::optional<QString> &instructions() const { return _instructions; }
    const std::optional<QString> &protocolVersion() const { return _protocolVersion; }
    bool isInitialized() const { return _initialized; }
    McpJsonRpc &rpc() { return *_rpc; }

    /// The "roots/list" answer for these paths.
    static Json rootsAnswer(const QStringList &paths);

private:
    void _assertInitialized(const char *operation) const;
    // Defined in the .cpp file, so it can be instantiated only there; a list of a new kind needs
    // its public method in that file.
    template <class Descriptor>
    QCoro::Task<std::vector<Descriptor>> _list(const char *operation, QString method, const char *member);

    // Held by pointer so that callTool() can hand out weak references to it that notice when the
    // client is destroyed.
    std::unique_ptr<McpJsonRpc> _rpc;
    RootsFunction _roots;
    McpServerCapabilities _capabilities;
    std::optional<McpServerInfo> _serverInfo;
    std::optional<QString> _instructions;
    std::optional<QString> _protocolVersion;
    bool _initialized = false;
};

}  // namespace tl
