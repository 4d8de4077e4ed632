/*
 * Edits a user's installation records: each writer loads the whole store, finds the plugin id,
 * changes that id's list of installations and saves the store back. Scope and project path
 * together tell one installation of an id from another, and adding, removing and repointing all
 * use the same test for it. Times come from one shared clock that tests can replace.
 */
#include "plugin_system/plugin_installation_records.h"

namespace tl {
namespace {

// A function-local static exists before its first use, whatever the initialisation order. It is
// returned by reference so that the setter can replace it; an empty function means the system
// clock.
std::function<QDateTime()> &recordClock() {
    static std::function<QDateTime()> now;
    return now;
}

// A missing project path equals only another missing one: user scope without a path and user scope
// with an empty string are two different slots.
bool sameInstallationSlot(const PluginInstallationEntry &e, PluginScope scope, const std::optional<QString> &projectPath) {
    return e.scope == scope && e.projectPath == projectPath;
}

// The position holds only for the store passed in, and only until its list changes.
qsizetype installationIdIndex(const InstalledPluginsFileV2 &store, const QString &pluginId) {
    for (qsizetype i = 0; i < store.plugins.size(); ++i)
        if (store.plugins.at(i).first == pluginId) return i;
    return -1;
}

}  // namespace

QString pluginRecordTimestamp() {
    // The first pair of parentheses fetches the clock, the second reads it. The conversion gives
    // the trailing "Z" even for a replaced clock in local time: 14:00 at UTC+2 becomes
    // 12:00:00.000Z.
    const QDateTime now = recordClock() ? recordClock()().toUTC() : QDateTime::currentDateTimeUtc();
    return now.toString(Qt::ISODateWithMs);
}

void setPluginRecordClockForTesting(std::function<QDateTime()> now) { recordClock() = std::move(now); }

void addPluginInstallation(const QString &userId, const QString &pluginId, PluginScope scope, const QString &installPath,
                           const std::optional<QString> &projectPath, const std::optional<QString> &version,
                           const std::optional<QString> &gitCommitSha) {
    InstalledPluginsFileV2 store = loadInstalledPlugins(userId);
    const qsizetype index = installationIdIndex(store, pluginId);
    QList<PluginInstallationEntry> list = index >= 0 ? store.plugins.at(index).second : QList<PluginInstallationEntry>();
    PluginInstallationEntry entry;
    entry.scope = scope;
    entry.projectPath = projectPath;
    entry.installPath = installPath;
    entry.version = version;
    // Replacing an entry therefore also resets when it was installed.
    entry.installedAt = entry.lastUpdated = pluginRecordTimestamp();
    entry.gitCommitSha = gitCommitSha;
    bool replaced = false;
    for (auto &existing : list) {
        if (sameInstallationSlot(existing, scope, projectPath)) {
            // The entry is overwritten whole, so a version or commit not passed in is cleared,
            // while its position in the list stays.
            existing = entry;
            replaced = true;
            break;
        }
    }
    if (!replaced) list.append(entry);
    if (index >= 0) store.plugins[index].second = list;
    else store.plugins.append({pluginId, list});
    saveInstalledPlugins(userId, store);
}

void removePluginInstallation(const QString &userId, const QString &pluginId, PluginScope scope,
                              const std::optional<QString> &projectPath) {
    InstalledPluginsFileV2 store = loadInstalledPlugins(userId);
    const qsizetype index = installationIdIndex(store, pluginId);
    if (index < 0) return;
    QList<PluginInstallationEntry> kept;
    for (const auto &e : store.plugins.at(index).second)
        if (!sameInstallationSlot(e, scope, projectPath)) kept.append(e);
    // Dropping the id with its last entry keeps ids without installations from building up in the
    // store.
    if (kept.isEmpty()) store.plugins.removeAt(index);
    else store.plugins[index].second = kept;
    saveInstalledPlugins(userId, store);
}

void removeInstalledPlugin(const QString &userId, const QString &pluginId) {
    InstalledPluginsFileV2 store = loadInstalledPlugins(userId);
    const qsizetype index = installationIdIndex(store, pluginId);
    if (index < 0 || store.plugins.at(index).second.isEmpty()) return;
    store.plugins.removeAt(index);
    saveInstalledPlugins(userId, store);
}

void updateInstallationPathOnDisk(const QString &userId, const QString &pluginId, PluginScope scope,
                                  const std::optional<QString> &projectPath, const QString &newInstallPath,
                                  const QString &newVersion, const std::optional<QString> &gitCommitSha) {
    InstalledPluginsFileV2 store = loadInstalledPlugins(userId);
    const qsizetype index = installationIdIndex(store, pluginId);
    if (index < 0) return;
    for (auto &e : store.plugins[index].second) {
        if (!sameInstallationSlot(e, scope, projectPath)) continue;
        e.installPath = newInstallPath;
        e.version = newVersion;
        e.lastUpdated = pluginRecordTimestamp();
        // Without a new commit the recorded one stays, unlike the version, which is always
        // overwritten.
        if (gitCommitSha) e.gitCommitSha = gitCommitSha;
        saveInstalledPlugins(userId, store);
        return;
    }
}

}  // namespace tl
