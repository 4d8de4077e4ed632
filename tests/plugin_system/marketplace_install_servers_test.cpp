// Installing and updating plugins of marketplaces that are added for real: a GitHub marketplace
// cloned from a loopback git daemon, a catalogue served by a loopback HTTP server, and plugins
// both inside the marketplace's checkout and in repositories of their own.
#include <gtest/gtest.h>

#include "marketplace_test_support.h"
#include "plugin_system/marketplace_installer.h"
#include "plugin_system/marketplace_operations.h"
#include "plugin_system/plugin_autoupdate.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_update.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;
using namespace tl::test::market;

namespace {

// Adds marketplaces through addMarketplace itself, then installs and updates their plugins from
// loopback servers. Both tests start from two repositories pushed in SetUp: acme/tools, a plugin
// of its own, and acme/market, a catalogue whose app needs lib and tools. The first test is one
// ordered chain of add, install, manual update and background update, and each stage checks
// versions left by the stage before. The second reads a catalogue over HTTP, so there are no
// plugin files beside it.
QByteArray pluginJson(const QString &name, const QString &version) {
    return jsonBytes(Json{{"name", toStd(name)}, {"version", toStd(version)}});
}

class MarketplaceInstallServersTest : public MarketplaceServersTest {
protected:
    // The auto-update state is reached through free functions rather than through the fixture, so
    // it is reset here and again in TearDown to keep one test from affecting the next.
    void SetUp() override {
        MarketplaceServersTest::SetUp();
        resetPluginAutoupdateStateForTesting();
        pushToRepo("acme/tools", {{".zazova-plugin/plugin.json", pluginJson("tools", "1.0.0")}, {"README.md", "tools 1.0.0"}});
        // The bare names "lib" and "tools" mean plugins of this same catalogue. lib lies in the
        // marketplace's checkout and tools in its own repository, so installing app covers both
        // kinds of source.
        const Json catalogue = {
            {"name", "acme-market"},
            {"owner", {{"name", "acme"}}},
            {"plugins",
             Json::array({Json{{"name", "app"}, {"source", "./plugins/app"}, {"dependencies", {"lib", "tools"}}},
                          Json{{"name", "lib"}, {"source", "./plugins/lib"}},
                          Json{{"name", "tools"}, {"source", {{"source", "github"}, {"repo", "acme/tools"}}}}})}};
        pushToRepo("acme/market", {{".zazova-plugin/marketplace.json", jsonBytes(catalogue)},
                                   {"plugins/app/.zazova-plugin/plugin.json", pluginJson("app", "1.0.0")},
                                   {"plugins/lib/.zazova-plugin/plugin.json", pluginJson("lib", "0.2.0")}});
    }
    void TearDown() override {
        resetPluginAutoupdateStateForTesting();
        MarketplaceServersTest::TearDown();
    }
    // Reads the store on every call, so the same id gives the 1.0.0 folder before an update and
    // the 1.1.0 folder after it.
    QString installed(const QString &id) const { return store().installationsOf(id).value(0).installPath; }
};

}  // namespace

TEST_F(MarketplaceInstallServersTest, GithubMarketplaceInstallsDependenciesFirstAndUpdates) {
    // The marketplace takes its name from the catalogue, not from the repository acme/market, and
    // plugin ids are built on that name.
    EXPECT_EQ(runTask(addMarketplace("u1", "acme/market"), std::chrono::seconds(60)).name, "acme-market");
    EnabledPluginsMap persisted;
    const MarketplaceInstallResult result = runTask(
        installFromMarketplace("u1", "acme-market", "app", {}, [&](EnabledPluginsMap map) -> QCoro::Task<void> {
            // Written through a reference, so the map must outlive the task; it is read after
            // runTask has returned.
            persisted = map;
            co_return;
        }),
        std::chrono::seconds(60));
    // The count leaves out the requested plugin: a closure of three gives 2 dependencies.
    EXPECT_EQ(result.message, "Installed app (+ 2 dependencies)");
    EXPECT_EQ(result.closure, (QStringList{"lib@acme-market", "tools@acme-market", "app@acme-market"}));
    EXPECT_EQ(persisted, (EnabledPluginsMap{{"lib@acme-market", true}, {"tools@acme-market", true}, {"app@acme-market", true}}));
    EXPECT_EQ(readFile(installed("tools@acme-market") + "/README.md"), "tools 1.0.0");
    // Kept before the update, because installed() gives the new folder afterwards and the old one
    // is still checked below.
    const QString oldApp = installed("app@acme-market");
    EXPECT_EQ(oldApp, versionedCachePath("u1", "app@acme-market", "1.0.0"));

    // A new version of a plugin inside the marketplace: the refresh pulls it.
    pushToRepo("acme/market", {{"plugins/app/.zazova-plugin/plugin.json", pluginJson("app", "1.1.0")}});
    const PluginUpdateResult update = runTask(updateInstalledPlugin("u1", "app@acme-market"), std::chrono::seconds(60));
    EXPECT_EQ(update.message, "Plugin \"app\" updated from 1.0.0 to 1.1.0 for scope user. Restart to apply changes.");
    EXPECT_EQ(installed("app@acme-market"), versionedCachePath("u1", "app@acme-market", "1.1.0"));
    // The replaced version's folder stays on disk and is marked as orphaned.
    EXPECT_TRUE(QFileInfo::exists(oldApp + "/.orphaned_at"));

    // The background update takes the marketplace once it is switched to update on its own.
    pushToRepo("acme/tools", {{".zazova-plugin/plugin.json", pluginJson("tools", "1.1.0")}, {"README.md", "tools 1.1.0"}});
    QStringList toasted;
    auto detach = onPluginsAutoUpdated([&](const QStringList &ids) { toasted += ids; });
    // tools 1.1.0 is already waiting, so an empty list shows that the marketplace was passed over,
    // not that there was nothing new.
    runTask(autoUpdateMarketplacesAndPluginsInBackground("u1", true, std::nullopt), std::chrono::seconds(60));
    EXPECT_TRUE(toasted.isEmpty()) << "not an auto-updating marketplace";
    setMarketplaceAutoUpdate("u1", "acme-market", true);
    runTask(autoUpdateMarketplacesAndPluginsInBackground("u1", true, std::nullopt), std::chrono::seconds(60));
    // The callback holds a reference to the local list, so it is detached before that list goes
    // away.
    detach();
    // app reached 1.1.0 through the manual update and lib never changed, which leaves tools as the
    // one plugin to report.
    EXPECT_EQ(toasted, QStringList{"tools@acme-market"});
    EXPECT_EQ(readFile(installed("tools@acme-market") + "/README.md"), "tools 1.1.0");
}

TEST_F(MarketplaceInstallServersTest, UrlMarketplaceInstallsRepositoryPluginsButNotLocalOnes) {
    // needs-app points at a repository that can be cloned, so its failure below comes from its
    // dependency alone.
    const Json catalogue = {
        {"name", "web-market"},
        {"owner", {{"name", "acme"}}},
        {"plugins", Json::array({Json{{"name", "tools"}, {"source", {{"source", "github"}, {"repo", "acme/tools"}}}},
                                 Json{{"name", "inside"}, {"source", "./plugins/inside"}},
                                 Json{{"name", "needs-app"}, {"source", {{"source", "github"}, {"repo", "acme/tools"}}},
                                      {"dependencies", {"app@acme-market"}}}})}};
    serve("/market.json", jsonBytes(catalogue));
    EXPECT_EQ(runTask(addMarketplace("u1", httpUrl("/market.json")), std::chrono::seconds(60)).name, "web-market");

    const MarketplaceInstallResult result =
        runTask(installFromMarketplace("u1", "web-market", "tools", {}, {}), std::chrono::seconds(60));
    EXPECT_EQ(result.message, "Installed tools");
    EXPECT_EQ(readFile(installed("tools@web-market") + "/README.md"), "tools 1.0.0");

    EXPECT_EQ(thrownText([&] { runTask(installFromMarketplace("u1", "web-market", "inside", {}, {})); }),
              "Cannot install local plugin \"inside\" without a local marketplace checkout (url-sourced marketplaces have "
              "no files)");
    // acme-market is not added in this test, yet the text speaks of the allowlist: that check
    // comes before the dependency is looked up.
    EXPECT_EQ(thrownText([&] { runTask(installFromMarketplace("u1", "web-market", "needs-app", {}, {})); }),
              "Dependency \"app@acme-market\" (required by needs-app@web-market) is in a different marketplace, which is "
              "not in the allowlist — cross-marketplace dependencies are blocked by default. Install it manually first.");
}

}  // namespace TL_UNITY_ID
