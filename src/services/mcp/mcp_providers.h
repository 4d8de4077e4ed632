#pragma once
// The MCP client as the signed-in user's session sees it: the configuration loader and its
// file watch, the plugin servers laid under the configured ones, the connection manager fed
// with every new configuration, the catalogue of one connected server, and the list of
// official remote servers from the public MCP registry.
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/mcp/mcp_client.h"
#include "services/mcp/mcp_config.h"
#include "services/mcp/mcp_connection_manager.h"

namespace tl {

class McpConfigLoader;
class McpConfigWatch;
class McpManagerToolSource;

struct McpServerCatalog {
    std::vector<McpToolDescriptor> tools;
    std::vector<McpResourceDescriptor> resources;
    std::vector<McpPromptDescriptor> prompts;
};

/// The servers enabled plugins contribute for a user, named "plugin:" + plugin + ":" + server,
/// and their failures as "plugin: message" lines.
struct McpPluginServers {
    McpServerMap servers;
    QStringList errors;
};
using McpPluginServersSource = std::function<QCoro::Task<McpPluginServers>(QString userId)>;

/// The tools, resources and prompts of a server connected through `manager` (each list empty
/// on failure, all empty when the server is not connected or the manager is gone).
QCoro::Task<McpServerCatalog> mcpServerCatalog(QPointer<McpConnectionManager> manager, QString serverName);

/// The configuration the manager connects: plugin servers first, every configured server over
/// them (in the plugin server's place when the name is taken); in plugin-only mode only the
/// plugin servers and no pending approvals.
McpConfig mergeMcpConfigWithPlugins(const McpConfig &configured, const McpServerMap &pluginServers, const QStringList &pluginErrors,
                                    bool pluginOnly);

class McpProviders : public QObject {
    Q_OBJECT
public:
    struct Options {
        std::function<QString()> userId;  // empty when signed out ("anon" for the files)
        std::function<QString()> projectId;
        /// The active project's folder on this device (empty when none).
        std::function<QString()> projectRoot;
        McpPluginServersSource pluginServers;  // none: no plugin servers
        std::function<Json()> managedSettings;  // none: no managed layer
        McpConnectionManager::Options manager;
    };

    explicit McpProviders(Options options, QObject *parent = nullptr);
    ~McpProviders() override;

    /// Starts watching the configuration (emits at once) and connecting what it names.
    void start();
    /// The watched values changed (sign-in, active project, plugins, managed settings): a fresh
    /// configuration is read at once and the manager diffs it.
    void rebuild();
    QCoro::Task<void> dispose();

    McpConfigLoader &loader() { return *_loader; }
    McpConnectionManager &manager() { return *_manager; }
    /// The manager as the source of the user's conversations' MCP tools; their registries follow
    /// the manager's tools.
    const std::shared_ptr<McpManagerToolSource> &toolSource() const { return _toolSource; }
    /// Where the user's header values go (none: they are written as typed).
    const std::shared_ptr<McpHeaderSecrets> &headerSecrets() const { return _o.manager.headerSecrets; }
    const std::optional<McpConfig> &config() const { return _config; }
    const std::optional<QString> &configError() const { return _configError; }

    /// The tools, resources and prompts of a connected server (each list empty on failure).
    QCoro::Task<McpServerCatalog> serverCatalog(QString serverName) { return mcpServerCatalog(_manager.get(), std::move(serverName)); }

Q_SIGNALS:
    void configChanged();

private:
    void _onConfig(const McpConfig &config);
    void _applyConfig(const McpConfig &configured, const McpPluginServers &plugins);
    /// Moves header values written in the clear (by hand, or before they were kept in secure
    /// storage) out of the files; the servers go on with the clear values meanwhile.
    void _migrateHeaderSecrets(const McpConfig &configured);
    int _configGeneration = 0;
    bool _migratingHeaders = false;

    Options _o;
    std::unique_ptr<McpConfigLoader> _loader;
    std::unique_ptr<McpConfigWatch> _watch;
    std::unique_ptr<McpConnectionManager> _manager;
    std::shared_ptr<McpManagerToolSource> _toolSource;
    std::optional<McpConfig> _config;
    std::optional<QString> _configError;
};

/// The official remote servers of the public MCP registry, loaded once per process.
class McpOfficialRegistry {
public:
    static constexpr std::chrono::milliseconds kTimeLimit{5000};
    /// The registry's HTTPS origin (TL_MCP_REGISTRY_URL; none configured: nothing is marked
    /// official and nothing is fetched).
    static QString host();
    static QCoro::Task<void> ensureLoaded();
    static std::optional<QString> normalizeUrl(const QString &url);
    static bool isOfficialUrl(const QString &url);
    /// Reads the registry's answer into the set of official URLs (none when unusable).
    static std::optional<QSet<QString>> parseListing(const QByteArray &body);
    static void resetForTesting();
};

}  // namespace tl
