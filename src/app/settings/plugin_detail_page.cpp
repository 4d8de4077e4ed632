/*
 * Looks up one plugin in one marketplace's catalogue, shows what its entry declares, and installs,
 * switches, updates or uninstalls it. The text getters read from _record, which refresh() fills
 * once both the marketplace name and the plugin id are known; without a record they return
 * fallbacks. Each action takes a snapshot of the page access and starts a coroutine that may
 * outlive the page, so the page is held through a QPointer and checked after the awaited work. A
 * successful action goes through reloadAfterChange(), and actionFinished is emitted last if the
 * page still exists.
 */
#include "app/settings/plugin_detail_page.h"

#include <QPointer>

#include "app/guarded_launcher.h"
#include "app/settings/plugin_options_dialog.h"
#include "app/settings/plugin_page_access.h"
#include "app/settings/settings_context.h"
#include "app/toast.h"
#include "plugin_system/marketplace_installer.h"
#include "plugin_system/plugin_options_settings.h"
#include "plugin_system/plugin_secrets_store.h"
#include "plugin_system/plugin_update.h"
#include "utils/log.h"

namespace tl {

// The order of the checks is the order on the page. An entry with commands and hooks gives "斜杠命令"
// and then "钩子", whatever order its manifest used.
QStringList pluginComponentLabels(const PluginMarketplaceEntry &entry) {
    QStringList labels;
    if (entry.commands) labels << QStringLiteral("斜杠命令");
    if (entry.skills) labels << QStringLiteral("技能");
    if (entry.agents) labels << QStringLiteral("子代理");
    if (entry.hooks) labels << QStringLiteral("钩子");
    if (entry.mcpServers) labels << QStringLiteral("MCP 服务器");
    if (entry.outputStyles) labels << QStringLiteral("输出风格");
    return labels;
}

QString pluginComponentsLine(const PluginMarketplaceEntry &entry) {
    const QStringList labels = pluginComponentLabels(entry);
    // An empty list means the entry declares nothing, not that the plugin has no components, so
    // the text says they are found after installing.
    if (labels.isEmpty()) return QStringLiteral("未在清单中声明（安装后按目录自动发现）");
    return labels.join(QStringLiteral(" · "));
}

bool pluginComponentsNeedNote(const PluginMarketplaceEntry &entry) {
    // Sub-agents, hooks and MCP servers of plugins are loaded; output styles are not yet.
    return entry.outputStyles.has_value();
}

// The source row is always there; version, author and licence add a row only when the entry has
// them, so the result holds one to four rows.
QVariantList pluginMetaRows(const PluginMarketplaceEntry &entry, const QString &marketplaceName) {
    auto row = [](const QString &label, const QString &value) {
        return QVariantMap{{QStringLiteral("label"), label}, {QStringLiteral("value"), value}};
    };
    QVariantList rows{row(QStringLiteral("来源"), QStringLiteral("市场（") + marketplaceName + QStringLiteral("）"))};
    if (entry.version) rows << row(QStringLiteral("版本"), *entry.version);
    if (entry.author) rows << row(QStringLiteral("作者"), entry.author->name);
    if (entry.license) rows << row(QStringLiteral("许可证"), *entry.license);
    return rows;
}

PluginDetailPageModel::PluginDetailPageModel(QObject *parent) : SettingsBoundModel(parent) {}

PluginDetailPageModel::PluginDetailPageModel(SettingsContext *context, QObject *parent) : SettingsBoundModel(parent) { setContext(context); }

// Needs a context, since it is used unchecked. Both branches of the selector must give the same
// tuple type, so missing settings are stood for by empty maps and true.
void PluginDetailPageModel::bind() {
    SettingsContext *context = this->context();
    context->followSettings(this, [](const UserSettings *s) {
        return s ? std::make_tuple(s->enabledPlugins, s->pluginConfigs, s->pluginAutoUpdate) : std::make_tuple(OrderedMap<bool>(), OrderedMap<PluginConfig>(), true);
    }, [this] { refresh(); });
    connect(context, &SettingsContext::scopeChanged, this, &PluginDetailPageModel::refresh);
    // The marketplace and the plugin may have been named before the context came.
    refresh();
}

void PluginDetailPageModel::setMarketplaceName(const QString &name) {
    // Setting the same name again neither reads the catalogue nor emits changed.
    if (name == _marketplaceName) return;
    _marketplaceName = name;
    refresh();
}

void PluginDetailPageModel::setPluginId(const QString &id) {
    if (id == _pluginId) return;
    _pluginId = id;
    refresh();
}

// Starts from no record, so a plugin that is missing from the catalogue, or a page that is only
// half named, ends as not found rather than showing the previous plugin.
void PluginDetailPageModel::refresh() {
    _record.reset();
    const PluginPageAccess access = pluginPageAccessOf(context());
    if (!_marketplaceName.isEmpty() && !_pluginId.isEmpty()) {
        for (const MarketplaceCatalogItem &item : marketplaceCatalogList(access.userId, _marketplaceName,
                                                                          currentEnabledPlugins(access.settings),
                                                                          access.projectFolder))
            if (item.pluginId == _pluginId) {
                _record = item;
                break;
            }
    }
    // Emitted even when nothing was found, because the names and everything derived from the
    // record share this one notify signal.
    Q_EMIT changed();
}

// Plugins are reloaded before the catalogue is read, so the new record is taken after the change.
// refresh() emits changed, so callers need not.
void PluginDetailPageModel::reloadAfterChange() {
    reloadPluginsForPages(context());
    refresh();
}

QString PluginDetailPageModel::title() const { return _record ? _record->entry.name : QStringLiteral("插件"); }

QVariantList PluginDetailPageModel::metaRows() const {
    return _record ? pluginMetaRows(_record->entry, _marketplaceName) : QVariantList();
}

QString PluginDetailPageModel::description() const {
    return _record ? _record->entry.description.value_or(QString()) : QString();
}

QString PluginDetailPageModel::dependenciesLine() const {
    if (!_record || _record->entry.dependencies.isEmpty()) return {};
    return QStringLiteral("依赖：") + _record->entry.dependencies.join(QStringLiteral("、")) + QStringLiteral("（安装时自动带上）");
}

QString PluginDetailPageModel::componentsLine() const { return _record ? pluginComponentsLine(_record->entry) : QString(); }

bool PluginDetailPageModel::componentsNote() const { return _record && pluginComponentsNeedNote(_record->entry); }

void PluginDetailPageModel::install() {
    const PluginPageAccess access = pluginPageAccessOf(context());
    // One install at a time for this page. The flag is set before the coroutine starts, so a
    // second click returns here.
    if (_installing || !access.signedIn() || !_record) return;
    _installing = true;
    Q_EMIT changed();
    // The closure is gone when install() returns, while the coroutine may still be suspended. It
    // therefore captures nothing and takes its data as by-value parameters, which are kept in the
    // coroutine frame. The other actions follow the same rule.
    auto run = [](QPointer<PluginDetailPageModel> self, PluginPageAccess access, QString marketplace,
                  QString pluginName) -> QCoro::Task<void> {
        std::optional<MarketplaceInstallResult> result;
        QString error;
        try {
            auto installing = installFromMarketplaceForUser(access.settings, marketplace, pluginName);
            result = co_await std::move(installing);
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        }
        // The page may have been destroyed during the wait. The install itself has already ended;
        // only the updates to the page and the messages are skipped.
        if (!self) co_return;
        // Cleared before the reload, whose changed signal makes the view read the flag again.
        self->_installing = false;
        if (result) {
            self->reloadAfterChange();
            AppToast::success(result->message);
            QVariantList prompts;
            // The full plugin id is built from its parts: "lint" from marketplace "tools" becomes
            // "lint@tools". The signal is emitted only if some request remains.
            for (const PluginOptionsRequest &request : unconfiguredPluginPrompts(access, pluginName + u'@' + marketplace))
                prompts << request.toVariant();
            if (!prompts.isEmpty()) Q_EMIT self->optionsPromptsReady(prompts);
        } else {
            AppToast::error(QStringLiteral("安装失败：") + error);
            // No reload happens on failure, so changed is emitted here to show that installing has
            // ended.
            Q_EMIT self->changed();
        }
        Q_EMIT self->actionFinished();
    };
    launchGuarded(this, run(QPointer<PluginDetailPageModel>(this), access, _marketplaceName, _record->entry.name));
}

void PluginDetailPageModel::toggle() {
    const PluginPageAccess access = pluginPageAccessOf(context());
    if (!access.signedIn() || !_record) return;
    // wasEnabled is the state shown at the click. The value written and the message both come from
    // it, so they agree even if the record is refreshed meanwhile.
    auto run = [](QPointer<PluginDetailPageModel> self, PluginPageAccess access, QString pluginId, bool wasEnabled) -> QCoro::Task<void> {
        auto finding = findPluginEnabledScope(access.settings, access.projectId, pluginId);
        // The switch is written in the scope where the plugin's setting was found, or in the user
        // scope when none was found.
        const PluginScope scope = (co_await std::move(finding)).value_or(PluginScope::user);
        auto writing = writePluginEnabled(access.settings, access.projectId, scope, pluginId, !wasEnabled);
        co_await std::move(writing);
        if (!self) co_return;
        self->reloadAfterChange();
        AppToast::success(wasEnabled ? QStringLiteral("已停用") : QStringLiteral("已启用"));
        Q_EMIT self->actionFinished();
    };
    QPointer<PluginDetailPageModel> self(this);
    // The coroutine catches nothing itself. This handler logs the error and emits actionFinished,
    // so a page waiting for that signal is released after a failure too.
    launchGuarded(this, run(self, access, _pluginId, _record->enabled), [self](const QString &error) {
        logLine(QStringLiteral("[plugins] switching a plugin failed: ") + error);
        if (self) Q_EMIT self->actionFinished();
    });
}

void PluginDetailPageModel::update() {
    const PluginPageAccess access = pluginPageAccessOf(context());
    if (!access.signedIn() || !_record) return;
    auto run = [](QPointer<PluginDetailPageModel> self, QString userId, QString pluginId) -> QCoro::Task<void> {
        std::optional<PluginUpdateResult> result;
        QString error;
        try {
            auto updating = updateInstalledPlugin(userId, pluginId);
            result = co_await std::move(updating);
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        }
        if (!self) co_return;
        // An empty result means an exception was caught, and error holds its text. Nothing is
        // reloaded then.
        if (!result) {
            AppToast::error(QStringLiteral("更新失败：") + error);
        } else {
            self->reloadAfterChange();
            // A result that does not say whether it was up to date counts as a real update.
            if (result->alreadyUpToDate.value_or(false)) AppToast::info(QStringLiteral("已是最新版本"));
            else AppToast::success(QStringLiteral("已更新"));
        }
        Q_EMIT self->actionFinished();
    };
    launchGuarded(this, run(QPointer<PluginDetailPageModel>(this), access.userId, _pluginId));
}

void PluginDetailPageModel::uninstall() {
    const PluginPageAccess access = pluginPageAccessOf(context());
    if (!access.signedIn() || !_record) return;
    // Removes the installation first, then the stored options, then the enabled entry. An
    // exception in one step skips those after it, so a failed removal leaves options and switch in
    // place. The name is passed in because the reload replaces the record it came from.
    auto run = [](QPointer<PluginDetailPageModel> self, PluginPageAccess access, QString pluginId, QString name) -> QCoro::Task<void> {
        auto removing = uninstallPlugin(access.userId, pluginId, std::nullopt, std::nullopt);
        co_await std::move(removing);
        if (access.controller) {
            // The local shared pointer keeps the store alive until the awaited deletion has
            // finished.
            const std::shared_ptr<PluginSecretsStore> secrets = pluginSecretsStoreFor(access.userId);
            const PluginOptionsAccess options{*secrets, *access.controller, access.pluginOptions};
            auto deleting = deletePluginOptionsOnUninstall(options, pluginId);
            co_await std::move(deleting);
        }
        EnabledPluginsMap enabled = currentEnabledPlugins(access.settings);
        // The entry is taken out of the map altogether, not set to false, so no switch for the
        // removed plugin stays behind.
        enabled.removeIf([&pluginId](const QPair<QString, bool> &e) { return e.first == pluginId; });
        persistEnabledPlugins(access.settings, enabled);
        if (!self) co_return;
        // The settings are already written at this point; what follows needs the page and is
        // skipped if it has closed.
        self->reloadAfterChange();
        AppToast::success(QStringLiteral("已卸载 ") + name);
        Q_EMIT self->closeRequested();
        Q_EMIT self->actionFinished();
    };
    QPointer<PluginDetailPageModel> self(this);
    launchGuarded(this, run(self, access, _pluginId, _record->entry.name), [self](const QString &error) {
        logLine(QStringLiteral("[plugins] uninstalling failed: ") + error);
        if (self) Q_EMIT self->actionFinished();
    });
}

}  // namespace tl
