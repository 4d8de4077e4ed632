#include "services/mcp/mcp_connection_manager.h"
#include "services/mcp/mcp_header_secrets.h"

#include <QHash>
#include <QTimer>
#include <QUrl>

#include <qcoro/qcorotimer.h>

#include "services/mcp/auth/mcp_oauth_provider.h"
#include "services/mcp/elicitation.h"
#include "services/mcp/elicitation_controller.h"
#include "services/mcp/headers_helper.h"
#include "services/mcp/mcp_auth_tool.h"
#include "services/mcp/mcp_remote_tool.h"
#include "services/mcp/normalization.h"
#include "services/mcp/progress_reporter.h"
#include "services/mcp/transport/mcp_http_transport.h"
#include "services/mcp/transport/mcp_stdio_transport.h"
#include "services/mcp/transport/mcp_web_socket_transport.h"
#include "tool.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tl {

struct McpConnectionManager::Live {
    std::unique_ptr<McpTransportConnection> transport;
    std::unique_ptr<McpClient> client;
    std::optional<McpIncoming::ListenerId> listener;
};

namespace {

void mcpManagerLog(const QString &server, const QString &text) { logLine(QStringLiteral("[mcp/") + server + QStringLiteral("] ") + text); }

// Tools whose names clean to the same agent tool name ("x/y" and "x_y", or a name listed twice)
// would be one tool to the model: the first keeps the name, a later one is skipped.
std::vector<McpToolDescriptor> mcpToolsWithDistinctNames(const QString &server, std::vector<McpToolDescriptor> descriptors) {
    std::vector<McpToolDescriptor> kept;
    QHash<QString, QString> owners;  // built name -> the server's name of the tool that has it
    for (McpToolDescriptor &descriptor : descriptors) {
        const QString built = buildMcpToolName(server, descriptor.name);
        if (const auto owner = owners.constFind(built); owner != owners.constEnd()) {
            mcpManagerLog(server, QStringLiteral("tool \"") + descriptor.name + QStringLiteral("\" skipped: its name ") + built +
                                      QStringLiteral(" is taken by tool \"") + *owner + QStringLiteral("\""));
            continue;
        }
        owners.insert(built, descriptor.name);
        kept.push_back(std::move(descriptor));
    }
    return kept;
}

bool mcpMapEq(const McpStringMap &a, const McpStringMap &b) {
    if (a.size() != b.size()) return false;
    for (const auto &[key, value] : a) {
        const auto it = std::find_if(b.begin(), b.end(), [&key](const auto &entry) { return entry.first == key; });
        if (it == b.end() || it->second != value) return false;
    }
    return true;
}

/// Header names compare without regard to case; a later value replaces the earlier one in place.
void mcpManagerPutHeader(McpStringMap &map, const QString &key, const QString &value) {
    for (auto &entry : map)
        if (entry.first.compare(key, Qt::CaseInsensitive) == 0) {
            entry.second = value;
            return;
        }
    map.emplace_back(key, value);
}

bool mcpOAuthEq(const std::optional<McpOAuthConfig> &a, const std::optional<McpOAuthConfig> &b) {
    if (!a && !b) return true;
    if (!a || !b) return false;
    return a->clientId == b->clientId && a->callbackPort == b->callbackPort && a->authServerMetadataUrl == b->authServerMetadataUrl;
}

// Free coroutines rather than coroutine lambdas: GCC 12 loses the values of a lambda
// coroutine's parameters when it is called through std::function.
QCoro::Task<std::shared_ptr<McpClient>> mcpManagerLiveClient(QPointer<McpConnectionManager> self, QString name) {
    std::shared_ptr<McpClient> client = self ? self->tryGetClient(name) : nullptr;
    if (!client) throw StateError(QStringLiteral("server ") + name + QStringLiteral(" not connected"));
    co_return client;
}

QCoro::Task<std::shared_ptr<McpClient>> mcpManagerEnsure(QPointer<McpConnectionManager> self, QString name) {
    if (!self) throw StateError(QStringLiteral("server ") + name + QStringLiteral(" not connected"));
    auto ensuring = self->ensureConnected(name);
    co_return co_await ensuring;
}

QCoro::Task<std::shared_ptr<McpClient>> mcpManagerFixedClient(std::shared_ptr<McpClient> client) { co_return client; }

QCoro::Task<QString> mcpManagerWaitUrl(QPointer<McpElicitationController> controller, QString server, QString message, QString url,
                                       std::optional<QString> id) {
    if (!controller) co_return QStringLiteral("cancel");
    auto waiting = controller->waitUrlCompletion(std::move(server), std::move(message), std::move(url), std::move(id));
    QString action = co_await waiting;
    co_return action;
}

QCoro::Task<void> mcpManagerAuthorizeAction(QPointer<McpConnectionManager> self, QString name) {
    if (!self) co_return;
    auto authorizing = self->authorize(name);
    co_await authorizing;
}

QCoro::Task<void> mcpManagerOpenServerStream(QPointer<McpHttpTransport> transport, QString name) {
    if (!transport) co_return;
    try {
        auto opening = transport->openServerStream();
        co_await opening;
    } catch (...) {
        mcpManagerLog(name, QStringLiteral("server push stream unavailable: ") + mcpErrorText(std::current_exception()));
    }
}

QCoro::Task<void> mcpManagerCloseQuietly(McpClient *client, McpTransportConnection *transport) {
    try {
        if (client) {
            auto closing = client->close();
            co_await closing;
        } else if (transport) {
            auto closing = transport->close();
            co_await closing;
        }
    } catch (...) {
    }
}

QCoro::Task<void> mcpManagerCloseKept(std::shared_ptr<std::vector<std::shared_ptr<McpClient>>> kept) {
    for (const auto &client : *kept) {
        auto closing = mcpManagerCloseQuietly(client.get(), nullptr);
        co_await closing;
    }
}

}  // namespace

QString mcpConnectionStatusName(McpConnectionStatus status) {
    switch (status) {
    case McpConnectionStatus::pending: return QStringLiteral("pending");
    case McpConnectionStatus::connected: return QStringLiteral("connected");
    case McpConnectionStatus::needsAuth: return QStringLiteral("needsAuth");
    case McpConnectionStatus::failed: return QStringLiteral("failed");
    case McpConnectionStatus::disabled: return QStringLiteral("disabled");
    }
    return {};
}

const McpConnectionState *McpConnectionsSnapshot::state(const QString &name) const {
    for (const auto &s : states)
        if (s.name == name) return &s;
    return nullptr;
}

bool mcpSameWire(const McpServerConfig &a, const McpServerConfig &b) {
    return a.transport == b.transport && a.command == b.command && a.args == b.args && mcpMapEq(a.env, b.env) && a.url == b.url &&
           mcpMapEq(a.headers, b.headers) && a.headersHelper == b.headersHelper && mcpOAuthEq(a.oauth, b.oauth) &&
           a.timeoutMs == b.timeoutMs && a.disabled == b.disabled;
}

McpConnectionManager::McpConnectionManager(Options options, QObject *parent) : QObject(parent), _o(std::move(options)) {
    std::shared_ptr<OAuthTokenStoreBackend> backend = _o.tokenBackend;
    if (!backend) backend = std::make_shared<InMemoryTokenBackend>();
    _oauth = std::make_unique<McpOAuthProvider>(std::move(backend), _o.browserOpener);
}

McpConnectionManager::~McpConnectionManager() {
    // Connections still open end with their transports (stdio children are killed).
    _liveConnections.clear();
}

// ---- state bookkeeping ----

McpConnectionState *McpConnectionManager::_state(const QString &name) {
    for (auto &s : _states)
        if (s.name == name) return &s;
    return nullptr;
}

void McpConnectionManager::_putNewState(McpConnectionState state) {
    _dropState(state.name);
    _states.push_back(std::move(state));
}

McpConnectionState &McpConnectionManager::_stateOrPending(const QString &name, const McpServerConfig &config) {
    if (McpConnectionState *existing = _state(name)) return *existing;
    McpConnectionState fresh;
    fresh.name = name;
    fresh.config = config;
    _states.push_back(std::move(fresh));
    return _states.back();
}

void McpConnectionManager::_dropState(const QString &name) {
    _states.erase(std::remove_if(_states.begin(), _states.end(), [&name](const auto &s) { return s.name == name; }), _states.end());
}

void McpConnectionManager::_setTools(const QString &name, std::vector<std::shared_ptr<AiTool>> tools) {
    for (auto &entry : _toolsByServer)
        if (entry.first == name) {
            entry.second = std::move(tools);
            _rebuildToolsCache();
            return;
        }
    _toolsByServer.emplace_back(name, std::move(tools));
    _rebuildToolsCache();
}

bool McpConnectionManager::_removeTools(const QString &name) {
    const auto before = _toolsByServer.size();
    _toolsByServer.erase(std::remove_if(_toolsByServer.begin(), _toolsByServer.end(), [&name](const auto &e) { return e.first == name; }),
                         _toolsByServer.end());
    _rebuildToolsCache();
    return before != _toolsByServer.size();
}

std::shared_ptr<McpConnectionManager::Live> McpConnectionManager::_live(const QString &name) const {
    for (const auto &[n, live] : _liveConnections)
        if (n == name) return live;
    return nullptr;
}

const McpServerConfig *McpConnectionManager::_configured(const QString &name) const { return findServer(_configuredServers, name); }

int McpConnectionManager::_bumpReconnectGeneration(const QString &name) {
    const int next = _generations.value(name, 0) + 1;
    _generations.insert(name, next);
    return next;
}

void McpConnectionManager::_rebuildToolsCache() {
    std::vector<std::shared_ptr<AiTool>> all;
    for (const auto &[name, tools] : _toolsByServer) all.insert(all.end(), tools.begin(), tools.end());
    _allTools = std::move(all);
}

void McpConnectionManager::_emit() {
    if (_snapshotsClosed) return;
    _snapshot = McpConnectionsSnapshot{_states, _allTools};
    Q_EMIT snapshotPublished();
}

// ---- public lookups ----

std::shared_ptr<McpClient> McpConnectionManager::tryGetClient(const QString &name) const {
    const auto live = _live(name);
    if (!live || !live->client) return nullptr;
    return std::shared_ptr<McpClient>(live, live->client.get());
}

QStringList McpConnectionManager::connectedServerNames() const {
    QStringList names;
    for (const auto &[name, live] : _liveConnections) names << name;
    return names;
}

// ---- configuration ----

QCoro::Task<void> McpConnectionManager::updateConfig(McpServerMap servers) {
    if (_disposed) co_return;
    QPointer<McpConnectionManager> self(this);
    _configuredServers = servers;
    std::vector<std::pair<QString, McpServerConfig>> previous;
    for (const auto &s : _states) previous.emplace_back(s.name, s.config);
    QStringList removed;
    for (const auto &[name, config] : previous)
        if (!findServer(servers, name)) removed << name;
    for (const QString &name : removed) {
        _bumpReconnectGeneration(name);
        auto tearing = _teardown(name);
        co_await tearing;
        if (!self) co_return;
        _dropState(name);
    }
    std::vector<std::pair<QString, McpServerConfig>> toConnect;
    for (const auto &[name, config] : servers) {
        const auto old = std::find_if(previous.begin(), previous.end(), [&name](const auto &p) { return p.first == name; });
        if (old != previous.end() && mcpSameWire(old->second, config)) continue;
        _bumpReconnectGeneration(name);
        auto tearing = _teardown(name);
        co_await tearing;
        if (!self) co_return;
        McpConnectionState state;
        state.name = name;
        state.config = config;
        state.status = config.disabled ? McpConnectionStatus::disabled : McpConnectionStatus::pending;
        _putNewState(std::move(state));
        if (!config.disabled) toConnect.emplace_back(name, config);
    }
    if (!removed.isEmpty() || !toConnect.empty()) {
        QStringList names;
        for (const auto &[name, config] : toConnect) names << name;
        logLine(QStringLiteral("[mcp] config diff: removed=[") + removed.join(QStringLiteral(", ")) + QStringLiteral("], (re)connecting=[") +
                names.join(QStringLiteral(", ")) + QStringLiteral("]"));
    }
    std::vector<std::pair<QString, McpServerConfig>> stdio;
    std::vector<std::pair<QString, McpServerConfig>> remote;
    for (auto &entry : toConnect) (entry.second.transport == McpTransport::stdio ? stdio : remote).push_back(entry);
    _processBatched(std::move(stdio), kStdioBatch);
    _processBatched(std::move(remote), kRemoteBatch);
    _emit();
}

QCoro::Task<void> McpConnectionManager::_processBatched(std::vector<std::pair<QString, McpServerConfig>> items, int n) {
    auto queue = std::make_shared<std::vector<std::pair<QString, McpServerConfig>>>(std::move(items));
    const int workers = std::min<int>(n, static_cast<int>(queue->size()));
    std::vector<QCoro::Task<void>> running;
    for (int i = 0; i < workers; ++i) running.push_back(_batchWorker(queue));
    for (auto &task : running) co_await task;
}

QCoro::Task<void> McpConnectionManager::_batchWorker(std::shared_ptr<std::vector<std::pair<QString, McpServerConfig>>> queue) {
    QPointer<McpConnectionManager> self(this);
    while (self && !queue->empty()) {
        const auto item = queue->front();
        queue->erase(queue->begin());
        auto connecting = _connect(item.first, item.second);
        co_await connecting;
    }
}

// ---- connecting ----

QCoro::Task<McpStringMap> McpConnectionManager::_resolveHeaders(McpServerConfig config, QString name) {
    McpStringMap configured = config.headers;
    if (_o.headerSecrets) {
        auto reading = _o.headerSecrets->resolve(configured, name);
        configured = co_await std::move(reading);
    }
    McpStringMap headers;
    for (const auto &[key, value] : configured) mcpManagerPutHeader(headers, key, expandEnvVarsInString(value).value);
    if (config.headersHelper && config.url) {
        auto running = HeadersHelper::run(*config.headersHelper, name, *config.url);
        const HeadersHelperResult result = co_await running;
        if (result.error) mcpManagerLog(name, QStringLiteral("headersHelper failed: ") + *result.error);
        for (const auto &[key, value] : result.headers) mcpManagerPutHeader(headers, key, value);
    }
    if (config.url) {
        auto building = _oauth->buildAuthorizationHeader(config, name);
        const std::optional<QString> authorization = co_await building;
        if (authorization && !authorization->isEmpty()) mcpManagerPutHeader(headers, QStringLiteral("Authorization"), *authorization);
    }
    co_return headers;
}

QCoro::Task<std::unique_ptr<McpTransportConnection>> McpConnectionManager::_buildTransport(McpServerConfig config, QString name) {
    if (config.transport == McpTransport::stdio) {
        if (!config.command) throw StateError(QStringLiteral("stdio server \"") + name + QStringLiteral("\" missing command"));
        std::optional<QString> cwd;
        if (workingDirectoryFunction) cwd = workingDirectoryFunction();
        auto stdio = std::make_unique<McpStdioTransport>(*config.command, config.args, config.env,
                                                         [name](const QString &line) { mcpManagerLog(name, line); }, cwd);
        auto starting = stdio->start();
        co_await starting;
        co_return stdio;
    }
    if (!config.url || config.url->isEmpty())
        throw StateError(QStringLiteral("remote server \"") + name + QStringLiteral("\" missing url"));
    auto resolving = _resolveHeaders(config, name);
    McpStringMap headers = co_await resolving;
    const QUrl url(*config.url);
    switch (config.transport) {
    case McpTransport::sse: {
        auto sse = std::make_unique<McpSseTransport>(headers, url);
        auto connecting = sse->connect();
        co_await connecting;
        co_return sse;
    }
    case McpTransport::http: co_return std::make_unique<McpHttpTransport>(url, headers);
    case McpTransport::ws: {
        auto ws = std::make_unique<McpWebSocketTransport>(url, headers);
        auto connecting = ws->connect();
        co_await connecting;
        co_return ws;
    }
    case McpTransport::stdio: break;
    }
    throw StateError(QStringLiteral("unknown transport"));
}

std::shared_ptr<McpRemoteTool> McpConnectionManager::_makeRemoteTool(const QString &name, const McpServerConfig &config,
                                                                     const McpToolDescriptor &descriptor, bool shared) {
    QPointer<McpConnectionManager> self(this);
    McpRemoteToolOptions options;
    options.serverName = name;
    options.toolName = descriptor.name;
    options.descriptor = descriptor;
    if (config.timeoutMs) options.timeout = std::chrono::milliseconds(*config.timeoutMs);
    options.contentSaver = _o.contentSaver;
    options.progressReporter = _o.progressReporter;
    if (McpElicitationController *controller = _o.elicitationController) {
        QPointer<McpElicitationController> guarded(controller);
        options.urlCompletionWaiter = [guarded](QString server, QString message, QString url, std::optional<QString> id) {
            return mcpManagerWaitUrl(guarded, std::move(server), std::move(message), std::move(url), std::move(id));
        };
    }
    if (shared) {
        options.clientGetter = [self, name]() { return mcpManagerLiveClient(self, name); };
        options.onFailure = [self](const QString &server, std::exception_ptr error) {
            mcpManagerLog(server, QStringLiteral("session failure: ") + mcpErrorText(error));
            if (self) self->_invalidate(server, mcpErrorText(error));
        };
        options.ensureConnected = [self, name]() { return mcpManagerEnsure(self, name); };
        options.isStreamableHttp = config.transport == McpTransport::http;
    }
    return std::make_shared<McpRemoteTool>(std::move(options));
}

QCoro::Task<void> McpConnectionManager::_connect(QString name, McpServerConfig config) {
    QPointer<McpConnectionManager> self(this);
    std::unique_ptr<McpTransportConnection> transport;
    std::unique_ptr<McpClient> client;
    bool registered = false;
    std::exception_ptr failure;
    try {
        auto building = _buildTransport(config, name);
        transport = co_await building;
        if (!self) co_return;
        const std::function<QStringList()> roots = rootsFunction;
        client = std::make_unique<McpClient>(*transport, [self, roots]() { return roots ? roots() : QStringList(); });
        if (McpElicitationController *controller = _o.elicitationController) {
            QPointer<McpElicitationController> guarded(controller);
            client->onServerRequest([guarded, name](Json params) {
                McpElicitationResponder responder = guarded ? guarded->responder() : McpElicitationResponder();
                return handleElicitationCreate(std::move(params), std::move(responder), name);
            });
            client->onServerNotification(QStringLiteral("notifications/elicitation/complete"), [guarded, name](const Json &params) {
                if (!guarded || !params.is_object()) return;
                const auto id = params.find("elicitationId");
                if (id != params.end() && id->is_string()) guarded->completeByElicitationId(name, fromStd(id->get<std::string>()));
            });
        }
        auto initializing = client->initialize();
        co_await initializing;
        if (!self) co_return;
        auto *http = dynamic_cast<McpHttpTransport *>(transport.get());
        if (http && client->protocolVersion() && !client->protocolVersion()->isEmpty())
            http->protocolVersionHeader = *client->protocolVersion();
        client->onServerNotification(QStringLiteral("notifications/tools/list_changed"), [self, name](const Json &) {
            if (self) self->_refreshTools(name, true);
        });
        for (const char *method : {"notifications/resources/list_changed", "notifications/prompts/list_changed"})
            client->onServerNotification(QString::fromLatin1(method), [self](const Json &) {
                if (self) self->_emit();
            });
        if (http) mcpManagerOpenServerStream(QPointer<McpHttpTransport>(http), name);
        auto live = std::make_shared<Live>();
        live->transport = std::move(transport);
        live->client = std::move(client);
        _liveConnections.erase(std::remove_if(_liveConnections.begin(), _liveConnections.end(),
                                              [&name](const auto &e) { return e.first == name; }),
                               _liveConnections.end());
        _liveConnections.emplace_back(name, live);
        registered = true;
        auto refreshing = _refreshTools(name, false);
        co_await refreshing;
        if (!self) co_return;
        const std::optional<McpServerInfo> info = live->client->serverInfo();
        mcpManagerLog(name, QStringLiteral("connected (") + mcpTransportName(config.transport) + QStringLiteral("), ") +
                         (info ? info->name : QStringLiteral("server")) + QStringLiteral(" — ") +
                         (live->client->capabilities().tools ? QStringLiteral("tools") : QStringLiteral("no tools")));
        McpConnectionState &state = _stateOrPending(name, config);
        state.status = McpConnectionStatus::connected;
        state.capabilities = live->client->capabilities();
        state.serverInfo = info;
        state.instructions = live->client->instructions();
        state.error.reset();
        state.reconnectAttempt = 0;
        McpTransportConnection *raw = live->transport.get();
        const auto stillOurs = [self, name, raw]() {
            if (!self) return false;
            const auto current = self->_live(name);
            return current && current->transport.get() == raw;
        };
        const McpIncoming::ListenerId id = raw->incoming().listen(McpIncoming::Listener{
            [](const Json &) {},
            [self, name, config, stillOurs](std::exception_ptr error) {
                if (stillOurs()) self->_onTransportDeath(name, config, QStringLiteral("error: ") + mcpErrorText(error));
            },
            [self, name, config, stillOurs]() {
                if (stillOurs()) self->_onTransportDeath(name, config, QStringLiteral("closed"));
            }});
        if (const auto current = _live(name)) current->listener = id;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const McpHttpException &e) {
            if (e.statusCode() == 401) {
                mcpManagerLog(name, QStringLiteral("needs-auth: ") + e.message());
                McpConnectionState &state = _stateOrPending(name, config);
                state.status = McpConnectionStatus::needsAuth;
                state.error = e.message();
                _installAuthTool(name, config);
            } else {
                _markFailed(name, config, QString::number(e.statusCode()) + QStringLiteral(": ") + e.message());
            }
        } catch (const McpSseAuthException &) {
            McpConnectionState &state = _stateOrPending(name, config);
            state.status = McpConnectionStatus::needsAuth;
            state.error = QStringLiteral("SSE server returned 401 (authentication required)");
            _installAuthTool(name, config);
        } catch (...) {
            _markFailed(name, config, mcpErrorText(std::current_exception()));
        }
    }
    if (!registered) {
        auto closing = mcpManagerCloseQuietly(client.get(), transport.get());
        co_await closing;
        if (!self) co_return;
    }
    _emit();
}

void McpConnectionManager::_markFailed(const QString &name, const McpServerConfig &config, const QString &error) {
    mcpManagerLog(name, QStringLiteral("connect failed: ") + error);
    McpConnectionState &state = _stateOrPending(name, config);
    state.status = McpConnectionStatus::failed;
    state.error = error;
}

QCoro::Task<void> McpConnectionManager::_refreshTools(QString name, bool swallowErrors) {
    QPointer<McpConnectionManager> self(this);
    const auto live = _live(name);
    if (!live) co_return;
    try {
        std::vector<McpToolDescriptor> descriptors;
        if (live->client->capabilities().tools) {
            auto listing = live->client->listTools();
            descriptors = mcpToolsWithDistinctNames(name, co_await listing);
        }
        if (!self) co_return;
        const McpServerConfig *configured = _configured(name);
        const McpServerConfig config = configured ? *configured : McpServerConfig{};
        std::vector<std::shared_ptr<AiTool>> tools;
        for (const McpToolDescriptor &descriptor : descriptors) tools.push_back(_makeRemoteTool(name, config, descriptor, true));
        _setTools(name, std::move(tools));
        _emit();
    } catch (...) {
        if (!swallowErrors) throw;
        mcpManagerLog(name, QStringLiteral("tools/list refresh failed: ") + mcpErrorText(std::current_exception()));
    }
}

void McpConnectionManager::_installAuthTool(const QString &name, const McpServerConfig &config) {
    QPointer<McpConnectionManager> self(this);
    std::vector<std::shared_ptr<AiTool>> tools{std::make_shared<McpAuthTool>(
        name, config.transport, config.url, [self, name]() { return mcpManagerAuthorizeAction(self, name); })};
    _setTools(name, std::move(tools));
    _emit();
}

QCoro::Task<void> McpConnectionManager::_teardown(QString name) {
    std::shared_ptr<Live> live = _live(name);
    _liveConnections.erase(std::remove_if(_liveConnections.begin(), _liveConnections.end(), [&name](const auto &e) { return e.first == name; }),
                           _liveConnections.end());
    _removeTools(name);
    if (live) {
        if (live->listener) live->transport->incoming().cancel(*live->listener);
        auto closing = mcpManagerCloseQuietly(live->client.get(), live->transport.get());
        co_await closing;
    }
    _dropState(name);
}

QCoro::Task<void> McpConnectionManager::_invalidate(QString name, QString reason) {
    QPointer<McpConnectionManager> self(this);
    std::shared_ptr<Live> live = _live(name);
    _liveConnections.erase(std::remove_if(_liveConnections.begin(), _liveConnections.end(), [&name](const auto &e) { return e.first == name; }),
                           _liveConnections.end());
    if (live) {
        if (live->listener) live->transport->incoming().cancel(*live->listener);
        auto closing = mcpManagerCloseQuietly(live->client.get(), live->transport.get());
        co_await closing;
    }
    if (!self) co_return;
    McpConnectionState *state = _state(name);
    if (state && state->status == McpConnectionStatus::connected) {
        state->status = McpConnectionStatus::failed;
        state->error = reason;
        _emit();
    }
}

void McpConnectionManager::_onTransportDeath(const QString &name, const McpServerConfig &config, const QString &reason) {
    if (_disposed) return;
    const McpConnectionState *state = _state(name);
    if (!state || state->status == McpConnectionStatus::disabled || state->status == McpConnectionStatus::needsAuth) return;
    mcpManagerLog(name, QStringLiteral("transport died (") + reason + QStringLiteral(")"));
    _invalidate(name, QStringLiteral("connection lost: ") + reason);
    if (config.transport != McpTransport::stdio) _startReconnectLoop(name);
}

void McpConnectionManager::_startReconnectLoop(const QString &name) {
    const int generation = _bumpReconnectGeneration(name);
    mcpManagerLog(name, QStringLiteral("reconnect loop started (max %1 attempts)").arg(kReconnectAttempts));
    _reconnectLoop(name, generation);
}

QCoro::Task<void> McpConnectionManager::_reconnectLoop(QString name, int generation) {
    QPointer<McpConnectionManager> self(this);
    for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
        if (!self || _disposed || _generations.value(name) != generation) co_return;
        const McpServerConfig *configured = _configured(name);
        McpConnectionState *state = _state(name);
        if (!configured || configured->disabled || !state || state->status == McpConnectionStatus::needsAuth) co_return;
        mcpManagerLog(name, QStringLiteral("reconnect attempt %1/%2").arg(attempt).arg(kReconnectAttempts));
        state->status = McpConnectionStatus::pending;
        state->reconnectAttempt = attempt;
        _emit();
        const McpServerConfig config = *configured;
        auto connecting = _connect(name, config);
        co_await connecting;
        if (!self) co_return;
        state = _state(name);
        if (!state || state->status == McpConnectionStatus::connected || state->status == McpConnectionStatus::needsAuth) co_return;
        if (attempt < kReconnectAttempts) {
            QTimer wait;
            wait.setSingleShot(true);
            wait.setTimerType(Qt::PreciseTimer);  // a coarse timer may end the wait early
            wait.start(reconnectBaseDelay * (1 << (attempt - 1)));
            co_await wait;
            continue;
        }
        mcpManagerLog(name, QStringLiteral("reconnect attempts exhausted (%1), staying failed").arg(kReconnectAttempts));
        _removeTools(name);
        _emit();
    }
}

// ---- operations ----

QCoro::Task<std::shared_ptr<McpClient>> McpConnectionManager::ensureConnected(QString name) {
    QPointer<McpConnectionManager> self(this);
    if (const auto live = _live(name); live && live->client && !live->client->isClosed())
        co_return std::shared_ptr<McpClient>(live, live->client.get());
    const McpServerConfig *configured = _configured(name);
    if (!configured) throw StateError(QStringLiteral("MCP server \"") + name + QStringLiteral("\" is not configured"));
    const McpServerConfig config = *configured;
    _bumpReconnectGeneration(name);
    auto tearing = _teardown(name);
    co_await tearing;
    if (!self) throw StateError(QStringLiteral("MCP server \"") + name + QStringLiteral("\" is not connected"));
    auto connecting = _connect(name, config);
    co_await connecting;
    if (self)
        if (const auto live = _live(name); live && live->client && !live->client->isClosed())
            co_return std::shared_ptr<McpClient>(live, live->client.get());
    throw StateError(QStringLiteral("MCP server \"") + name + QStringLiteral("\" is not connected"));
}

QCoro::Task<void> McpConnectionManager::reconnect(QString name) {
    if (_disposed) co_return;
    QPointer<McpConnectionManager> self(this);
    const McpServerConfig *configured = _configured(name);
    if (!configured) co_return;
    const McpServerConfig config = *configured;
    _bumpReconnectGeneration(name);
    auto tearing = _teardown(name);
    co_await tearing;
    if (!self) co_return;
    McpConnectionState state;
    state.name = name;
    state.config = config;
    _putNewState(std::move(state));
    _emit();
    auto connecting = _connect(name, config);
    co_await connecting;
}

QCoro::Task<void> McpConnectionManager::authorize(QString name) {
    if (_disposed) co_return;
    QPointer<McpConnectionManager> self(this);
    const McpServerConfig *configured = _configured(name);
    if (!configured || !configured->url)
        throw StateError(QStringLiteral("Server \"") + name + QStringLiteral("\" is not a remote (URL-based) server"));
    McpServerConfig flow = *configured;
    if (!flow.oauth) flow.oauth = McpOAuthConfig{};
    McpConnectionState &state = _stateOrPending(name, *configured);
    state.status = McpConnectionStatus::pending;
    state.error.reset();
    _emit();
    std::exception_ptr failure;
    try {
        auto authorizing = _oauth->authorize(flow, name);
        co_await authorizing;
        if (!self) co_return;
        auto reconnecting = reconnect(name);
        co_await reconnecting;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !failure) co_return;
    McpConnectionState &failed = _stateOrPending(name, flow);
    failed.status = McpConnectionStatus::needsAuth;
    failed.error = mcpErrorText(failure);
    _installAuthTool(name, flow);
    _emit();
}

QCoro::Task<void> McpConnectionManager::clearOAuthToken(QString name) {
    auto clearing = _oauth->clearToken(name);
    co_await clearing;
}

QCoro::Task<std::optional<std::vector<std::shared_ptr<AiTool>>>> McpConnectionManager::_connectAdHoc(
    QString name, McpServerConfig config, std::shared_ptr<std::vector<std::shared_ptr<McpClient>>> kept) {
    QPointer<McpConnectionManager> self(this);
    std::unique_ptr<McpTransportConnection> transport;
    std::shared_ptr<McpClient> client;
    std::exception_ptr failure;
    std::vector<std::shared_ptr<AiTool>> tools;
    try {
        auto building = _buildTransport(config, name);
        transport = co_await building;
        const std::function<QStringList()> roots = rootsFunction;
        // The client owns its transport from here on: it lives as long as the client does.
        struct Owned {
            std::unique_ptr<McpTransportConnection> transport;
            std::unique_ptr<McpClient> client;
        };
        auto owned = std::make_shared<Owned>();
        owned->transport = std::move(transport);
        owned->client = std::make_unique<McpClient>(*owned->transport, [roots]() { return roots ? roots() : QStringList(); });
        client = std::shared_ptr<McpClient>(owned, owned->client.get());
        auto initializing = client->initialize();
        const McpServerCapabilities capabilities = co_await initializing;
        std::vector<McpToolDescriptor> descriptors;
        if (capabilities.tools) {
            auto listing = client->listTools();
            descriptors = mcpToolsWithDistinctNames(name, co_await listing);
        }
        if (!self) co_return std::nullopt;
        for (const McpToolDescriptor &descriptor : descriptors) {
            McpRemoteToolOptions options;
            options.serverName = name;
            options.toolName = descriptor.name;
            options.descriptor = descriptor;
            if (config.timeoutMs) options.timeout = std::chrono::milliseconds(*config.timeoutMs);
            options.clientGetter = [client]() { return mcpManagerFixedClient(client); };
            options.onFailure = [](const QString &server, std::exception_ptr error) {
                mcpManagerLog(server, QStringLiteral("session failure: ") + mcpErrorText(error));
            };
            options.contentSaver = _o.contentSaver;
            options.progressReporter = _o.progressReporter;
            if (McpElicitationController *controller = _o.elicitationController) {
                QPointer<McpElicitationController> guarded(controller);
                options.urlCompletionWaiter = [guarded](QString server, QString message, QString url, std::optional<QString> id) {
                    return mcpManagerWaitUrl(guarded, std::move(server), std::move(message), std::move(url), std::move(id));
                };
            }
            tools.push_back(std::make_shared<McpRemoteTool>(std::move(options)));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto closing = mcpManagerCloseQuietly(client.get(), client ? nullptr : transport.get());
        co_await closing;
        mcpManagerLog(name, QStringLiteral("agent MCP connect failed: ") + mcpErrorText(failure));
        co_return std::nullopt;
    }
    kept->push_back(client);
    co_return tools;
}

QCoro::Task<AgentMcpConnections> McpConnectionManager::connectAgentServers(std::vector<AgentMcpServerSpec> specs) {
    auto kept = std::make_shared<std::vector<std::shared_ptr<McpClient>>>();
    AgentMcpConnections result;
    for (const AgentMcpServerSpec &spec : specs) {
        if (spec.reference) {
            const QString name = spec.reference->trimmed();
            if (!_live(name)) mcpManagerLog(name, QStringLiteral("agent ref: server not connected — its tools are unavailable"));
            continue;
        }
        if (!spec.inlineConfig || !spec.inlineConfig->is_object() || spec.inlineConfig->size() != 1) continue;
        const QString name = fromStd(spec.inlineConfig->begin().key());
        McpServerConfig config;
        try {
            config = McpServerConfig::fromJson(spec.inlineConfig->begin().value(), ConfigScope::dynamic);
        } catch (const std::exception &e) {
            mcpManagerLog(name, QStringLiteral("agent MCP connect failed: ") + QString::fromUtf8(e.what()));
            continue;
        }
        auto connecting = _connectAdHoc(name, config, kept);
        const auto tools = co_await connecting;
        if (tools) result.tools.insert(result.tools.end(), tools->begin(), tools->end());
    }
    result.cleanup = [kept]() { return mcpManagerCloseKept(kept); };
    co_return result;
}

QCoro::Task<void> McpConnectionManager::dispose() {
    if (_disposed) co_return;
    _disposed = true;
    QPointer<McpConnectionManager> self(this);
    for (const QString &name : connectedServerNames()) {
        auto tearing = _teardown(name);
        co_await tearing;
        if (!self) co_return;
    }
    _snapshotsClosed = true;
    Q_EMIT snapshotsClosed();
}

}  // namespace tl
