/*
 * Lists the known plugin marketplaces and the plugins of the selected one, and runs the actions on
 * them. refresh() loads the known list, then reloadCatalog() loads the catalogue of selection()
 * and emits changed, which refills both row models. _adding and _installing hold the work in
 * progress, and the rows and presets read their busy marks from them. The asynchronous actions run
 * as coroutines on copied data, check that the page still exists after the wait, then reload or
 * report the error and emit actionFinished.
 */
#include "app/settings/plugin_marketplace_page.h"

#include <QPointer>

#include "app/guarded_launcher.h"
#include "app/settings/plugin_options_dialog.h"
#include "app/settings/plugin_page_access.h"
#include "app/settings/settings_context.h"
#include "app/toast.h"
#include "plugin_system/known_marketplaces_manager.h"
#include "plugin_system/marketplace_installer.h"
#include "plugin_system/marketplace_operations.h"
#include "utils/log.h"

namespace tl {

// The query must already be in lower case, as setQuery() makes it, because only the entry's texts
// are lowered here. "git" finds "GitHelper", while "Git" would find nothing. An entry without a
// description can match by name alone.
QList<MarketplaceCatalogItem> filterMarketplaceCatalog(const QList<MarketplaceCatalogItem> &catalog, const QString &query) {
    if (query.isEmpty()) return catalog;
    QList<MarketplaceCatalogItem> out;
    for (const MarketplaceCatalogItem &item : catalog) {
        const bool byName = item.entry.name.toLower().contains(query);
        const bool byDescription = item.entry.description && item.entry.description->toLower().contains(query);
        if (byName || byDescription) out.append(item);
    }
    return out;
}

PluginMarketplacePageModel::PluginMarketplacePageModel(QObject *parent)
    : SettingsBoundModel(parent),
      _marketplacesRows(new MapListModel({"name", "selected"}, QStringList{QStringLiteral("name")}, this)),
      _pluginsRows(new MapListModel({"pluginId", "name", "description", "installed", "enabled", "installing"}, QStringList{QStringLiteral("pluginId")}, this)) {
    // Every change of the page shows in its rows, in place.
    connect(this, &PluginMarketplacePageModel::changed, this, &PluginMarketplacePageModel::showRows);
    showRows();
}

// The delegated constructor creates the row models and the connection before the context is set,
// since bind fills those rows.
PluginMarketplacePageModel::PluginMarketplacePageModel(SettingsContext *context, QObject *parent) : PluginMarketplacePageModel(parent) { setContext(context); }

// A settings change reloads just the catalogue, as it can alter the marks but not the known list.
// A scope change goes through refresh(), because the known list is read for a user id that may now
// differ.
void PluginMarketplacePageModel::bind() {
    SettingsContext *context = this->context();
    // Installed and enabled marks follow the user settings' enabled map.
    context->followSettings(
        this, [](const UserSettings *s) { return s ? s->enabledPlugins : OrderedMap<bool>(); }, [this] { reloadCatalog(); });
    connect(context, &SettingsContext::scopeChanged, this, &PluginMarketplacePageModel::refresh);
    refresh();
    showRows();
}

void PluginMarketplacePageModel::showRows() {
    _marketplacesRows->setRows(marketplaces());
    _pluginsRows->setRows(plugins());
}

// The known list has to be read first: without an explicit choice, selection() takes its first
// entry, and the catalogue is loaded for that name.
void PluginMarketplacePageModel::refresh() {
    _known = knownMarketplaceList(pluginPageAccessOf(context()).userId);
    reloadCatalog();
}

void PluginMarketplacePageModel::reloadCatalog() {
    const PluginPageAccess access = pluginPageAccessOf(context());
    const QString name = selection();
    // No selected marketplace gives an empty catalogue. It is assigned in either case, so plugins
    // of an earlier selection do not stay on the page.
    _catalog = name.isEmpty() ? QList<MarketplaceCatalogItem>()
                              : marketplaceCatalogList(access.userId, name, currentEnabledPlugins(access.settings),
                                                       access.projectFolder);
    Q_EMIT changed();
}

void PluginMarketplacePageModel::reloadAfterChange() {
    reloadPluginsForPages(context());
    refresh();
}

// An explicit choice wins over the first known marketplace. An empty string means there is nothing
// to show, and callers test for it.
QString PluginMarketplacePageModel::selection() const {
    if (_selected) return *_selected;
    return _known.isEmpty() ? QString() : _known.first().name;
}

QVariantList PluginMarketplacePageModel::marketplaces() const {
    const QString selected = selection();
    QVariantList out;
    for (const KnownMarketplaceListItem &m : _known)
        out << QVariantMap{{QStringLiteral("name"), m.name}, {QStringLiteral("selected"), m.name == selected}};
    return out;
}

// Offers the presets that are not added yet. The known list is rebuilt as name and entry pairs,
// the form isPresetAdded() takes.
QVariantList PluginMarketplacePageModel::presets() const {
    KnownMarketplaces known;
    for (const KnownMarketplaceListItem &m : _known) known.append({m.name, m.entry});
    QVariantList out;
    for (const MarketplacePreset &preset : marketplacePresets()) {
        if (isPresetAdded(preset, known)) continue;
        out << QVariantMap{{QStringLiteral("label"), preset.label},
                           {QStringLiteral("input"), preset.input},
                           {QStringLiteral("adding"), _adding.contains(preset.input)}};
    }
    return out;
}

// Returns an invalid QVariant when no listed marketplace is selected, which a view can tell apart
// from false.
QVariant PluginMarketplacePageModel::selectedAutoUpdate() const {
    const QString name = selection();
    if (name.isEmpty()) return {};
    for (const KnownMarketplaceListItem &m : _known)
        if (m.name == name) return isMarketplaceAutoUpdate(name, m.entry.autoUpdate);
    return {};
}

void PluginMarketplacePageModel::setQuery(const QString &text) {
    // Normalised before the comparison, so going from "git" to " Git " changes nothing and emits
    // nothing.
    const QString query = text.trimmed().toLower();
    if (query == _query) return;
    _query = query;
    Q_EMIT changed();
}

// Filters on each call and leaves _catalog whole, so a new query needs no new catalogue read and
// clearing it brings all plugins back.
QVariantList PluginMarketplacePageModel::plugins() const {
    QVariantList out;
    for (const MarketplaceCatalogItem &item : filterMarketplaceCatalog(_catalog, _query))
        out << QVariantMap{{QStringLiteral("pluginId"), item.pluginId},
                           {QStringLiteral("name"), item.entry.name},
                           {QStringLiteral("description"), item.entry.description.value_or(QString())},
                           {QStringLiteral("installed"), item.installed},
                           {QStringLiteral("enabled"), item.enabled},
                           {QStringLiteral("installing"), _installing.contains(item.pluginId)}};
    return out;
}

void PluginMarketplacePageModel::select(const QString &name) {
    _selected = name;
    reloadCatalog();
}

void PluginMarketplacePageModel::addMarketplace(const QString &input) {
    const PluginPageAccess access = pluginPageAccessOf(context());
    // Refuses blank input, an input that is already being added, and a user who is not signed in,
    // before any busy mark is set.
    if (input.trimmed().isEmpty() || _adding.contains(input) || !access.signedIn()) return;
    _adding.insert(input);
    Q_EMIT changed();
    // The closure ends with this call while the coroutine may go on, so it captures nothing and
    // works on by-value parameters. The same holds for the other run lambdas below.
    auto run = [](QPointer<PluginMarketplacePageModel> self, QString userId, QString input) -> QCoro::Task<void> {
        std::optional<AddedMarketplace> added;
        QString error;
        try {
            // The qualifier is needed: inside the class the plain name finds the member function,
            // which hides the free function.
            auto adding = tl::addMarketplace(userId, input);
            added = co_await std::move(adding);
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        }
        if (!self) co_return;
        // Taken out before the reload and before changed is emitted, since both make the view read
        // the mark again.
        self->_adding.remove(input);
        if (added) {
            // The name comes from the result, as the input may be something other than a name. It
            // is set before the reload, so the catalogue loaded is that of the new marketplace.
            self->_selected = added->name;
            self->reloadAfterChange();
            AppToast::success(QStringLiteral("已添加市场 ") + added->name + QStringLiteral("（") +
                              QString::number(added->pluginCount) + QStringLiteral(" 个插件）"));
        } else {
            AppToast::error(QStringLiteral("添加市场失败：") + error);
            // Nothing is reloaded after a failure, so this signal is what clears the busy mark on
            // the page.
            Q_EMIT self->changed();
        }
        Q_EMIT self->actionFinished();
    };
    launchGuarded(this, run(QPointer<PluginMarketplacePageModel>(this), access.userId, input));
}

void PluginMarketplacePageModel::removeMarketplace(const QString &name) {
    const PluginPageAccess access = pluginPageAccessOf(context());
    if (!access.signedIn() || name.isEmpty()) return;
    auto run = [](QPointer<PluginMarketplacePageModel> self, PluginPageAccess access, QString name) -> QCoro::Task<void> {
        const PluginSettingsAccess settings = access.settings;
        // Passed on so that the removal can store a changed enabled map. The body has no co_await,
        // so the captured settings are used before the first return to the caller.
        PersistEnabledPlugins persist = [settings](EnabledPluginsMap enabled) -> QCoro::Task<void> {
            persistEnabledPlugins(settings, enabled);
            co_return;
        };
        QString error;
        // The awaited removal yields no value, so this flag records that it ended without an
        // exception.
        bool removed = false;
        try {
            auto removing = tl::removeMarketplace(access.userId, name, currentEnabledPlugins(settings), std::move(persist));
            co_await std::move(removing);
            removed = true;
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        }
        if (!self) co_return;
        if (removed) {
            // Drops the explicit choice, so the page falls back to the first marketplace left.
            // With "a" and "b" known, removing "a" selects "b" after the reload.
            self->_selected.reset();
            self->reloadAfterChange();
            AppToast::success(QStringLiteral("已移除市场 ") + name);
        } else {
            AppToast::error(QStringLiteral("移除失败：") + error);
        }
        Q_EMIT self->actionFinished();
    };
    launchGuarded(this, run(QPointer<PluginMarketplacePageModel>(this), access, name));
}

void PluginMarketplacePageModel::refreshMarketplace(const QString &name) {
    const PluginPageAccess access = pluginPageAccessOf(context());
    if (!access.signedIn() || name.isEmpty()) return;
    auto run = [](QPointer<PluginMarketplacePageModel> self, QString userId, QString name) -> QCoro::Task<void> {
        // Doubles as the success flag: it stays empty when an exception is caught. Its plugin
        // count goes into the message.
        std::optional<PluginMarketplace> marketplace;
        QString error;
        try {
            auto refreshing = tl::refreshMarketplace(userId, name);
            marketplace = co_await std::move(refreshing);
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        }
        if (!self) co_return;
        if (marketplace) {
            self->reloadAfterChange();
            AppToast::success(QStringLiteral("已刷新 ") + name + QStringLiteral("（") + QString::number(marketplace->plugins.size()) +
                              QStringLiteral(" 个插件）"));
        } else {
            // No busy mark was set for this action, so a failure needs no changed signal, just the
            // message.
            AppToast::error(QStringLiteral("刷新失败：") + error);
        }
        Q_EMIT self->actionFinished();
    };
    launchGuarded(this, run(QPointer<PluginMarketplacePageModel>(this), access.userId, name));
}

// Runs without a coroutine: the write, the reload and the signal are done when the call returns.
void PluginMarketplacePageModel::setAutoUpdate(const QString &name, bool value) {
    const PluginPageAccess access = pluginPageAccessOf(context());
    if (!access.signedIn() || name.isEmpty()) return;
    try {
        setMarketplaceAutoUpdate(access.userId, name, value);
    } catch (const std::exception &e) {
        AppToast::error(QStringLiteral("设置失败：") + QString::fromUtf8(e.what()));
    }
    // Done after a failure as well, so the switch shows the stored value and not the one just
    // clicked.
    refresh();
    Q_EMIT actionFinished();
}

void PluginMarketplacePageModel::install(const QString &pluginId) {
    const PluginPageAccess access = pluginPageAccessOf(context());
    // Marks are kept per plugin id, so different plugins can install at the same time, but the
    // same one cannot be started twice.
    if (_installing.contains(pluginId) || !access.signedIn()) return;
    // Fixed at the click, so choosing another marketplace during the install does not change where
    // the plugin comes from.
    const QString marketplace = selection();
    QString pluginName;
    for (const MarketplaceCatalogItem &item : _catalog)
        if (item.pluginId == pluginId) pluginName = item.entry.name;
    // An id that is not in the loaded catalogue leaves the name empty and ends here, before the
    // busy mark is set.
    if (pluginName.isEmpty() || marketplace.isEmpty()) return;
    _installing.insert(pluginId);
    Q_EMIT changed();
    auto run = [](QPointer<PluginMarketplacePageModel> self, PluginPageAccess access, QString marketplace, QString pluginName,
                  QString pluginId) -> QCoro::Task<void> {
        std::optional<MarketplaceInstallResult> result;
        QString error;
        try {
            auto installing = installFromMarketplaceForUser(access.settings, marketplace, pluginName);
            result = co_await std::move(installing);
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        }
        if (!self) co_return;
        self->_installing.remove(pluginId);
        if (result) {
            // Reloads the catalogue of the marketplace selected now, which may differ from the one
            // installed from.
            self->reloadAfterChange();
            AppToast::success(result->message);
            QVariantList prompts;
            for (const PluginOptionsRequest &request : unconfiguredPluginPrompts(access, pluginId))
                prompts << request.toVariant();
            // Sent after the reload and before actionFinished, and only when the plugin still has
            // options to ask for.
            if (!prompts.isEmpty()) Q_EMIT self->optionsPromptsReady(prompts);
        } else {
            AppToast::error(QStringLiteral("安装失败：") + error);
            Q_EMIT self->changed();
        }
        Q_EMIT self->actionFinished();
    };
    launchGuarded(this, run(QPointer<PluginMarketplacePageModel>(this), access, marketplace, pluginName, pluginId));
}

}  // namespace tl
