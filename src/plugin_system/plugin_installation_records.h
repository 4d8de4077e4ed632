#pragma once
// Adding, replacing and removing installations in "installed_plugins.json". Each operation
// reads the store afresh and writes it back whole in one step; none touches the in-memory copy
// that plugin loading keeps, so loaded plugins change only after a reload.
#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>

#include "plugin_system/installed_plugins_manager.h"

namespace tl {

/// Adds the installation, or replaces the first one of the same scope and project path.
void addPluginInstallation(const QString &userId, const QString &pluginId, PluginScope scope, const QString &installPath,
                           const std::optional<QString> &projectPath, const std::optional<QString> &version,
                           const std::optional<QString> &gitCommitSha = std::nullopt);
/// Removes the installations of that scope and project; the id goes when none is left. An
/// unknown id writes nothing.
void removePluginInstallation(const QString &userId, const QString &pluginId, PluginScope scope,
                              const std::optional<QString> &projectPath);
/// Removes the id with all its installations; an id without installations writes nothing.
void removeInstalledPlugin(const QString &userId, const QString &pluginId);
/// Repoints the first installation of that scope and project (keeping when it was installed);
/// nothing when there is none.
void updateInstallationPathOnDisk(const QString &userId, const QString &pluginId, PluginScope scope,
                                  const std::optional<QString> &projectPath, const QString &newInstallPath,
                                  const QString &newVersion, const std::optional<QString> &gitCommitSha);

/// Now, UTC, ISO-8601 with milliseconds and a trailing "Z".
QString pluginRecordTimestamp();
/// Tests: the clock of the records' times (none: the system clock).
void setPluginRecordClockForTesting(std::function<QDateTime()> now);

}  // namespace tl
