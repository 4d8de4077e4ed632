/*
 * Connects the MCP settings page to the signed-in user's MCP client. attach() follows the client
 * through scope changes, and its two signals lead to refresh() for a new configuration and
 * rebuildRows() for a new snapshot. The getters read the client's current configuration directly,
 * so apart from the server rows no configuration is cached here. File changes go through
 * writeConfig() and connection operations through a coroutine in runAction(); both report their
 * end with actionFinished.
 */
#include "app/settings/mcp_settings_page.h"

#include <QTimer>

#include <qcoro/qcorotimer.h>

#include "app/app_layout_manager.h"
#include "app/coding/coding_workspace.h"
#include "app/guarded_launcher.h"
#include "app/router.h"
#include "app/settings/mcp_server_card.h"
#include "app/settings/settings_context.h"
#include "services/mcp/mcp_config_loader.h"
#include "services/mcp/mcp_providers.h"
#include "utils/log.h"

namespace tl {

namespace {

// The three objects come as guarded pointers because popping routes and the pause give each of
// them time to be destroyed; each is tested right before its use.
QCoro::Task<void> mcpOpenConfigInEditor(QPointer<AppRouter> router, QPointer<LayoutState> layout,
                                        QPointer<CodingWorkspace> workspace, QString path) {
    // Back to the first route: the settings pages and whatever lies over the main page close.
    if (router)
        while (router->canPop()) router->pop();
    if (layout) AppLayoutManager::openCodingPanel(*layout);
    QTimer pause;
    pause.setSingleShot(true);
    pause.start(50);
    // The coroutine resumes when the 50 ms timer fires. The timer lives in the coroutine frame, so
    // it stays valid while suspended.
    co_await pause;
    if (workspace) workspace->openMcpConfigInEditor(path);
    else logLine(QStringLiteral("[mcp/settings] no coding workspace to open ") + path);
}

}  // namespace

McpSettingsPageModel::McpSettingsPageModel(QObject *parent)
    : SettingsBoundModel(parent), _servers(new McpServerListModel(this)) {}

McpSettingsPageModel::McpSettingsPageModel(SettingsContext *context, QObject *parent) : McpSettingsPageModel(parent) {
    setContext(context);
}

void McpSettingsPageModel::bind() {
    connect(context(), &SettingsContext::scopeChanged, this, [this] { attach(); });
    attach();
}

McpSettingsPageModel::~McpSettingsPageModel() = default;

// The static cast holds because attach() is the one place that sets _providerObject, and it stores
// a McpProviders there. Once the client is destroyed the guarded pointer gives null.
McpProviders *McpSettingsPageModel::providers() const { return static_cast<McpProviders *>(_providerObject.data()); }

// Connections are renewed only when the client differs, but the refresh and the snapshot signal
// follow in either case, so cards and open details panels always catch up with the new scope.
void McpSettingsPageModel::attach() {
    McpProviders *providers = scopeInputs().mcp;
    if (providers != this->providers()) {
        disconnect(_configConnection);
        disconnect(_snapshotConnection);
        _providerObject = providers;
        if (providers) {
            _configConnection = connect(providers, &McpProviders::configChanged, this, [this] { refresh(); });
            _snapshotConnection = connect(&providers->manager(), &McpConnectionManager::snapshotPublished, this, [this] {
                // The rows are rebuilt before the signal, so whoever handles snapshotChanged
                // already finds the new states in the list.
                rebuildRows();
                Q_EMIT snapshotChanged();
            });
        }
    }
    refresh();
    Q_EMIT snapshotChanged();
}

// An error takes precedence over a configuration the client may still hold. "loaded" therefore
// means that client and configuration both exist, and the getters that test for it dereference
// them without a further check.
QString McpSettingsPageModel::configState() const {
    if (!providers()) return QStringLiteral("loading");
    if (providers()->configError()) return QStringLiteral("error");
    return providers()->config() ? QStringLiteral("loaded") : QStringLiteral("loading");
}

QString McpSettingsPageModel::configError() const {
    return providers() && providers()->configError() ? *providers()->configError() : QString();
}

QString McpSettingsPageModel::userConfigPath() const {
    return providers() && providers()->config() ? providers()->config()->userConfigPath : QString();
}

QStringList McpSettingsPageModel::pendingApprovals() const {
    QStringList names;
    if (configState() != QStringLiteral("loaded")) return names;
    for (const auto &[name, config] : providers()->config()->pendingApproval) names << name;
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) { return QString::compare(a, b) < 0; });
    return names;
}

QStringList McpSettingsPageModel::pluginErrors() const {
    if (configState() != QStringLiteral("loaded")) return {};
    return providers()->config()->errors;
}

void McpSettingsPageModel::refresh() {
    ensureOfficialRegistry();
    rebuildRows();
    Q_EMIT changed();
}

void McpSettingsPageModel::rebuildRows() {
    if (configState() != QStringLiteral("loaded")) {
        // While loading or after an error the list is emptied, so no card stays that could be
        // acted upon without a configuration.
        _servers->setRows({});
        return;
    }
    _servers->setRows(mcpServerRows(providers()->config()->servers, providers()->manager().snapshot().states,
                                    [](const QString &url) { return McpOfficialRegistry::isOfficialUrl(url); }));
}

void McpSettingsPageModel::ensureOfficialRegistry() {
    if (!providers()) return;
    // Started on every new configuration and not awaited; once the list arrives the official
    // badges show.
    QPointer<McpSettingsPageModel> self(this);
    launchGuarded(this, [](QPointer<McpSettingsPageModel> self) -> QCoro::Task<void> {
        auto loading = McpOfficialRegistry::ensureLoaded();
        co_await loading;
        // Only the rows are rebuilt. Calling refresh() here would enter ensureOfficialRegistry()
        // again after each load and go round without end.
        if (self) self->rebuildRows();
    }(self));
}

void McpSettingsPageModel::finishAction(const QString &action, const QString &name) { Q_EMIT actionFinished(action, name); }

// The write runs synchronously, which is why callers can capture by reference. A failure in the
// write or the rebuild is logged, and finishAction() follows either way: actionFinished says that
// the action ended, not that it succeeded. Without a client nothing runs and no signal comes.
void McpSettingsPageModel::writeConfig(const QString &action, const QString &name, const std::function<void()> &write) {
    if (!providers()) return;
    try {
        write();
        // Read the files again at once: the watch misses a file whose folder the write created.
        providers()->rebuild();
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[mcp/settings] %1 of %2 failed: %3").arg(action, name, QString::fromUtf8(e.what())));
    }
    finishAction(action, name);
}

void McpSettingsPageModel::approve(const QString &name) {
    writeConfig(QStringLiteral("approve"), name, [&] { providers()->loader().setProjectServerApproved(name); });
}

void McpSettingsPageModel::deny(const QString &name) {
    if (!providers() || !providers()->config()) return;
    // pending points into the current configuration, so the disabled copy is made from it before
    // the write replaces anything.
    const McpServerConfig *pending = findServer(providers()->config()->pendingApproval, name);
    if (!pending) return;
    // A disabled local entry of the same name overrides the shared one for this device only.
    const McpServerConfig disabled = pending->copyWith(true);
    writeConfig(QStringLiteral("deny"), name, [&] { providers()->loader().upsertServer(ConfigScope::local, name, disabled); });
}

void McpSettingsPageModel::openConfigFile() {
    // The path is taken as a value here, since the coroutine outlives this page and cannot ask it
    // later.
    const QString path = userConfigPath();
    if (path.isEmpty()) return;
    SettingsContext *context = this->context();
    if (!context) return;
    QPointer<LayoutState> layout = context->layout;
    // Leaving the settings destroys this page: the steps run under the settings context.
    launchGuarded(context, mcpOpenConfigInEditor(context->router, layout, context->codingWorkspace, path));
}

// The status comes from the same function the list model uses, so the menu fits the status its
// card shows. An unknown name gives an empty menu.
QVariantList McpSettingsPageModel::menuItems(const QString &name) const {
    QVariantList out;
    const McpServerRow *row = _servers->row(name);
    if (!row) return out;
    const McpConnectionStatus status = mcpCardStatus(row->config, row->state ? &*row->state : nullptr);
    for (const McpCardMenuItem &item : mcpOverflowItems(row->config, status))
        out << QVariantMap{{QStringLiteral("label"), item.label}, {QStringLiteral("value"), item.value}};
    return out;
}

QString McpSettingsPageModel::deleteTitle(const QString &name) const { return mcpDeleteTitle(name); }

QString McpSettingsPageModel::deleteContent(const QString &name) const {
    const McpServerRow *row = _servers->row(name);
    return row ? mcpDeleteContent(row->config.scope) : QString();
}

void McpSettingsPageModel::runAction(const QString &name, const QString &value) {
    const McpServerRow *row = _servers->row(name);
    if (!providers() || !row) return;
    // Copied because row points into the list model's vector, which a rebuild during the write can
    // change.
    const McpServerConfig config = row->config;
    if (value == QStringLiteral("toggle")) {
        if (config.scope == ConfigScope::project) {
            // The shared entry stays as it is for the other collaborators; the local copy wins.
            const McpServerConfig copy = config.copyWith(!config.disabled);
            writeConfig(value, name, [&] { providers()->loader().upsertServer(ConfigScope::local, name, copy); });
        } else if (config.scope == ConfigScope::user || config.scope == ConfigScope::local) {
            // The current disabled flag is passed as the new enabled flag, which flips it: a
            // server with disabled = true is written as enabled = true.
            writeConfig(value, name, [&] { providers()->loader().setServerEnabled(config.scope, name, config.disabled); });
        }
        return;
    }
    QPointer<McpSettingsPageModel> self(this);
    QPointer<McpProviders> providers(this->providers());
    // Everything the coroutine needs arrives as a value parameter, so it depends neither on the
    // page nor on this local lambda after a suspension.
    auto connection = [](QPointer<McpSettingsPageModel> self, QPointer<McpProviders> providers, QString name,
                         QString value) -> QCoro::Task<void> {
        // Failures of these show as the server's status and error text.
        try {
            if (value == QStringLiteral("reconnect")) {
                auto t = providers->manager().reconnect(name);
                co_await t;
            } else if (value == QStringLiteral("authorize")) {
                auto t = providers->manager().authorize(name);
                co_await t;
            } else if (value == QStringLiteral("clear_auth")) {
                auto cleared = providers->manager().clearOAuthToken(name);
                co_await cleared;
                // The token is cleared before reconnecting, so the new connection starts without
                // it. The client is tested again because it may have gone during the first await.
                if (providers) {
                    auto t = providers->manager().reconnect(name);
                    co_await t;
                }
            }
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[mcp/settings] %1 of %2 failed: %3").arg(value, name, QString::fromUtf8(e.what())));
        }
        if (self) self->finishAction(value, name);
    };
    // Launched under the client and not the page, so a reconnect or authorization goes on when the
    // settings are closed; the page is told at the end only if it still exists.
    launchGuarded(providers, connection(self, providers, name, value));
}

void McpSettingsPageModel::removeServer(const QString &name) {
    const McpServerRow *row = _servers->row(name);
    if (!row || !mcpServerEditable(row->config.scope)) return;
    // The scope is saved before the write for the same reason as in runAction(): row may not
    // survive the rebuild.
    const ConfigScope scope = row->config.scope;
    writeConfig(QStringLiteral("delete"), name, [&] { providers()->loader().removeServer(scope, name); });
}

}  // namespace tl
