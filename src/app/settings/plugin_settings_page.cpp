/*
 * Lists the installed plugins and carries out the actions of their tiles: switching, updating,
 * uninstalling and configuring. refresh reads the list synchronously and then starts an
 * asynchronous computation of the enabled map; both end in the changed signal, which rebuilds the
 * rows. Actions take a row index, copy the item behind it and run as coroutines that hold only a
 * guarded pointer to the page. After a change they reload the plugins first, then refresh the
 * list, and finally emit actionFinished. Uninstalling takes two calls, one that asks and one that
 * confirms.
 */
#include "app/settings/plugin_settings_page.h"

#include <QPointer>

#include <utility>

#include "app/guarded_launcher.h"
#include "app/settings/plugin_options_dialog.h"
#include "app/settings/plugin_page_access.h"
#include "app/settings/settings_context.h"
#include "app/toast.h"
#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/marketplace_installer.h"
#include "plugin_system/plugin_cache.h"
#include "plugin_system/plugin_identifier.h"
#include "plugin_system/plugin_loader_core.h"
#include "plugin_system/plugin_options_settings.h"
#include "plugin_system/plugin_secrets_store.h"
#include "plugin_system/plugin_update.h"
#include "services/settings_sync/user_settings_controller.h"
#include "utils/log.h"

namespace tl {

QString formatPluginDataBytes(qint64 bytes) {
    if (bytes < 1024) return QString::number(bytes) + QStringLiteral(" B");
    if (bytes > 1048575) return QString::number(double(bytes) / 1048576.0, 'f', 1) + QStringLiteral(" MB");
    return QString::number(double(bytes) / 1024.0, 'f', 1) + QStringLiteral(" KB");
}

QString pluginScopeLabel(PluginScope scope) {
    switch (scope) {
    case PluginScope::managed: return QStringLiteral("托管");
    case PluginScope::user: return QStringLiteral("全局");
    case PluginScope::project: return QStringLiteral("项目");
    case PluginScope::local: return QStringLiteral("本地");
    }
    return {};
}

// The value of a configure entry ends in the server name, or in nothing for the plugin's own
// options, which matches the serverName argument of optionsRequest. Entries appear only where
// there is at least one option to edit.
QVariantList pluginTileMenu(const InstalledPluginListItem &entry) {
    auto item = [](const QString &label, const QString &value, bool destructive = false) {
        return QVariantMap{{QStringLiteral("label"), label}, {QStringLiteral("value"), value},
                           {QStringLiteral("destructive"), destructive}};
    };
    QVariantList menu;
    if (entry.manifest.userConfig && !entry.manifest.userConfig->isEmpty())
        menu << item(QStringLiteral("配置选项"), QStringLiteral("configure:"));
    if (entry.manifest.channels)
        for (const PluginManifestChannel &channel : *entry.manifest.channels)
            if (channel.userConfig && !channel.userConfig->isEmpty())
                menu << item(QStringLiteral("配置 ") + channel.displayName.value_or(channel.server),
                             QStringLiteral("configure:") + channel.server);
    // Plugins of the "local" marketplace get no update entry.
    if (parsePluginIdentifier(entry.pluginId).marketplace != QStringLiteral("local"))
        menu << item(QStringLiteral("更新"), QStringLiteral("update"));
    menu << item(QStringLiteral("卸载"), QStringLiteral("uninstall"), true);
    return menu;
}

// An unknown size drops the sentence about the data folder instead of showing zero. Dependents add
// a note to the question but do not prevent the uninstall.
QString pluginUninstallQuestion(const std::optional<qint64> &dataBytes, const QStringList &dependents) {
    const QString note = dependents.isEmpty()
                             ? QString()
                             : QStringLiteral("\n\n注意：") + dependents.join(QStringLiteral("、")) + QStringLiteral(" 依赖它。");
    if (!dataBytes) return QStringLiteral("确认卸载该插件？其技能将从对话中移除。") + note;
    return QStringLiteral("确认卸载该插件？其技能将从对话中移除，数据目录（") + formatPluginDataBytes(*dataBytes) +
           QStringLiteral("）将一并删除。") + note;
}

// One plugin can be installed in several scopes or projects and then fills several rows, so the id
// alone does not identify a row; pluginId, scope and projectPath together do.
PluginSettingsPageModel::PluginSettingsPageModel(QObject *parent)
    : SettingsBoundModel(parent),
      _entriesRows(new MapListModel({"pluginId", "name", "title", "description", "scope", "scopeLabel", "projectPath", "enabled", "menu"}, QStringList{QStringLiteral("pluginId"), QStringLiteral("scope"), QStringLiteral("projectPath")}, this)) {
    // Every change of the page shows in its rows, in place.
    connect(this, &PluginSettingsPageModel::changed, this, &PluginSettingsPageModel::showRows);
    showRows();
}

PluginSettingsPageModel::PluginSettingsPageModel(SettingsContext *context, QObject *parent) : PluginSettingsPageModel(parent) { setContext(context); }

void PluginSettingsPageModel::bind() {
    SettingsContext *context = this->context();
    // The enabled map, the plugins' options and the auto-update switch.
    context->followSettings(this, [](const UserSettings *s) {
        // Without settings the defaults stand in: empty maps and auto-update on, the same answer
        // autoUpdate gives.
        return s ? std::make_tuple(s->enabledPlugins, s->pluginConfigs, s->pluginAutoUpdate) : std::make_tuple(OrderedMap<bool>(), OrderedMap<PluginConfig>(), true);
    }, [this] {
        // Shows the change right away with the enabled map at hand; computeEnabled emits again
        // once the effective map has arrived.
        Q_EMIT changed();
        computeEnabled();
    });
    connect(context, &SettingsContext::scopeChanged, this, &PluginSettingsPageModel::refresh);
    refresh();
    showRows();
}

void PluginSettingsPageModel::showRows() {
    _entriesRows->setRows(entries());
}

// On failure the old items are cleared, so the error state does not appear beside a stale list.
// The rows show at once with the last known enabled map, and the switches follow when
// computeEnabled finishes.
void PluginSettingsPageModel::refresh() {
    const PluginPageAccess access = pluginPageAccessOf(context());
    _error.clear();
    try {
        _items = installedPluginList(access.userId);
        _state = QStringLiteral("loaded");
    } catch (const std::exception &e) {
        _items.clear();
        _state = QStringLiteral("error");
        _error = QString::fromUtf8(e.what());
    }
    Q_EMIT changed();
    computeEnabled();
}

// The reload has to come first: it resets the in-memory record of installed plugins before refresh
// lists them.
void PluginSettingsPageModel::reloadAll() {
    reloadPluginsForPages(context());
    refresh();
}

// Results are matched to requests by a serial number. If calls 4 and 5 overlap and 4 finishes
// last, its serial no longer equals the current 5 and its map is dropped, so an older answer
// cannot overwrite a newer one.
void PluginSettingsPageModel::computeEnabled() {
    const PluginPageAccess access = pluginPageAccessOf(context());
    // Raised before the store check, so that a computation still running from before a sign-out is
    // discarded too.
    const int serial = ++_enabledSerial;
    if (!access.settings.store) {
        _enabledKnown = false;  // the user layer, read live
        return;
    }
    auto run = [](QPointer<PluginSettingsPageModel> self, PluginPageAccess access, int serial) -> QCoro::Task<void> {
        auto computing = effectiveEnabledPlugins(access);
        EnabledPluginsMap map = co_await std::move(computing);
        if (!self || serial != self->_enabledSerial) co_return;
        self->_enabled = std::move(map);
        self->_enabledKnown = true;
        Q_EMIT self->changed();
    };
    launchGuarded(this, run(QPointer<PluginSettingsPageModel>(this), access, serial));
}

// Until an effective map has been computed, the user layer's settings answer instead. A plugin
// that the map does not list counts as disabled.
bool PluginSettingsPageModel::isEnabled(const QString &pluginId) const {
    EnabledPluginsMap map = _enabled;
    if (!_enabledKnown) {
        const UserSettingsPtr settings = userSettings();
        map = settings ? EnabledPluginsMap(settings->enabledPlugins) : EnabledPluginsMap();
    }
    for (const auto &[id, value] : map)
        if (id == pluginId) return value;
    return false;
}

bool PluginSettingsPageModel::autoUpdate() const {
    const UserSettingsPtr settings = userSettings();
    return settings ? settings->pluginAutoUpdate : true;
}

// Keeps one row per item in the order of _items, because the actions use the row number as an
// index into that list. A manifest without a version shows as "vunknown" in the title.
QVariantList PluginSettingsPageModel::entries() const {
    QVariantList out;
    for (const InstalledPluginListItem &entry : _items) {
        const bool enabled = isEnabled(entry.pluginId);
        const QString title = entry.manifest.name + QStringLiteral("  ·  v") + entry.manifest.version.value_or(QStringLiteral("unknown")) +
                              QStringLiteral("  ·  ") + pluginScopeLabel(entry.scope);
        out << QVariantMap{{QStringLiteral("pluginId"), entry.pluginId},
                           {QStringLiteral("name"), entry.manifest.name},
                           {QStringLiteral("title"), title},
                           {QStringLiteral("description"), entry.manifest.description.value_or(QString())},
                           {QStringLiteral("scope"), pluginScopeName(entry.scope)},
                           {QStringLiteral("scopeLabel"), pluginScopeLabel(entry.scope)},
                           {QStringLiteral("projectPath"), entry.projectPath.value_or(QString())},
                           {QStringLiteral("enabled"), enabled},
                           {QStringLiteral("menu"), pluginTileMenu(entry)}};
    }
    return out;
}

// Returns a copy, so an action keeps its item even when a refresh replaces the list while it
// waits. An index outside the list gives nothing, and the actions then return without a signal.
std::optional<InstalledPluginListItem> PluginSettingsPageModel::itemAt(int index) const {
    if (index < 0 || index >= _items.size()) return std::nullopt;
    return _items.at(index);
}

void PluginSettingsPageModel::toggle(int index, bool value) {
    const std::optional<InstalledPluginListItem> entry = itemAt(index);
    const PluginPageAccess access = pluginPageAccessOf(context());
    if (!entry || !access.signedIn()) return;
    auto run = [](QPointer<PluginSettingsPageModel> self, PluginPageAccess access, InstalledPluginListItem entry,
                  bool value) -> QCoro::Task<void> {
        // Writes to the scope that already holds the plugin's switch, so the change lands where
        // the present value comes from; a plugin listed in no scope is switched in the user scope.
        auto finding = findPluginEnabledScope(access.settings, access.projectId, entry.pluginId);
        const PluginScope scope = (co_await std::move(finding)).value_or(PluginScope::user);
        auto writing = writePluginEnabled(access.settings, access.projectId, scope, entry.pluginId, value);
        co_await std::move(writing);
        // Done before the page check, since the setting has been written and the loaded plugins
        // must follow even if the page was closed meanwhile.
        reloadPluginsForPages(access.context);
        if (!self) co_return;
        self->refresh();
        AppToast::success((value ? QStringLiteral("已启用 ") : QStringLiteral("已停用 ")) + entry.manifest.name);
        Q_EMIT self->actionFinished();
    };
    QPointer<PluginSettingsPageModel> self(this);
    // The handler gets its own guarded pointer because the failure may arrive after the page is
    // gone.
    launchGuarded(this, run(self, access, *entry, value), [self](const QString &error) {
        logLine(QStringLiteral("[plugins] switching a plugin failed: ") + error);
        if (self) {
            Q_EMIT self->changed();  // the switch shows the stored state again
            Q_EMIT self->actionFinished();
        }
    });
}

void PluginSettingsPageModel::update(int index) {
    const std::optional<InstalledPluginListItem> entry = itemAt(index);
    const PluginPageAccess access = pluginPageAccessOf(context());
    if (!entry || !access.signedIn()) return;
    auto run = [](QPointer<PluginSettingsPageModel> self, QString userId, InstalledPluginListItem entry) -> QCoro::Task<void> {
        std::optional<PluginUpdateResult> result;
        QString error;
        // Caught here and not left to the launcher, so that the failure reaches the user as a
        // toast with its message. An empty result after this block therefore means that the update
        // threw.
        try {
            auto updating = updateInstalledPlugin(userId, entry.pluginId);
            result = co_await std::move(updating);
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        }
        if (!self) co_return;
        if (!result) {
            AppToast::error(QStringLiteral("更新失败：") + error);
        } else {
            self->reloadAll();
            if (result->alreadyUpToDate.value_or(false)) AppToast::info(entry.manifest.name + QStringLiteral(" 已是最新版本"));
            else AppToast::success(QStringLiteral("已更新 ") + entry.manifest.name);
        }
        Q_EMIT self->actionFinished();
    };
    launchGuarded(this, run(QPointer<PluginSettingsPageModel>(this), access.userId, *entry));
}

// Only prepares the question and removes nothing. Dependents are searched among enabled and
// disabled plugins alike, and a failure to load them is logged and merely leaves out the note.
void PluginSettingsPageModel::askUninstall(int index) {
    const std::optional<InstalledPluginListItem> entry = itemAt(index);
    const PluginPageAccess access = pluginPageAccessOf(context());
    if (!entry || !access.signedIn()) return;
    const std::optional<qint64> size = pluginDataDirSize(access.userId, entry->pluginId);
    QStringList dependents;
    try {
        const PluginLoadResult loaded =
            PluginManager::loadAllPlugins(access.userId, currentEnabledPlugins(access.settings), access.projectFolder);
        dependents = findReverseDependents(entry->pluginId, loaded.enabled + loaded.disabled);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[plugins] finding the dependents failed: ") + QString::fromUtf8(e.what()));
    }
    // Stored before the signal, because a directly connected slot may confirm at once. Keeping the
    // item and not its index means that a refresh between question and answer cannot redirect the
    // uninstall to another row.
    _pendingUninstall = entry;
    Q_EMIT uninstallQuestion(QStringLiteral("卸载 ") + entry->manifest.name, pluginUninstallQuestion(size, dependents));
}

void PluginSettingsPageModel::confirmUninstall() {
    // Taking the pending item also clears it, so a second confirmation does nothing.
    const std::optional<InstalledPluginListItem> entry = std::exchange(_pendingUninstall, std::nullopt);
    const PluginPageAccess access = pluginPageAccessOf(context());
    if (!entry || !access.signedIn()) return;
    auto run = [](QPointer<PluginSettingsPageModel> self, PluginPageAccess access, InstalledPluginListItem entry) -> QCoro::Task<void> {
        // Counted before the removal, which would lower the number. A plugin installed for the
        // user and for a project counts 2, and its options stay for the other installation; with a
        // count of 1 they are deleted below.
        const int count = loadInstalledPlugins(access.userId).installationsOf(entry.pluginId).size();
        auto removing = uninstallPlugin(access.userId, entry.pluginId, entry.scope, entry.projectPath);
        co_await std::move(removing);
        // Runs only after the uninstall has succeeded: an exception there skips the remaining
        // steps and leaves the enabled entry in place.
        auto unlisting = removePluginEnabledFromScope(access.settings, access.projectId, entry.scope, entry.pluginId);
        co_await std::move(unlisting);
        if (count <= 1 && access.controller) {
            const std::shared_ptr<PluginSecretsStore> secrets = pluginSecretsStoreFor(access.userId);
            const PluginOptionsAccess options{*secrets, *access.controller, access.pluginOptions};
            auto deleting = deletePluginOptionsOnUninstall(options, entry.pluginId);
            co_await std::move(deleting);
        }
        reloadPluginsForPages(access.context);
        if (!self) co_return;
        self->refresh();
        AppToast::success(QStringLiteral("已卸载 ") + entry.manifest.name);
        Q_EMIT self->actionFinished();
    };
    QPointer<PluginSettingsPageModel> self(this);
    launchGuarded(this, run(self, access, *entry), [self](const QString &error) {
        logLine(QStringLiteral("[plugins] uninstalling failed: ") + error);
        if (self) {
            // Some steps may have completed before the failure, so the list is read again instead
            // of assumed unchanged.
            self->refresh();
            Q_EMIT self->actionFinished();
        }
    });
}

void PluginSettingsPageModel::setAutoUpdate(bool value) {
    UserSettingsController *controller = userSettingsController();
    if (!controller || !controller->settings()) return;
    // Copies the current settings and changes one field, so the other settings keep the values
    // they have when the update runs.
    controller->updateValue([value](const UserSettings &current) {
        UserSettings next = current;
        next.pluginAutoUpdate = value;
        return next;
    });
    Q_EMIT changed();
}

// An index out of range, an unknown server or an empty option set all give an empty map, meaning
// there is no dialog to open. allOptions stays empty because the dialog shows the complete set
// here, so save has nothing to merge.
QVariantMap PluginSettingsPageModel::optionsRequest(int index, const QString &serverName) const {
    const std::optional<InstalledPluginListItem> entry = itemAt(index);
    if (!entry) return {};
    PluginOptionsRequest request;
    request.pluginId = entry->pluginId;
    request.pluginName = entry->manifest.name;
    if (serverName.isEmpty()) {
        request.userConfig = entry->manifest.userConfig.value_or(PluginUserConfigMap());
    } else {
        request.serverName = serverName;
        if (entry->manifest.channels)
            for (const PluginManifestChannel &channel : *entry->manifest.channels)
                if (channel.server == serverName) {
                    request.userConfig = channel.userConfig.value_or(PluginUserConfigMap());
                    break;
                }
    }
    if (request.userConfig.isEmpty()) return {};
    return request.toVariant();
}

// Reloads everything after the dialog has stored its values, so that the loaded plugins pick up
// the new options; the name serves only for the message.
void PluginSettingsPageModel::optionsSaved(const QString &pluginName) {
    AppToast::success(QStringLiteral("已保存 ") + pluginName + QStringLiteral(" 配置"));
    reloadAll();
}

}  // namespace tl
