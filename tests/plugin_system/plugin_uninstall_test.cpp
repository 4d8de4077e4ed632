/*
 * Checks what uninstalling does to three things: the installation records, the versioned cache
 * folders and the plugin's data folder. The helpers put folders on disk, the tests add records
 * pointing at them, and each uninstall is then judged by the records and files it leaves. A cache
 * folder is marked once no record uses it, while the data folder belongs to the plugin id and goes
 * with that id's last installation.
 */
#include <gtest/gtest.h>

#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_install_errors.h"
#include "plugin_system/plugin_install_manager.h"
#include "plugin_system/plugin_installation_records.h"
#include "plugin_install_fixture.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {

class PluginUninstallTest : public PluginInstallFixture {
protected:
    // Creates only the folder with a minimal manifest and returns its path; it counts as installed
    // once a test adds a record for it.
    QString version(const QString &id, const QString &v) {
        const QString folder = versionedCachePath("u1", id, v);
        writeFile(folder + "/.zazova-plugin/plugin.json", "{\"name\":\"x\"}");
        return folder;
    }
    QString data(const QString &id) {
        const QString folder = pluginDataDirPath("u1", id);
        writeFile(folder + "/state.json", "{}");
        return folder;
    }
    // A cache folder nobody uses is recognised by this marker file inside it.
    bool orphaned(const QString &folder) { return exists(folder + "/.orphaned_at"); }
};

}  // namespace

TEST_F(PluginUninstallTest, OneScopeOfSeveralKeepsCacheAndData) {
    const QString v1 = version("tools@m", "1.0");
    const QString dataDir = data("tools@m");
    addPluginInstallation("u1", "tools@m", PluginScope::user, v1, std::nullopt, QString("1.0"));
    addPluginInstallation("u1", "tools@m", PluginScope::project, v1, QString("/p1"), QString("1.0"));

    EXPECT_TRUE(PluginInstallManager::uninstallPlugin("u1", "tools@m", PluginScope::project, QString("/p1")));
    // Both records shared v1, so after the project's record goes, the user's record still keeps
    // the cache and data folders in use.
    EXPECT_EQ(store().installationsOf("tools@m").size(), 1);
    EXPECT_TRUE(exists(dataDir));
    EXPECT_FALSE(orphaned(v1));

    // The last one goes: its folder is marked and the data folder deleted.
    EXPECT_TRUE(PluginInstallManager::uninstallPlugin("u1", "tools@m", PluginScope::user));
    EXPECT_TRUE(store().plugins.isEmpty());
    EXPECT_TRUE(orphaned(v1));
    EXPECT_FALSE(exists(dataDir));
}

TEST_F(PluginUninstallTest, WithoutScopeRemovesAllAndMarksOnlyUnusedFolders) {
    const QString v1 = version("tools@m", "1.0");
    const QString v2 = version("tools@m", "2.0");
    const QString dataDir = data("tools@m");
    addPluginInstallation("u1", "tools@m", PluginScope::user, v1, std::nullopt, QString("1.0"));
    addPluginInstallation("u1", "tools@m", PluginScope::local, v2, QString("/p1"), QString("2.0"));
    // Another plugin id still uses v2's folder.
    addPluginInstallation("u1", "alias@m", PluginScope::user, v2, std::nullopt, QString("2.0"));

    // With no scope given, one call removes the user and local records together. That leaves v1
    // without a user, while v2 is still held by alias@m; the data folder goes regardless, as it is
    // kept per plugin id.
    EXPECT_TRUE(PluginInstallManager::uninstallPlugin("u1", "tools@m"));
    EXPECT_TRUE(store().installationsOf("tools@m").isEmpty());
    EXPECT_EQ(store().installationsOf("alias@m").size(), 1);
    EXPECT_TRUE(orphaned(v1));
    EXPECT_FALSE(orphaned(v2));
    EXPECT_FALSE(exists(dataDir));
}

TEST_F(PluginUninstallTest, NothingInstalledOrWrongScope) {
    // An unknown plugin is answered with false, and asking does not create the records file.
    EXPECT_FALSE(PluginInstallManager::uninstallPlugin("u1", "none@m"));
    EXPECT_FALSE(exists(installedPluginsFilePath("u1")));

    const QString v1 = version("tools@m", "1.0");
    addPluginInstallation("u1", "tools@m", PluginScope::user, v1, std::nullopt, QString("1.0"));
    const QByteArray before = readFile(installedPluginsFilePath("u1"));
    // A plugin that is installed, but not at the requested scope and project, is an error and not
    // a plain false. The comparison of the file's bytes shows that the records were left as they
    // were.
    EXPECT_THROW(PluginInstallManager::uninstallPlugin("u1", "tools@m", PluginScope::project, QString("/p9")), PluginInstallError);
    EXPECT_EQ(readFile(installedPluginsFilePath("u1")), before);
    EXPECT_FALSE(orphaned(v1));
}

}  // namespace TL_UNITY_ID
