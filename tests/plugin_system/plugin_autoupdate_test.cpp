// The background update at sign-in: which marketplaces update on their own, which installations
// are updated, and how the updated plugins reach the listener (the toast).
#include <gtest/gtest.h>

#include "marketplace_install_fixture.h"
#include "plugin_system/plugin_autoupdate.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_installation_records.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {

// Results of an update can wait in state that outlives a single test, so it is cleared on both
// sides: before, to start from nothing, and after, to leave nothing for the next test's listener.
class PluginAutoupdateTest : public MarketplaceInstallFixture {
protected:
    void SetUp() override {
        MarketplaceInstallFixture::SetUp();
        resetPluginAutoupdateStateForTesting();
    }
    void TearDown() override {
        resetPluginAutoupdateStateForTesting();
        MarketplaceInstallFixture::TearDown();
    }
    /// A marketplace whose plugin "kit" is installed at 1.0.0 and now offers 1.1.0.
    QString outdatedMarketplace(const QString &name, std::optional<bool> autoUpdate, PluginScope scope = PluginScope::user,
                                std::optional<QString> project = std::nullopt) {
        // Three places must disagree for an update to be due: the marketplace folder offers 1.1.0,
        // while the version cache and the installation record both stand at 1.0.0.
        const QString root = addDirectoryMarketplace(name, Json::array({localEntry("kit")}), Json::object(), autoUpdate);
        writePlugin(root + "/plugins/kit", "kit", "1.1.0");
        const QString id = "kit@" + name;
        const QString folder = versionedCachePath("u1", id, "1.0.0");
        writePlugin(folder, "kit", "1.0.0");
        addPluginInstallation("u1", id, scope, folder, project, QString("1.0.0"));
        return id;
    }
    // Reads the record afresh on each call. An index past the end or a record without a version
    // gives an empty string instead of failing.
    QString versionOf(const QString &id, int index = 0) const {
        return store().installationsOf(id).value(index).version.value_or(QString());
    }
    // Attaches the listener before the task starts and detaches it before returning, because the
    // callback writes into a local list. An empty result means the listener was handed no ids.
    QStringList runUpdate(bool enabled, std::optional<QString> project = std::nullopt) {
        QStringList got;
        auto detach = onPluginsAutoUpdated([&got](const QStringList &ids) { got += ids; });
        runTask(autoUpdateMarketplacesAndPluginsInBackground("u1", enabled, project));
        detach();
        return got;
    }
};

}  // namespace

TEST(PluginAutoupdateToast, NamesOrCountsTheUpdatedPlugins) {
    // One or two plugins are named by the part of the id before the @, three are only counted. An
    // id with nothing before the @ is shown whole, so "@odd" does not turn into an empty name.
    const struct {
        QStringList ids;
        QString text;
    } cases[] = {
        {{"kit@m"}, "插件已更新：kit · 重载插件后生效"},
        {{"kit@m", "lib@n"}, "插件已更新：kit、lib · 重载插件后生效"},
        {{"a@m", "b@m", "c@m"}, "插件已更新：3 个插件 · 重载插件后生效"},
        {{"@odd"}, "插件已更新：@odd · 重载插件后生效"},
    };
    for (const auto &c : cases) EXPECT_EQ(pluginAutoupdateToastText(c.ids), c.text);
}

TEST_F(PluginAutoupdateTest, OffMeansNothingIsRefreshedOrUpdated) {
    // This marketplace would update by default, so the disabled switch alone has to stop it.
    const QString id = outdatedMarketplace("zazova-plugins-official", std::nullopt);
    EXPECT_TRUE(runUpdate(false).isEmpty());
    EXPECT_EQ(versionOf(id), "1.0.0");
    // The unchanged timestamp shows that the marketplace itself was not refreshed either, which
    // the plugin version alone could not prove.
    EXPECT_EQ(findKnownMarketplace(loadKnownMarketplaces("u1"), "zazova-plugins-official")->lastUpdated,
              "2026-01-01T00:00:00.000");
}

TEST_F(PluginAutoupdateTest, UpdatesThePluginsOfAutoUpdatingMarketplaces) {
    // With no explicit setting the marketplace's name decides: the first is on by default, the
    // second off. An explicit true or false, as in the two after them, settles it directly.
    const QString official = outdatedMarketplace("zazova-plugins-official", std::nullopt);
    const QString work = outdatedMarketplace("work-suite-plugins", std::nullopt);
    const QString mixed = outdatedMarketplace("Team-Tools", true);
    const QString off = outdatedMarketplace("agent-skills", false);
    // The set holds lower-case names, so "Team-Tools" appears as "team-tools" although its record
    // keeps the capitals.
    EXPECT_EQ(getAutoUpdateEnabledMarketplaces("u1"), (QSet<QString>{"zazova-plugins-official", "team-tools"}));

    const QStringList updated = runUpdate(true);
    EXPECT_EQ(updated, (QStringList{official, mixed}));
    EXPECT_EQ(versionOf(official), "1.1.0");
    EXPECT_EQ(versionOf(mixed), "1.1.0");
    EXPECT_EQ(versionOf(work), "1.0.0") << "on the list, but not by default";
    EXPECT_EQ(versionOf(off), "1.0.0");
    // The refreshed records keep their names.
    for (const QString name : {"zazova-plugins-official", "Team-Tools"})
        EXPECT_NE(findKnownMarketplace(loadKnownMarketplaces("u1"), name)->lastUpdated, "2026-01-01T00:00:00.000") << name.toStdString();
    // A marketplace that does not update on its own is not even refreshed, so its timestamp stays
    // as the setup wrote it.
    EXPECT_EQ(findKnownMarketplace(loadKnownMarketplaces("u1"), "work-suite-plugins")->lastUpdated, "2026-01-01T00:00:00.000");

    // Nothing changed the second time: no list is reported.
    EXPECT_TRUE(runUpdate(true).isEmpty());

    // Only the stored setting changes here. The other two plugins already stand at 1.1.0, so the
    // next run reports this one alone.
    setMarketplaceAutoUpdate("u1", "work-suite-plugins", true);
    EXPECT_EQ(runUpdate(true), (QStringList{work}));
}

TEST_F(PluginAutoupdateTest, ProjectInstallationsUpdateOnlyForTheActiveProject) {
    // Two records under one id share the same cache folder: index 0 belongs to /p/other with
    // project scope, index 1 to /p/active with local scope.
    const QString id = outdatedMarketplace("zazova-plugins-official", std::nullopt, PluginScope::project, QString("/p/other"));
    addPluginInstallation("u1", id, PluginScope::local, versionedCachePath("u1", id, "1.0.0"), QString("/p/active"),
                          QString("1.0.0"));
    // An active project that matches neither record leaves both alone.
    EXPECT_TRUE(runUpdate(true, QString("/p/none")).isEmpty());
    EXPECT_EQ(versionOf(id, 0), "1.0.0");
    EXPECT_EQ(versionOf(id, 1), "1.0.0");

    // Only the matching record moves to 1.1.0, so the update must change one installation and not
    // everything under the id.
    EXPECT_EQ(runUpdate(true, QString("/p/active")), (QStringList{id}));
    EXPECT_EQ(versionOf(id, 0), "1.0.0") << "another project's installation";
    EXPECT_EQ(versionOf(id, 1), "1.1.0");
}

TEST_F(PluginAutoupdateTest, AResultWithoutListenerWaitsForIt) {
    const QString a = outdatedMarketplace("zazova-plugins-official", std::nullopt);
    // Nobody listens during this run, so the result has to be kept until a listener arrives.
    runTask(autoUpdateMarketplacesAndPluginsInBackground("u1", true, std::nullopt));
    QList<QStringList> seen;
    auto detach = onPluginsAutoUpdated([&](const QStringList &ids) { seen << ids; });
    // The waiting list is delivered during registration itself; no further task runs between the
    // two lines.
    EXPECT_EQ(seen, (QList<QStringList>{{a}}));
    detach();
    // The trailing call detaches the listener at once. Registering was enough to receive a waiting
    // result, so a count still at 1 shows that the first delivery used it up.
    onPluginsAutoUpdated([&](const QStringList &ids) { seen << ids; })();
    EXPECT_EQ(seen.size(), 1) << "handed over once";
}

}  // namespace TL_UNITY_ID
