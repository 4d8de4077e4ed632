#include "services/mcp/mcp_conversation_tools.h"

#include <QUrl>

#include "services/mcp/elicitation_controller.h"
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
}  // namespace

void setMcpToolSource(std::shared_ptr<McpToolSource> source) { mcpToolSourceSlot() = std::move(source); }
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

struct McpDirectConnections::Live {
    QString name;
    McpServerConfig config;
    std::unique_ptr<McpTransportConnection> transport;
    std::unique_ptr<McpClient> client;
};

namespace {

// Free coroutines rather than coroutine lambdas: GCC 12 loses the values of a lambda
// coroutine's parameters when it is called through std::function.
template <typename LiveT>
QCoro::Task<std::shared_ptr<McpClient>> directLiveClient(std::weak_ptr<LiveT> weak, QString name) {
    const auto l = weak.lock();
    if (!l || !l->client || l->client->isClosed()) throw StateError(QStringLiteral("server ") + name + QStringLiteral(" not connected"));
    co_return std::shared_ptr<McpClient>(l, l->client.get());
}

QCoro::Task<QString> directWaitUrl(QPointer<McpElicitationController> controller, QString server, QString message, QString url,
                                   std::optional<QString> id) {
    if (!controller) co_return QStringLiteral("cancel");
    auto waiting = controller->waitUrlCompletion(std::move(server), std::move(message), std::move(url), std::move(id));
    QString action = co_await waiting;
    co_return action;
}

}  // namespace

McpDirectConnections::McpDirectConnections(Options options) : _o(std::move(options)) {}

McpDirectConnections::~McpDirectConnections() = default;

QStringList McpDirectConnections::liveConnectionNames() const {
    QStringList names;
    for (const auto &live : _live)
        if (live->client && !live->client->isClosed()) names << live->name;
    return names;
}

std::shared_ptr<McpClient> McpDirectConnections::tryGetClient(const QString &serverName) const {
    for (const auto &live : _live)
        if (live->name == serverName && live->client && !live->client->isClosed())
            return std::shared_ptr<McpClient>(live, live->client.get());
    return nullptr;
}

QCoro::Task<QStringList> McpDirectConnections::connectAll() {
    QStringList failed;
    for (const auto &[name, config] : _o.servers) {
        if (config.disabled) continue;
        try {
            auto connecting = _connect(name, config);
            co_await connecting;
        } catch (...) {
            logLine(QStringLiteral("[mcp/") + name + QStringLiteral("] connection failed: ") + mcpErrorText(std::current_exception()));
            failed << name;
        }
    }
    co_return failed;
}

QCoro::Task<void> McpDirectConnections::_connect(QString name, McpServerConfig config) {
    auto live = std::make_shared<Live>();
    live->name = name;
    live->config = config;
    McpHttpTransport *http = nullptr;
    switch (config.transport) {
    case McpTransport::stdio: {
        auto stdio = std::make_unique<McpStdioTransport>(config.command.value_or(QString()), config.args, config.env);
        auto starting = stdio->start();
        co_await starting;
        live->transport = std::move(stdio);
        break;
    }
    case McpTransport::sse: {
        auto sse = std::make_unique<McpSseTransport>(config.headers, QUrl(config.url.value_or(QString())));
        auto connecting = sse->connect();
        co_await connecting;
        live->transport = std::move(sse);
        break;
    }
    case McpTransport::http: {
        auto h = std::make_unique<McpHttpTransport>(QUrl(config.url.value_or(QString())), config.headers);
        http = h.get();
        live->transport = std::move(h);
        break;
    }
    case McpTransport::ws: {
        auto ws = std::make_unique<McpWebSocketTransport>(QUrl(config.url.value_or(QString())), config.headers);
        auto connecting = ws->connect();
        co_await connecting;
        live->transport = std::move(ws);
        break;
    }
    }
    const QStringList roots = _o.roots;
    live->client = std::make_unique<McpClient>(*live->transport, [roots] { return roots; });
    if (McpElicitationController *controller = _o.elicitationController) {
        QPointer<McpElicitationController> guarded(controller);
        live->client->onServerRequest([guarded, name](Json params) {
            McpElicitationResponder responder = guarded ? guarded->responder() : McpElicitationResponder();
            return handleElicitationCreate(std::move(params), std::move(responder), name);
        });
        live->client->onServerNotification(QStringLiteral("notifications/elicitation/complete"), [guarded, name](const Json &params) {
            if (!guarded || !params.is_object()) return;
            const auto id = params.find("elicitationId");
            if (id != params.end() && id->is_string()) guarded->completeByElicitationId(name, fromStd(id->get<std::string>()));
        });
    }
    auto initializing = live->client->initialize();
    const McpServerCapabilities capabilities = co_await initializing;
    if (http && live->client->protocolVersion() && !live->client->protocolVersion()->isEmpty())
        http->protocolVersionHeader = *live->client->protocolVersion();
    std::vector<McpToolDescriptor> descriptors;
    if (capabilities.tools) {
        auto listing = live->client->listTools();
        descriptors = co_await listing;
    }
    _live.push_back(live);
    std::weak_ptr<Live> weak = live;
    for (const McpToolDescriptor &descriptor : descriptors) {
        McpRemoteToolOptions options;
        if (config.timeoutMs) options.timeout = std::chrono::milliseconds(*config.timeoutMs);
        options.clientGetter = [weak, name]() { return directLiveClient(weak, name); };
        options.descriptor = descriptor;
        options.onFailure = [](const QString &server, std::exception_ptr error) {
            logLine(QStringLiteral("[mcp/") + server + QStringLiteral("] session failed: ") + mcpErrorText(error));
        };
        options.contentSaver = _o.contentSaver;
        options.progressReporter = _o.progressReporter;
        options.serverName = name;
        options.toolName = descriptor.name;
        if (McpElicitationController *controller = _o.elicitationController) {
            QPointer<McpElicitationController> guarded(controller);
            options.urlCompletionWaiter = [guarded](QString server, QString message, QString url, std::optional<QString> id) {
                return directWaitUrl(guarded, std::move(server), std::move(message), std::move(url), std::move(id));
            };
        }
        options.isStreamableHttp = config.transport == McpTransport::http;
        _tools.push_back(std::make_shared<McpRemoteTool>(std::move(options)));
    }
    logLine(QStringLiteral("[mcp/") + name + QStringLiteral("] connected with %1 tools").arg(descriptors.size()));
}

QCoro::Task<void> McpDirectConnections::closeAll() {
    auto live = std::move(_live);
    _live.clear();
    _tools.clear();
    for (const auto &l : live) {
        if (!l->client) continue;
        try {
            auto closing = l->client->close();
            co_await closing;
        } catch (...) {
        }
    }
}

}  // namespace tl
