// Updating installed marketplace plugins: a new version goes into a new cache folder, the
// installation points there and the old folder is marked when nothing else uses it; lookups
// that fail are answered as results.
#include <gtest/gtest.h>

#include "marketplace_install_fixture.h"
#include "plugin_system/marketplace_installer.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_exceptions.h"
#include "plugin_system/plugin_install_errors.h"
#include "plugin_system/plugin_installation_records.h"
#include "plugin_system/plugin_update.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {

// Sets up marketplace "m" with two listed plugins and one existing installation of "kit" at 1.0.0,
// so a test only has to change the source and call update. The cached copy is written directly
// instead of going through the installer.
class PluginUpdateTest : public MarketplaceInstallFixture {
protected:
    void SetUp() override {
        MarketplaceInstallFixture::SetUp();
        // Both plugins are listed, but only "kit" gets a source folder here; the lookup test
        // relies on "bare" having none.
        root = addDirectoryMarketplace("m", Json::array({localEntry("kit"), localEntry("bare")}));
        writePlugin(root + "/plugins/kit", "kit", "1.0.0");
        // The cached 1.0.0 copy, installed for two projects and shared by them.
        oldFolder = versionedCachePath("u1", "kit@m", "1.0.0");
        writePlugin(oldFolder, "kit", "1.0.0");
        // Records the installation for projectA; the test that needs projectB adds that record
        // itself.
        addPluginInstallation("u1", "kit@m", PluginScope::project, oldFolder, projectA, QString("1.0.0"));
    }
    // Runs the update to its end, with a limit of 60 seconds.
    PluginUpdateResult update(const QString &id, PluginScope scope, std::optional<QString> project) {
        return runTask(updatePluginOp("u1", id, scope, project), std::chrono::seconds(60));
    }
    bool marked(const QString &folder) const { return exists(folder + "/.orphaned_at"); }

    QString root;
    QString oldFolder;
    // These paths only tell the records apart; nothing in these tests creates the folders.
    const QString projectA = "/work/projects/a";
    const QString projectB = "/work/projects/b";
};

}  // namespace

TEST_F(PluginUpdateTest, NewVersionMovesTheInstallationAndMarksTheOldFolder) {
    // Raises only the marketplace's copy to 1.1.0; the cached 1.0.0 stays as it is, and that
    // difference is what the update finds.
    writePlugin(root + "/plugins/kit", "kit", "1.1.0");
    const PluginUpdateResult result = update("kit@m", PluginScope::project, projectA);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.message, "Plugin \"kit\" updated from 1.0.0 to 1.1.0 for scope project (" + projectA +
                                  "). Restart to apply changes.");
    // Left unset after a real update and true when there was nothing to do, so both outcomes can
    // report success and still be told apart.
    EXPECT_EQ(result.alreadyUpToDate, std::nullopt);
    // The plugin's first record now carries the new path and version, so the installation was
    // moved to the new folder.
    const PluginInstallationEntry now = store().installationsOf("kit@m").at(0);
    EXPECT_EQ(now.installPath, versionedCachePath("u1", "kit@m", "1.1.0"));
    EXPECT_EQ(now.version, "1.1.0");
    EXPECT_EQ(readFile(now.installPath + "/commands/hello.md"), "hello from kit 1.1.0");
    EXPECT_TRUE(marked(oldFolder));
    // The checkout's own folder is never touched.
    EXPECT_TRUE(exists(root + "/plugins/kit/.zazova-plugin/plugin.json"));

    // The source has not changed since, so this call finds 1.1.0 on both sides and still counts as
    // a success.
    const PluginUpdateResult again = update("kit@m", PluginScope::project, projectA);
    EXPECT_TRUE(again.success);
    EXPECT_EQ(again.message, "kit is already at the latest version (1.1.0).");
    EXPECT_EQ(again.alreadyUpToDate, true);
}

TEST_F(PluginUpdateTest, PluginThatIsTheWholeCheckoutUpdates) {
    // The source "./" makes the plugin's folder the marketplace root itself, so the marketplace's
    // own files are copied along with the plugin.
    const QString single = addDirectoryMarketplace("single", Json::array({Json{{"name", "one"}, {"source", "./"}}}));
    writeFile(single + "/.zazova-plugin/plugin.json", R"({"name": "one", "version": "2.0.0"})");
    // This installation goes through the real installer, and the update below finds it at user
    // scope.
    runTask(installFromMarketplace("u1", "single", "one", {}, {}));
    EXPECT_EQ(installedPath("one@single"), versionedCachePath("u1", "one@single", "2.0.0"));
    writeFile(single + "/.zazova-plugin/plugin.json", R"({"name": "one", "version": "2.1.0"})");
    EXPECT_EQ(update("one@single", PluginScope::user, std::nullopt).message,
              "Plugin \"one\" updated from 2.0.0 to 2.1.0 for scope user. Restart to apply changes.");
    // The marketplace file in the new cache folder shows that the whole checkout was copied, not
    // just the manifest.
    EXPECT_TRUE(exists(versionedCachePath("u1", "one@single", "2.1.0") + "/.zazova-plugin/marketplace.json"));
}

TEST_F(PluginUpdateTest, FolderStillUsedByAnotherProjectIsNotMarked) {
    // Both projects now point at the same 1.0.0 folder. Updating projectA moves only its own
    // record, so projectB's, added second and therefore at index 1, keeps the folder in use and
    // unmarked.
    addPluginInstallation("u1", "kit@m", PluginScope::project, oldFolder, projectB, QString("1.0.0"));
    writePlugin(root + "/plugins/kit", "kit", "1.1.0");
    EXPECT_TRUE(update("kit@m", PluginScope::project, projectA).success);
    EXPECT_FALSE(marked(oldFolder));
    EXPECT_EQ(store().installationsOf("kit@m").at(1).installPath, oldFolder);
}

TEST_F(PluginUpdateTest, LookupFailuresAreAnsweredAsResults) {
    // Gives "bare" a valid record, so that its row below fails on the missing source folder and
    // not on a missing installation.
    addPluginInstallation("u1", "bare@m", PluginScope::user, versionedCachePath("u1", "bare@m", "1"), std::nullopt, QString("1"));
    // Each row fails for one reason: an id with no marketplace or with "local", a plugin or
    // marketplace that does not exist, a scope or project without a record, and a missing source
    // folder. The fixture installs "kit" for projectA only, so both user scope and "/elsewhere"
    // miss it.
    const struct {
        const char *id;
        PluginScope scope;
        std::optional<QString> project;
        QString message;
    } cases[] = {
        {"kit@local", PluginScope::user, std::nullopt, "Only marketplace-sourced plugins can be updated"},
        {"kit", PluginScope::user, std::nullopt, "Only marketplace-sourced plugins can be updated"},
        {"gone@m", PluginScope::user, std::nullopt, "Plugin \"gone\" not found in marketplace m"},
        {"kit@zz", PluginScope::user, std::nullopt, "Plugin \"kit\" not found: Marketplace 'zz' not found. Available: m"},
        {"kit@m", PluginScope::user, std::nullopt, "Plugin \"kit\" is not installed at scope user"},
        {"kit@m", PluginScope::project, QString("/elsewhere"), "Plugin \"kit\" is not installed at scope project (/elsewhere)"},
        {"bare@m", PluginScope::user, std::nullopt, "Plugin source not found at " + root + "/plugins/bare"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        const PluginUpdateResult result = update(c.id, c.scope, c.project);
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, c.message);
    }
    // Listed in the catalogue but installed nowhere.
    writePlugin(root + "/plugins/bare", "bare", "2");
    removeInstalledPlugin("u1", "bare@m");
    EXPECT_EQ(update("bare@m", PluginScope::user, std::nullopt).message, "Plugin \"bare\" is not installed");

    // Unlike the operation used above, updateInstalledPlugin reports this failure by throwing,
    // with the same text.
    EXPECT_EQ(thrownText([&] { runTask(updateInstalledPlugin("u1", "kit@local")); }),
              "Only marketplace-sourced plugins can be updated");
}

TEST_F(PluginUpdateTest, GithubPluginUpdatesFromOneCommitToTheNext) {
    // Temporary files are sent to a folder of this test's own, so the search for leftovers at the
    // end cannot be confused by other programs or tests.
    const QString scratchRoot = path("tmp");
    QDir().mkpath(scratchRoot);
    const QByteArray oldTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", scratchRoot.toUtf8());
    servePluginRepo("acme/tools", "tools", "1.0.0");
    startGitDaemon();
    addDirectoryMarketplace("gh", Json::array({githubEntry("tools", "acme/tools")}));
    runTask(installFromMarketplace("u1", "gh", "tools", {}, {}), std::chrono::seconds(60));
    const QString first = installedPath("tools@gh");
    EXPECT_EQ(first, versionedCachePath("u1", "tools@gh", "1.0.0"));

    // Adds a second commit to the same repository, which the marketplace entry still names, so the
    // update has to fetch it again.
    commitPlugin("acme/tools", "tools", "1.1.0");
    // No scope is passed here; the installation is found from the plugin id, and the message shows
    // it to be at user scope.
    const PluginUpdateResult result = runTask(updateInstalledPlugin("u1", "tools@gh"), std::chrono::seconds(60));
    EXPECT_EQ(result.message, "Plugin \"tools\" updated from 1.0.0 to 1.1.0 for scope user. Restart to apply changes.");
    EXPECT_EQ(readFile(installedPath("tools@gh") + "/commands/hello.md"), "hello from tools 1.1.0");
    // The cache holds the plugin's files only, without the clone's git data.
    EXPECT_FALSE(exists(installedPath("tools@gh") + "/.git"));
    EXPECT_TRUE(marked(first));

    const PluginUpdateResult again = runTask(updateInstalledPlugin("u1", "tools@gh"), std::chrono::seconds(60));
    EXPECT_EQ(again.message, "tools is already at the latest version (1.1.0).");
    // Every scratch folder is gone again.
    EXPECT_TRUE(QDir(scratchRoot).entryList({"plugin_update_*"}, QDir::AllEntries | QDir::Hidden).isEmpty());
    // qgetenv gives an empty array for a variable that was not set, so in that case it is removed
    // again instead of being left set to nothing.
    if (oldTmp.isEmpty()) qunsetenv("TMPDIR");
    else qputenv("TMPDIR", oldTmp);
}

}  // namespace TL_UNITY_ID
