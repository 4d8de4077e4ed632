/*
 * Turns configuration files, plugin servers and managed settings into the one server map that the
 * connection manager works from. A configuration from the watch goes through _onConfig, which may
 * wait for the plugin servers, and then _applyConfig, which merges, announces and hands over the
 * result. A generation counter drops merges that a newer configuration has overtaken, and clear
 * header values are moved out of the files alongside, ending in a rebuild. The rest reads the
 * catalogue of one connected server and keeps a process-wide set of official registry URLs, which
 * stays unset until a fetch succeeds.
 */
#include "services/mcp/mcp_providers.h"

#include <QPointer>

#include <QNetworkAccessManager>
#include <QProcessEnvironment>
#include <QTimer>
#include <QUrl>

#include <algorithm>

#include "services/mcp/auth/oauth_http.h"
#include "services/mcp/mcp_config_loader.h"
#include "services/mcp/mcp_header_secrets.h"
#include "services/mcp/mcp_manager_tool_source.h"
#include "utils/log.h"
#include "utils/settings/managed_settings.h"

namespace tl {

namespace {

// Unset means not loaded yet, while an empty set means loaded with nothing listed; ensureLoaded
// fetches only in the first case.
std::optional<QSet<QString>> g_mcpOfficialUrls;
// Keeps a second ensureLoaded call from fetching while the first is suspended.
bool g_mcpRegistryLoading = false;

// Turns any failure of one list into an empty list, so that one failing request does not cost the
// catalogue its other lists.
template <typename T>
QCoro::Task<std::vector<T>> mcpSafeFetchList(QCoro::Task<std::vector<T>> task) {
    try {
        co_return co_await task;
    } catch (...) {
        co_return std::vector<T>{};
    }
}

}  // namespace

// Plugin servers go in first and configured ones are put over them, so a configured server wins a
// shared name. With pluginOnly the configured servers and pending approvals are left out, but the
// file paths are still carried over.
McpConfig mergeMcpConfigWithPlugins(const McpConfig &configured, const McpServerMap &pluginServers, const QStringList &pluginErrors,
                                    bool pluginOnly) {
    McpConfig merged;
    merged.servers = pluginServers;
    if (!pluginOnly)
        for (const auto &[name, config] : configured.servers) putServer(merged.servers, name, config);
    merged.userConfigPath = configured.userConfigPath;
    merged.scopePaths = configured.scopePaths;
    if (!pluginOnly) merged.pendingApproval = configured.pendingApproval;
    merged.errors = pluginErrors;
    return merged;
}

// The callbacks are copied into the lambdas and called on each use, so a changed user, project or
// folder is seen without building the loader or manager again.
McpProviders::McpProviders(Options options, QObject *parent) : QObject(parent), _o(std::move(options)) {
    const auto userId = _o.userId;
    const auto projectId = _o.projectId;
    _loader = std::make_unique<McpConfigLoader>(
        [userId] {
            // A signed-out user still needs a name for the files, hence "anon"; _onConfig reads
            // the raw id instead and skips plugin servers when it is empty.
            const QString id = userId ? userId() : QString();
            return id.isEmpty() ? QStringLiteral("anon") : id;
        },
        [projectId] { return projectId ? projectId() : QStringLiteral("default-sandbox"); });
    _manager = std::make_unique<McpConnectionManager>(_o.manager);
    const auto projectRoot = _o.projectRoot;
    _manager->workingDirectoryFunction = [projectRoot]() -> std::optional<QString> {
        const QString root = projectRoot ? projectRoot() : QString();
        if (root.isEmpty()) return std::nullopt;
        return root;
    };
    _manager->rootsFunction = [projectRoot]() -> QStringList {
        const QString root = projectRoot ? projectRoot() : QString();
        return root.isEmpty() ? QStringList() : QStringList{root};
    };
    _toolSource = std::make_shared<McpManagerToolSource>(_manager.get());
    // The tool source is shared and can outlive this object, so the callback holds a QPointer and
    // answers with an empty list once the object is gone.
    _toolSource->pendingApprovals = [self = QPointer<McpProviders>(this)] {
        QStringList names;
        if (self && self->_config)
            for (const auto &[name, config] : self->_config->pendingApproval) names << name;
        return names;
    };
    // Every conversation's registry follows the manager's tools.
    connect(_manager.get(), &McpConnectionManager::snapshotPublished, this, [source = _toolSource] { source->resync(); });
}

// Defined here because the header only forward-declares the loader and watch types, and unique_ptr
// needs them complete to delete them.
McpProviders::~McpProviders() = default;

// Both signals are connected before the watch starts, because it emits at once and the first
// configuration would otherwise be missed. After the manager is disposed this does nothing.
void McpProviders::start() {
    if (_manager->isDisposed()) return;
    _watch = _loader->watch();
    connect(_watch.get(), &McpConfigWatch::configChanged, this, [this](const McpConfig &config) { _onConfig(config); });
    connect(_watch.get(), &McpConfigWatch::loadFailed, this, [this](const QString &error) {
        // The connections stay as they are; the settings pages show the error.
        _configError = error;
        Q_EMIT configChanged();
    });
    _watch->start();
}

// Destroys the current watch, so it must not run inside one of that watch's own signals.
void McpProviders::rebuild() {
    if (_watch) _watch->cancel();
    _watch.reset();
    start();
}

void McpProviders::_onConfig(const McpConfig &configured) {
    _migrateHeaderSecrets(configured);
    const QString userId = _o.userId ? _o.userId() : QString();
    // Raised even when no plugin servers are read, so that signing out also invalidates a plugin
    // read still under way for the earlier user.
    const int generation = ++_configGeneration;
    if (userId.isEmpty() || !_o.pluginServers) {
        _applyConfig(configured, {});
        return;
    }
    // Plugin servers may take a while (a bundle is unpacked); a newer configuration that
    // arrives meanwhile wins, so configurations apply in the order they came.
    QPointer<McpProviders> self(this);
    auto reading = _o.pluginServers(userId);
    // Everything is passed as a parameter because parameters are copied into the coroutine's
    // frame. Captures would live in the temporary lambda, which is gone after the first
    // suspension.
    [](QPointer<McpProviders> self, McpConfig configured, int generation, QCoro::Task<McpPluginServers> reading) -> QCoro::Task<void> {
        McpPluginServers plugins;
        try {
            plugins = co_await std::move(reading);
        } catch (const std::exception &e) {
            // A failed plugin read becomes an error line, and the configured servers are still
            // applied.
            plugins.errors << QString::fromUtf8(e.what());
        }
        // If configuration 1 is still waiting when configuration 2 arrives, the counter stands at
        // 2, so the first one resumes, finds 1 != 2 and is dropped. The pointer is tested first
        // because the object may have been destroyed meanwhile.
        if (!self || generation != self->_configGeneration) co_return;
        self->_applyConfig(configured, plugins);
    }(self, configured, generation, std::move(reading));
}

void McpProviders::_migrateHeaderSecrets(const McpConfig &configured) {
    const std::shared_ptr<McpHeaderSecrets> secrets = headerSecrets();
    // One migration at a time: configurations that arrive while it runs do not start another.
    if (!secrets || _migratingHeaders) return;
    const bool clear = std::any_of(configured.servers.begin(), configured.servers.end(),
                                   [](const auto &entry) { return McpHeaderSecrets::hasClearValues(entry.second); });
    if (!clear) return;
    _migratingHeaders = true;
    [](QPointer<McpProviders> self, std::shared_ptr<McpHeaderSecrets> secrets) -> QCoro::Task<void> {
        bool rewritten = false;
        try {
            auto migrating = secrets->migrate(*self->_loader);
            rewritten = co_await std::move(migrating);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[MCP] header values stay in the configuration file: ") + QString::fromUtf8(e.what()));
        }
        if (!self) co_return;
        // Cleared after a failure too, so the next configuration with clear values tries again.
        self->_migratingHeaders = false;
        // Read again once the watch that may be emitting right now has returned.
        if (rewritten) QTimer::singleShot(0, self.data(), [self] { if (self) self->rebuild(); });
    }(QPointer<McpProviders>(this), secrets);
}

void McpProviders::_applyConfig(const McpConfig &configured, const McpPluginServers &plugins) {
    const Json managed = _o.managedSettings ? _o.managedSettings() : Json::object();
    const bool pluginOnly = isRestrictedToPluginOnly(managed, QStringLiteral("mcp"));
    _config = mergeMcpConfigWithPlugins(configured, plugins.servers, plugins.errors, pluginOnly);
    _configError.reset();
    // Emitted after _config is replaced and before the manager is updated: a slot sees the new
    // configuration but still the old connections.
    Q_EMIT configChanged();
    _manager->updateConfig(_config->servers);
}

QCoro::Task<void> McpProviders::dispose() {
    // The watch ends first, so it delivers no further configuration while the connections close.
    if (_watch) _watch->cancel();
    _watch.reset();
    auto disposing = _manager->dispose();
    co_await disposing;
}

QCoro::Task<McpServerCatalog> mcpServerCatalog(QPointer<McpConnectionManager> manager, QString serverName) {
    McpServerCatalog catalog;
    if (!manager) co_return catalog;
    const McpConnectionState *state = manager->snapshot().state(serverName);
    if (!state || state->status != McpConnectionStatus::connected) co_return catalog;
    // Holding the shared pointer keeps the client alive across the waits below, even if the
    // manager lets go of it.
    const std::shared_ptr<McpClient> client = manager->tryGetClient(serverName);
    if (!client) co_return catalog;
    const McpServerCapabilities capabilities = state->capabilities.value_or(McpServerCapabilities{});
    // The three lists are asked for side by side; a failing one is empty.
    auto tools = mcpSafeFetchList(capabilities.tools ? client->listTools() : []() -> QCoro::Task<std::vector<McpToolDescriptor>> {
        co_return std::vector<McpToolDescriptor>{};
    }());
    auto resources = mcpSafeFetchList(capabilities.resources ? client->listResources()
                                                             : []() -> QCoro::Task<std::vector<McpResourceDescriptor>> {
        co_return std::vector<McpResourceDescriptor>{};
    }());
    auto prompts = mcpSafeFetchList(capabilities.prompts ? client->listPrompts() : []() -> QCoro::Task<std::vector<McpPromptDescriptor>> {
        co_return std::vector<McpPromptDescriptor>{};
    }());
    catalog.tools = co_await tools;
    catalog.resources = co_await resources;
    catalog.prompts = co_await prompts;
    co_return catalog;
}

// ---- official registry ----

QString McpOfficialRegistry::host() {
    return QProcessEnvironment::systemEnvironment().value(QStringLiteral("TL_MCP_REGISTRY_URL")).trimmed();
}

std::optional<QString> McpOfficialRegistry::normalizeUrl(const QString &url) {
    const QUrl parsed(url);
    if (!parsed.isValid() || parsed.host().isEmpty()) return std::nullopt;
    QString authority = parsed.authority(QUrl::FullyEncoded).toLower();
    if (authority.isEmpty()) authority = parsed.host().toLower();
    QString text = parsed.scheme().toLower() + QStringLiteral("://") + authority + parsed.path(QUrl::FullyEncoded);
    if (text.endsWith(QLatin1Char('/'))) text.chop(1);
    return text;
}

bool McpOfficialRegistry::isOfficialUrl(const QString &url) {
    if (!g_mcpOfficialUrls) return false;
    const auto normalized = normalizeUrl(url);
    return normalized && g_mcpOfficialUrls->contains(*normalized);
}

// A body that is not a JSON object gives none, and an object without "servers" gives an empty set,
// which counts as loaded. Malformed entries are skipped one by one, but a "servers" or "remotes"
// of the wrong type throws and rejects the whole listing.
std::optional<QSet<QString>> McpOfficialRegistry::parseListing(const QByteArray &body) {
    const auto json = parseJson(body);
    if (!json || !json->is_object()) return std::nullopt;
    QSet<QString> urls;
    const auto servers = json->find("servers");
    if (servers != json->end() && !servers->is_array()) throw McpTypeError(QStringLiteral("servers is not a list"));
    if (servers == json->end()) return urls;
    for (const Json &entry : *servers) {
        if (!entry.is_object()) continue;
        const auto server = entry.find("server");
        if (server == entry.end() || !server->is_object()) continue;
        const auto remotes = server->find("remotes");
        if (remotes == server->end()) continue;
        if (!remotes->is_array()) throw McpTypeError(QStringLiteral("remotes is not a list"));
        for (const Json &remote : *remotes) {
            if (!remote.is_object()) continue;
            const auto url = remote.find("url");
            if (url == remote.end() || !url->is_string()) continue;
            if (const auto normalized = normalizeUrl(fromStd(url->get<std::string>()))) urls.insert(*normalized);
        }
    }
    return urls;
}

QCoro::Task<void> McpOfficialRegistry::ensureLoaded() {
    // There is no suspension between this test and setting the loading flag, so two callers on one
    // thread cannot both pass.
    if (g_mcpOfficialUrls || g_mcpRegistryLoading) co_return;
    const QString origin = host();
    if (origin.isEmpty()) co_return;
    g_mcpRegistryLoading = true;
    QNetworkAccessManager nam;
    try {
        QUrl url(origin);
        // Replaces any path in the configured origin; only its scheme and authority matter.
        url.setPath(QStringLiteral("/mcp-registry/v0/servers"));
        url.setQuery(QStringLiteral("version=latest&visibility=commercial"));
        auto fetching = oauthHttpRequest(nam, "GET", url, {}, {}, kTimeLimit);
        const OAuthHttpResponse response = co_await fetching;
        if (response.status == 200) {
            if (auto urls = parseListing(response.body)) {
                g_mcpOfficialUrls = std::move(*urls);
                logLine(QStringLiteral("[mcp-registry] Loaded %1 official MCP URLs").arg(g_mcpOfficialUrls->size()));
            }
        }
    } catch (...) {
        logLine(QStringLiteral("[mcp-registry] fetch failed: ") + mcpErrorText(std::current_exception()));
    }
    // Reached after success, a status other than 200 and an exception alike. Unless a list was
    // stored, a later call fetches again.
    g_mcpRegistryLoading = false;
}

void McpOfficialRegistry::resetForTesting() {
    g_mcpOfficialUrls.reset();
    g_mcpRegistryLoading = false;
}

}  // namespace tl
