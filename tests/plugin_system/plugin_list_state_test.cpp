/*
 * Checks how installation records and enabled flags combine into what counts as installed and
 * enabled. Records and marketplace files are written below the fixture's temporary root. User
 * settings live in a member of the fixture, while the project and local layers live in an
 * in-memory store, and both are reached through one access object. The flag tests therefore read
 * user flags through currentEnabledPlugins and the other two layers straight from the store.
 */
#include <gtest/gtest.h>

#include "plugin_system/known_marketplaces_manager.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_install_manager.h"
#include "plugin_system/plugin_installation_records.h"
#include "plugin_system/plugin_list_provider.h"
#include "plugin_install_fixture.h"
#include "services/settings_sync/settings_fakes.h"
#include "support/coro_test.h"
#include "utils/settings/user_settings.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {

// Stands in for the settings services. The lambdas capture `this`, so `access` must not be used
// after the fixture is gone.
class PluginListStateTest : public PluginInstallFixture {
protected:
    void SetUp() override {
        PluginInstallFixture::SetUp();
        settings = std::make_shared<const UserSettings>();
        access.userId = "u1";
        access.settingsReader = [this] { return settings; };
        // Settings are immutable snapshots: an update builds a new object and swaps the pointer,
        // and the reader above returns the new one from then on.
        access.settingsUpdater = [this](const std::function<UserSettingsPtr(const UserSettingsPtr &)> &update) {
            settings = update(settings);
            return settings;
        };
        // Shared with the test, which can thus seed a layer beforehand and inspect what the code
        // under test wrote.
        access.store = store_;
    }
    // The key is fixed to project "proj" and user "u1", so a test must write with these same
    // values to find its data here.
    Json layer(SettingSource source) { return store_->layers.value(MemorySettingsStore::key(source, "proj", "u1")); }

    UserSettingsPtr settings;
    std::shared_ptr<MemorySettingsStore> store_ = std::make_shared<MemorySettingsStore>();
    PluginSettingsAccess access;
};

}  // namespace

// Two things are needed: a record whose scope fits the project, and an entry in the enabled map.
// The entry's value does not matter, only its presence. User and managed records fit without a
// path match, while a project record needs exactly its own path, so "/proj-b" or no project at all
// fails for "p@m".
TEST_F(PluginListStateTest, InstalledForProjectNeedsAnEnabledEntryAndAMatchingScope) {
    addPluginInstallation("u1", "u@m", PluginScope::user, "/c/u", std::nullopt, QString("1"));
    addPluginInstallation("u1", "g@m", PluginScope::managed, "/c/g", std::nullopt, QString("1"));
    addPluginInstallation("u1", "p@m", PluginScope::project, "/c/p", QString("/proj-a"), QString("1"));
    // "none@m" is enabled but has no installation record, which shows that the flag alone does not
    // make a plugin installed.
    const EnabledPluginsMap enabled{{"u@m", false}, {"g@m", true}, {"p@m", true}, {"none@m", true}};
    const struct { QString id; std::optional<QString> project; EnabledPluginsMap map; bool installed; } cases[] = {
        {"u@m", std::nullopt, enabled, true},        // disabled still counts as installed
        {"u@m", std::nullopt, {}, false},            // absent from the map does not
        {"g@m", QString("/any"), enabled, true},     // managed counts for every project
        {"p@m", QString("/proj-a"), enabled, true},
        {"p@m", QString("/proj-b"), enabled, false},
        {"p@m", std::nullopt, enabled, false},
        {"none@m", std::nullopt, enabled, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id.toStdString() + " " + c.project.value_or("-").toStdString());
        EXPECT_EQ(PluginInstallManager::isPluginInstalledForProject("u1", c.id, c.project, c.map), c.installed);
    }
}

// Four records give three rows. The two scopes of "tools@m" each get a row although they share one
// cache folder, and "broken@m" is left out because its manifest does not parse, without spoiling
// the rest of the list.
TEST_F(PluginListStateTest, ListsOneRowPerInstallation) {
    const QString withManifest = versionedCachePath("u1", "tools@m", "1.0");
    writeFile(withManifest + "/.zazova-plugin/plugin.json", R"({"name":"tools","description":"Tools"})");
    // A folder without a manifest is still listed: name and description are then derived from the
    // id, giving "bare" and "Plugin from bare@m".
    const QString bare = versionedCachePath("u1", "bare@m", "1.0");
    QDir().mkpath(bare);
    const QString broken = versionedCachePath("u1", "broken@m", "1.0");
    writeFile(broken + "/plugin.json", "{not json");
    addPluginInstallation("u1", "tools@m", PluginScope::user, withManifest, std::nullopt, QString("1.0"));
    addPluginInstallation("u1", "tools@m", PluginScope::project, withManifest, QString("/p"), QString("1.0"));
    addPluginInstallation("u1", "bare@m", PluginScope::user, bare, std::nullopt, QString("1.0"));
    addPluginInstallation("u1", "broken@m", PluginScope::user, broken, std::nullopt, QString("1.0"));

    const auto rows = installedPluginList("u1");
    // Fatal on purpose, as the indexed reads below would run past the end of a shorter list.
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows.at(0).pluginId, "tools@m");
    EXPECT_EQ(rows.at(0).manifest.description, "Tools");
    EXPECT_EQ(rows.at(1).scope, PluginScope::project);
    EXPECT_EQ(rows.at(1).projectPath, "/p");
    EXPECT_EQ(rows.at(2).manifest.name, "bare");
    EXPECT_EQ(rows.at(2).manifest.description, "Plugin from bare@m");
    EXPECT_TRUE(installedPluginList("").isEmpty());
    EXPECT_EQ(pluginScopeText(PluginScope::user), "PluginScope.user");
}

// The catalogue rows come from the marketplace file, in its order. `installed` and `enabled` are
// then filled from the records and the passed map, so "b" is installed but disabled and "c" is
// neither.
TEST_F(PluginListStateTest, CatalogueMarksInstalledAndEnabled) {
    writeFile(path("mk/.zazova-plugin/marketplace.json"),
              R"({"name":"mk","owner":{"name":"o"},"plugins":[{"name":"a","source":"./a"},{"name":"b","source":"./b"},{"name":"c","source":"./c"}]})");
    KnownMarketplace record;
    record.source = DirectoryMarketplaceSource{path("mk")};
    // For this directory marketplace the location is the JSON file itself, not the folder that
    // `source` names.
    record.installLocation = path("mk/.zazova-plugin/marketplace.json");
    record.lastUpdated = "2026-01-01T00:00:00.000";
    saveKnownMarketplaces("u1", {{"mk", record}});
    // The install path is never created, so the installed mark has to come from the record and not
    // from a look at the disk.
    addPluginInstallation("u1", "a@mk", PluginScope::user, "/c/a", std::nullopt, QString("1"));
    addPluginInstallation("u1", "b@mk", PluginScope::user, "/c/b", std::nullopt, QString("1"));

    const auto markets = knownMarketplaceList("u1");
    ASSERT_EQ(markets.size(), 1);
    EXPECT_EQ(markets.at(0).name, "mk");
    const auto rows = marketplaceCatalogList("u1", "mk", {{"a@mk", true}, {"b@mk", false}}, std::nullopt);
    ASSERT_EQ(rows.size(), 3);
    EXPECT_TRUE(rows.at(0).installed && rows.at(0).enabled);
    EXPECT_TRUE(rows.at(1).installed && !rows.at(1).enabled);
    EXPECT_FALSE(rows.at(2).installed || rows.at(2).enabled);
    EXPECT_EQ(rows.at(2).pluginId, "c@mk");
    // A marketplace that is not known gives an empty list, not an exception.
    EXPECT_TRUE(marketplaceCatalogList("u1", "other", {}, std::nullopt).isEmpty());
}

// The steps build on each other: each one relies on the flags left by those before it, so
// reordering them changes the expected values.
TEST_F(PluginListStateTest, EnabledFlagsPerLayer) {
    // Seeded with a non-boolean flag and an unrelated key. The next write drops "junk" but has to
    // keep "other", which is not its own.
    store_->put(SettingSource::projectSettings, "proj", "u1", Json{{"enabled_plugins", {{"keep@m", true}, {"junk", "text"}}}, {"other", 1}});
    runTask(writePluginEnabled(access, "proj", PluginScope::project, "tools@m", true));
    EXPECT_EQ(layer(SettingSource::projectSettings).dump(), R"({"enabled_plugins":{"keep@m":true,"tools@m":true},"other":1})");
    runTask(writePluginEnabled(access, "proj", PluginScope::local, "tools@m", false));
    EXPECT_EQ(layer(SettingSource::localSettings).dump(), R"({"enabled_plugins":{"tools@m":false}})");
    // User scope goes through the settings updater instead of the store, hence the check with
    // currentEnabledPlugins.
    runTask(writePluginEnabled(access, "proj", PluginScope::user, "tools@m", true));
    runTask(writePluginEnabled(access, "proj", PluginScope::user, "other@m", false));
    EXPECT_EQ(currentEnabledPlugins(access), (EnabledPluginsMap{{"tools@m", true}, {"other@m", false}}));

    // Local before project before user; without a project only the user layer counts.
    EXPECT_EQ(runTask(findPluginEnabledScope(access, "proj", "tools@m")), PluginScope::local);
    // At this point "tools@m" is false in the local layer and true in the project and user layers.
    // The line above finds local even so, because the search looks for an entry and not for a true
    // value.
    EXPECT_EQ(runTask(findPluginEnabledScope(access, "", "tools@m")), PluginScope::user);
    EXPECT_EQ(runTask(findPluginEnabledScope(access, "proj", "keep@m")), PluginScope::project);
    EXPECT_EQ(runTask(findPluginEnabledScope(access, "proj", "nope@m")), std::nullopt);

    runTask(removePluginEnabledFromScope(access, "proj", PluginScope::local, "tools@m"));
    // The emptied map stays as an empty object; the key itself is not removed.
    EXPECT_EQ(layer(SettingSource::localSettings).dump(), R"({"enabled_plugins":{}})");
    runTask(removePluginEnabledFromScope(access, "proj", PluginScope::user, "tools@m"));
    // The project layer still holds "tools@m" as true, so this also shows that
    // currentEnabledPlugins reads the user layer alone.
    EXPECT_EQ(currentEnabledPlugins(access), (EnabledPluginsMap{{"other@m", false}}));
    // Removing from managed scope must do nothing. Comparing the save counter also catches a write
    // that would leave the content unchanged.
    const int saves = store_->saves;
    runTask(removePluginEnabledFromScope(access, "proj", PluginScope::managed, "other@m"));
    EXPECT_EQ(store_->saves, saves);
    EXPECT_EQ(currentEnabledPlugins(access), (EnabledPluginsMap{{"other@m", false}}));

    // Replaces the whole user map instead of merging into it: "other@m" is gone afterwards.
    persistEnabledPlugins(access, {{"x@m", true}});
    EXPECT_EQ(currentEnabledPlugins(access), (EnabledPluginsMap{{"x@m", true}}));
}

}  // namespace TL_UNITY_ID
