/*
 * Runs the background plugin update and passes its outcome to a single listener. A run picks the
 * marketplaces set to update automatically, refreshes them one by one, then tries the matching
 * installations and gathers the ids of plugins that changed. A non-empty list goes to the
 * listener, or stays in one process-wide state object until a listener is attached. Exceptions are
 * caught per installation, per marketplace and for the whole run, so a small failure does not end
 * the larger step.
 */
#include "plugin_system/plugin_autoupdate.h"

#include "plugin_system/known_marketplaces_manager.h"
#include "plugin_system/marketplace_operations.h"
#include "plugin_system/plugin_identifier.h"
#include "plugin_system/plugin_update.h"
#include "utils/log.h"

namespace tl {
namespace {

// One object for the whole process, created on first use. It has no lock of its own, so attaching,
// detaching and delivering belong on the same thread.
struct AutoupdateListenerState {
    PluginsAutoUpdatedListener listener;
    quint64 generation = 0;
    QStringList pending;
};

AutoupdateListenerState &autoupdateListenerState() {
    static AutoupdateListenerState state;
    return state;
}

void deliverAutoUpdated(const QStringList &updated) {
    AutoupdateListenerState &state = autoupdateListenerState();
    if (state.listener) {
        // Called through a copy, because the listener may detach or replace itself while it runs,
        // and that would destroy the function object being executed.
        const PluginsAutoUpdatedListener listener = state.listener;
        listener(updated);
    } else {
        // Replaces an earlier waiting list rather than adding to it: only the latest undelivered
        // run is kept.
        state.pending = updated;
    }
}

}  // namespace

std::function<void()> onPluginsAutoUpdated(PluginsAutoUpdatedListener listener) {
    AutoupdateListenerState &state = autoupdateListenerState();
    state.listener = std::move(listener);
    // Example: attaching A yields 1 and attaching B yields 2. A's detach function then finds 2
    // instead of 1 and leaves B in place.
    const quint64 generation = ++state.generation;
    if (state.listener && !state.pending.isEmpty()) {
        // Emptied before the call, so the list is handed out once even if the listener attaches
        // another one from inside.
        const QStringList pending = std::exchange(state.pending, {});
        const PluginsAutoUpdatedListener attached = state.listener;
        attached(pending);
    }
    return [generation] {
        AutoupdateListenerState &s = autoupdateListenerState();
        // A listener attached later stays.
        if (s.generation == generation) s.listener = nullptr;
    };
}

void resetPluginAutoupdateStateForTesting() {
    AutoupdateListenerState &state = autoupdateListenerState();
    state.listener = nullptr;
    state.pending.clear();
    ++state.generation;
}

QSet<QString> getAutoUpdateEnabledMarketplaces(const QString &userId) {
    QSet<QString> names;
    for (const auto &[name, record] : loadKnownMarketplaces(userId))
        if (isMarketplaceAutoUpdate(name, record.autoUpdate)) names.insert(name.toLower());
    return names;
}

namespace {

// The arguments are taken by value because the coroutine can stay suspended longer than the
// caller's variables live.
QCoro::Task<std::optional<QString>> _updatePlugin(QString userId, QString pluginId,
                                                  QList<PluginInstallationEntry> installations,
                                                  std::optional<QString> projectPath) {
    bool changed = false;
    for (const PluginInstallationEntry &installation : installations) {
        // User and managed installations serve all projects. Others must match exactly; with no
        // projectPath given, that means an installation that records none either.
        const bool everywhere = installation.scope == PluginScope::user || installation.scope == PluginScope::managed;
        if (!everywhere && installation.projectPath != projectPath) continue;
        std::optional<PluginUpdateResult> result;
        try {
            auto updating = updatePluginOp(userId, pluginId, installation.scope, installation.projectPath);
            result = co_await updating;
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[plugins] auto-update of ") + pluginId + QStringLiteral(" failed: ") +
                    QString::fromUtf8(e.what()));
        }
        if (!result || !result->success) continue;
        if (result->alreadyUpToDate != true) changed = true;
    }
    if (changed) co_return pluginId;
    co_return std::nullopt;
}

}  // namespace

QCoro::Task<QStringList> updatePluginsForMarketplaces(QString userId, QSet<QString> names,
                                                      std::optional<QString> projectPath) {
    QStringList updated;
    const InstalledPluginsFileV2 store = loadInstalledPlugins(userId);
    for (const auto &[pluginId, installations] : store.plugins) {
        const std::optional<QString> marketplace = parsePluginIdentifier(pluginId).marketplace;
        if (!marketplace || !names.contains(marketplace->toLower()) || installations.isEmpty()) continue;
        auto updating = _updatePlugin(userId, pluginId, installations, projectPath);
        if (const std::optional<QString> id = co_await updating) updated.append(*id);
    }
    co_return updated;
}

QCoro::Task<void> autoUpdateMarketplacesAndPluginsInBackground(QString userId, bool enabled,
                                                               std::optional<QString> projectPath) {
    if (!enabled) co_return;
    try {
        const QSet<QString> names = getAutoUpdateEnabledMarketplaces(userId);
        if (names.isEmpty()) co_return;
        // Refreshed under the names they are recorded with, one after the other.
        QStringList recorded;
        for (const auto &[name, record] : loadKnownMarketplaces(userId))
            if (names.contains(name.toLower())) recorded.append(name);
        for (const QString &name : recorded) {
            // Caught per marketplace: after a failed refresh the others still get theirs, and
            // plugins of the failed one still go on to the update step.
            try {
                auto refreshing = refreshMarketplace(userId, name);
                co_await refreshing;
            } catch (const std::exception &e) {
                logLine(QStringLiteral("[plugins] auto-update refresh of ") + name + QStringLiteral(" failed: ") +
                        QString::fromUtf8(e.what()));
            }
        }
        auto updating = updatePluginsForMarketplaces(userId, names, projectPath);
        const QStringList updated = co_await updating;
        // Delivered inside the outer try, so a std::exception from the listener is logged here as
        // well.
        if (!updated.isEmpty()) deliverAutoUpdated(updated);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[plugins] auto-update failed: ") + QString::fromUtf8(e.what()));
    }
}

QString pluginAutoupdateToastText(const QStringList &pluginIds) {
    QString list;
    if (pluginIds.size() > 2) {
        list = QString::number(pluginIds.size()) + QStringLiteral(" 个插件");
    } else {
        QStringList names;
        for (const QString &id : pluginIds) {
            // Cuts "fmt@tools" to "fmt". An id without @, or starting with it, is shown whole.
            const qsizetype at = id.indexOf(u'@');
            names.append(at > 0 ? id.left(at) : id);
        }
        list = names.join(QStringLiteral("、"));
    }
    return QStringLiteral("插件已更新：") + list + QStringLiteral(" · 重载插件后生效");
}

}  // namespace tl
