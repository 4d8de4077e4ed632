/*
 * Reads one MCP server's catalogue and turns it into three sections a view can show. A change of
 * page, name or connection flag, or a snapshot signal from the page, ends in reload(), which
 * either goes idle or starts a coroutine that reads through the page's client. A serial number
 * shared by reload() and the coroutine lets only the newest read publish its outcome, so
 * overlapping reads need no cancelling.
 */
#include "app/settings/mcp_server_details.h"

#include "app/guarded_launcher.h"
#include "app/settings/mcp_server_card.h"
#include "app/settings/mcp_settings_page.h"
#include "services/mcp/mcp_providers.h"

namespace tl {

namespace {

QVariantMap mcpListSection(const QStringList &items) {
    const McpNamedListView view = mcpNamedListView(items);
    return {{QStringLiteral("count"), view.count}, {QStringLiteral("shown"), view.shown}, {QStringLiteral("more"), view.more}};
}

}  // namespace

McpServerDetailsModel::McpServerDetailsModel(QObject *parent) : QObject(parent) {}

void McpServerDetailsModel::setPage(McpSettingsPageModel *page) {
    if (page == _page.data()) return;
    // The old page's connection has to go first, or its snapshots would go on reloading a panel
    // that now belongs to another page.
    disconnect(_snapshotConnection);
    _page = page;
    if (page) _snapshotConnection = connect(page, &McpSettingsPageModel::snapshotChanged, this, [this] { reload(); });
    Q_EMIT inputsChanged();
    reload();
}

void McpServerDetailsModel::setServerName(const QString &name) {
    if (name == _serverName) return;
    _serverName = name;
    Q_EMIT inputsChanged();
    reload();
}

void McpServerDetailsModel::setConnected(bool connected) {
    if (connected == _connected) return;
    _connected = connected;
    Q_EMIT inputsChanged();
    reload();
}

void McpServerDetailsModel::reload() {
    // The serial rises even when this call goes idle below, so a read still running from before a
    // disconnect is dropped when it finishes.
    const int serial = ++_serial;
    McpProviders *providers = _page ? _page->providers() : nullptr;
    if (!_connected || !providers || _serverName.isEmpty()) {
        _state = QStringLiteral("idle");
        _error.clear();
        Q_EMIT changed();
        return;
    }
    // A reload keeps showing the lists it has until the new ones arrive.
    if (_state != QStringLiteral("loaded")) {
        _state = QStringLiteral("loading");
        Q_EMIT changed();
    }
    QPointer<McpServerDetailsModel> self(this);
    auto reading = providers->serverCatalog(_serverName);
    // The lambda captures nothing: it is a temporary, and captures would die with it at the first
    // suspension, while parameters live in the coroutine frame.
    launchGuarded(this, [](QPointer<McpServerDetailsModel> self, int serial, QCoro::Task<McpServerCatalog> reading) -> QCoro::Task<void> {
        McpServerCatalog catalog;
        QString error;
        try {
            catalog = co_await std::move(reading);
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        }
        // self is tested before its serial because the panel may be gone after the await. With
        // reads 4 and 5 under way, read 4 ends here without a signal.
        if (!self || serial != self->_serial) co_return;
        if (!error.isEmpty()) {
            self->_state = QStringLiteral("error");
            self->_error = error;
        } else {
            QStringList tools, resources, prompts;
            for (const auto &tool : catalog.tools) tools << tool.name;
            for (const auto &resource : catalog.resources) resources << resource.uri;
            for (const auto &prompt : catalog.prompts) prompts << prompt.name;
            self->_state = QStringLiteral("loaded");
            self->_error.clear();
            self->_tools = mcpListSection(tools);
            self->_resources = mcpListSection(resources);
            self->_prompts = mcpListSection(prompts);
        }
        Q_EMIT self->changed();
        Q_EMIT self->loadFinished();
    }(self, serial, std::move(reading)));
}

}  // namespace tl
