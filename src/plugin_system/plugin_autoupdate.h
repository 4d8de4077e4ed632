#pragma once
// The background update at sign-in: the marketplaces that update automatically are refreshed
// and their installed plugins updated, one installation at a time; the ids of the plugins
// that changed go to the one listener (the toast), or wait for it when none is attached.
// Every failure is swallowed: nothing here reaches the user but the list of updated plugins.
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "plugin_system/installed_plugins_manager.h"

namespace tl {

using PluginsAutoUpdatedListener = std::function<void(const QStringList &pluginIds)>;

/// Attaches the listener (replacing one attached before) and hands it a list that finished
/// while none was attached. Answers the function that detaches it again.
std::function<void()> onPluginsAutoUpdated(PluginsAutoUpdatedListener listener);

/// Does nothing when not enabled; never fails.
QCoro::Task<void> autoUpdateMarketplacesAndPluginsInBackground(QString userId, bool enabled,
                                                               std::optional<QString> projectPath);
/// Lower-cased names of the known marketplaces that update automatically.
QSet<QString> getAutoUpdateEnabledMarketplaces(const QString &userId);
/// The ids of the plugins of those marketplaces (lower-cased names) of which some installation
/// changed. Project and local installations update only for `projectPath`.
QCoro::Task<QStringList> updatePluginsForMarketplaces(QString userId, QSet<QString> names,
                                                      std::optional<QString> projectPath);

/// "插件已更新：a、b · 重载插件后生效", or the count for more than two plugins.
QString pluginAutoupdateToastText(const QStringList &pluginIds);

/// Tests: detach any listener and drop a pending list.
void resetPluginAutoupdateStateForTesting();

}  // namespace tl
