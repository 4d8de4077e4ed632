#pragma once
// Every connection to the configured MCP servers of the signed-in user and the active
// project: compares each new server map with what is connected, opens and closes connections
// (at most 3 stdio and 20 remote ones at a time), turns each server's tools into agent tools
// (or, for a server that wants a sign-in, into one authenticate tool), reconnects remote
// servers that drop (5 attempts, 1, 2, 4 and 8 s apart) and publishes a snapshot of all states
// and tools after every change. Sub-agents get private, short-lived connections of their own.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "services/agents/subagent_definition.h"
#include "services/mcp/agent_mcp_connections.h"
#include "services/mcp/mcp_client.h"
#include "services/mcp/mcp_config.h"
#include "services/mcp/mcp_output_storage.h"

namespace tl {

class AiTool;
class McpElicitationController;
class McpOAuthProvider;
class McpHeaderSecrets;
class McpProgressReporter;
class OAuthTokenStoreBackend;
class McpTransportConnection;
class McpRemoteTool;

enum class McpConnectionStatus { pending, connected, needsAuth, failed, disabled };
QString mcpConnectionStatusName(McpConnectionStatus status);

struct McpConnectionState {
    QString name;
    McpConnectionStatus status = McpConnectionStatus::pending;
    McpServerConfig config;
    std::optional<McpServerCapabilities> capabilities;
    std::optional<McpServerInfo> serverInfo;
    std::optional<QString> instructions;
    std::optional<QString> error;
    int reconnectAttempt = 0;
};

struct McpConnectionsSnapshot {
    std::vector<McpConnectionState> states;
    std::vector<std::shared_ptr<AiTool>> tools;
    const McpConnectionState *state(const QString &name) const;
};

/// (This header stays free of the tool framework's headers: they cannot go through moc. The
/// conversations reach the manager through McpManagerToolSource.)
class McpConnectionManager : public QObject {
    Q_OBJECT
public:
    struct Options {
        McpContentSaver contentSaver;
        McpProgressReporter *progressReporter = nullptr;
        /// Answers the servers' elicitation requests, completes URL steps and serves the URL
        /// waits of remote tools (none: elicitation is declined).
        McpElicitationController *elicitationController = nullptr;
        /// Where this user's sign-in tokens are kept (none: an in-memory store).
        std::shared_ptr<OAuthTokenStoreBackend> tokenBackend;
        /// Where the user's header values are kept (none: headers are used as written).
        std::shared_ptr<McpHeaderSecrets> headerSecrets;
        /// Opens the sign-in page (none: the system browser).
        std::function<void(const QString &url)> browserOpener;
    };
    static constexpr int kStdioBatch = 3;
    static constexpr int kRemoteBatch = 20;
    static constexpr int kReconnectAttempts = 5;

    explicit McpConnectionManager(Options options, QObject *parent = nullptr);
    ~McpConnectionManager() override;

    /// Workspace roots for "roots/list"; the working directory of stdio servers.
    std::function<QStringList()> rootsFunction;
    std::function<std::optional<QString>()> workingDirectoryFunction;
    /// The first reconnect wait (doubled after every failed attempt).
    std::chrono::milliseconds reconnectBaseDelay{1000};

    /// Tears down removed and changed servers and publishes; connects in the background.
    QCoro::Task<void> updateConfig(McpServerMap servers);
    const McpConnectionsSnapshot &snapshot() const { return _snapshot; }
    bool isDisposed() const { return _disposed; }

    /// The client of the live connection of that name (also when it has been closed).
    std::shared_ptr<McpClient> tryGetClient(const QString &name) const;
    QStringList connectedServerNames() const;
    /// Every server's agent tools, as the latest snapshot lists them.
    const std::vector<std::shared_ptr<AiTool>> &tools() const { return _allTools; }
    QCoro::Task<std::shared_ptr<McpClient>> ensureConnected(QString name);
    QCoro::Task<void> reconnect(QString name);
    QCoro::Task<void> authorize(QString name);
    QCoro::Task<void> clearOAuthToken(QString name);
    QCoro::Task<AgentMcpConnections> connectAgentServers(std::vector<AgentMcpServerSpec> specs);
    QCoro::Task<void> dispose();

    McpOAuthProvider &oauth() { return *_oauth; }

Q_SIGNALS:
    /// A new snapshot was published (read it with `snapshot()`).
    void snapshotPublished();
    /// The snapshot stream ended (dispose).
    void snapshotsClosed();

private:
    struct Live;
    QCoro::Task<void> _connect(QString name, McpServerConfig config);
    QCoro::Task<std::unique_ptr<McpTransportConnection>> _buildTransport(McpServerConfig config, QString name);
    QCoro::Task<McpStringMap> _resolveHeaders(McpServerConfig config, QString name);
    QCoro::Task<void> _refreshTools(QString name, bool swallowErrors = true);
    QCoro::Task<void> _teardown(QString name);
    QCoro::Task<void> _invalidate(QString name, QString reason);
    QCoro::Task<void> _processBatched(std::vector<std::pair<QString, McpServerConfig>> items, int n);
    QCoro::Task<void> _batchWorker(std::shared_ptr<std::vector<std::pair<QString, McpServerConfig>>> queue);
    QCoro::Task<void> _reconnectLoop(QString name, int generation);
    QCoro::Task<std::optional<std::vector<std::shared_ptr<AiTool>>>> _connectAdHoc(QString name, McpServerConfig config,
                                                                                  std::shared_ptr<std::vector<std::shared_ptr<McpClient>>> kept);
    void _onTransportDeath(const QString &name, const McpServerConfig &config, const QString &reason);
    void _startReconnectLoop(const QString &name);
    void _installAuthTool(const QString &name, const McpServerConfig &config);
    void _markFailed(const QString &name, const McpServerConfig &config, const QString &error);
    std::shared_ptr<McpRemoteTool> _makeRemoteTool(const QString &name, const McpServerConfig &config,
                                                   const McpToolDescriptor &descriptor, bool shared);
    int _bumpReconnectGeneration(const QString &name);
    void _emit();
    void _rebuildToolsCache();

    McpConnectionState *_state(const QString &name);
    /// The existing state, or a new pending one (at the end) for `config`.
    McpConnectionState &_stateOrPending(const QString &name, const McpServerConfig &config);
    void _putNewState(McpConnectionState state);
    void _dropState(const QString &name);
    void _setTools(const QString &name, std::vector<std::shared_ptr<AiTool>> tools);
    bool _removeTools(const QString &name);
    std::shared_ptr<Live> _live(const QString &name) const;
    const McpServerConfig *_configured(const QString &name) const;

    Options _o;
    std::unique_ptr<McpOAuthProvider> _oauth;
    std::vector<std::pair<QString, std::shared_ptr<Live>>> _liveConnections;
    std::vector<McpConnectionState> _states;
    std::vector<std::pair<QString, std::vector<std::shared_ptr<AiTool>>>> _toolsByServer;
    QHash<QString, int> _generations;
    std::vector<std::shared_ptr<AiTool>> _allTools;
    McpServerMap _configuredServers;
    McpConnectionsSnapshot _snapshot;
    bool _snapshotsClosed = false;
    bool _disposed = false;
};

/// Whether two configurations open the same connection (scope aside).
bool mcpSameWire(const McpServerConfig &a, const McpServerConfig &b);

}  // namespace tl
