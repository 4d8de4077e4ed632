// Installing a plugin from a marketplace with what it depends on: the closure of dependencies,
// its errors, the installs (local folders and GitHub repositories served over loopback), the
// enabled map written at the end, and which enabled plugins need a plugin.
#include <gtest/gtest.h>

#include <QHash>

#include "marketplace_install_fixture.h"
#include "plugin_system/marketplace_installer.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_exceptions.h"
#include "plugin_system/plugin_install_errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {

// Checks dependency handling in two layers. The closure, error text and reverse dependent tests
// work on values built in memory, with lookupIn turning a graph into the lookup that the resolver
// calls. The MarketplaceInstallTest cases run the whole install against marketplaces on disk: the
// closure is resolved, its members are installed dependencies first, and the enabled map is handed
// to a callback at the end. They then compare the returned result with the store and with the maps
// that the callback collected.
DependencyLookup lookupIn(const QHash<QString, QStringList> &graph) {
    // The graph is captured by value, so the lookup does not depend on the lifetime of the
    // argument.
    return [graph](const QString &id) -> std::optional<QStringList> {
        // An unknown id must give nullopt, not an empty list: an empty list means a plugin without
        // dependencies, which resolves, while nullopt leads to the not found error.
        if (!graph.contains(id)) return std::nullopt;
        return graph.value(id);
    };
}

}  // namespace

// A bare dependency name takes the marketplace of the plugin that declares it, so "lib" in app@m
// means lib@m. For app@m the walk goes to lib@m, which needs util@m, so util@m comes first, then
// lib@m. The "util" that app@m lists itself is already resolved by then and is not added twice,
// and app@m closes the list.
TEST(DependencyClosure, WalksDependenciesFirstAndStopsAtTheFirstError) {
    const QHash<QString, QStringList> graph = {
        {"solo@m", {}},
        {"app@m", {"lib", "util"}},
        {"lib@m", {"util@m"}},
        {"util@m", {}},
        {"diamond@m", {"left", "right"}},
        {"left@m", {"base"}},
        {"right@m", {"base"}},
        {"base@m", {}},
        {"ring-a@m", {"ring-b"}},
        {"ring-b@m", {"ring-a"}},
        {"self@m", {"self"}},
        {"foreign@m", {"tool@other"}},
        {"tool@other", {}},
        {"lost@m", {"ghost"}},
        {"deep@m", {"app", "ghost@other"}},
    };
    // The expected value is either the closure in install order or one error. A cycle lists its
    // path with the repeated id at both ends. The other two errors hold the dependency first and
    // the plugin requiring it second; a root that cannot be found stands in both places.
    const struct {
        const char *root;
        QSet<QString> enabled;
        QStringList allowed;
        DependencyResolution expected;
    } cases[] = {
        {"solo@m", {}, {}, DependencyResolutionOk{{"solo@m"}}},
        {"app@m", {}, {}, DependencyResolutionOk{{"util@m", "lib@m", "app@m"}}},
        // An enabled dependency is neither installed nor walked; the root always is.
        {"app@m", {"util@m", "app@m"}, {}, DependencyResolutionOk{{"lib@m", "app@m"}}},
        {"app@m", {"lib@m"}, {}, DependencyResolutionOk{{"util@m", "app@m"}}},
        {"diamond@m", {}, {}, DependencyResolutionOk{{"base@m", "left@m", "right@m", "diamond@m"}}},
        {"ring-a@m", {}, {}, DependencyCycleError{{"ring-a@m", "ring-b@m", "ring-a@m"}}},
        {"self@m", {}, {}, DependencyCycleError{{"self@m", "self@m"}}},
        {"foreign@m", {}, {}, DependencyCrossMarketplaceError{"tool@other", "foreign@m"}},
        {"foreign@m", {}, {"other"}, DependencyResolutionOk{{"tool@other", "foreign@m"}}},
        {"lost@m", {}, {}, DependencyNotFoundError{"ghost@m", "lost@m"}},
        // The app's subtree resolves before the missing sibling is met.
        {"deep@m", {}, {"other"}, DependencyNotFoundError{"ghost@other", "deep@m"}},
        {"nothing@m", {}, {}, DependencyNotFoundError{"nothing@m", "nothing@m"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.root) + " allowed=" + c.allowed.join(',').toStdString());
        // The comparison covers the kind of result and its contents, so a closure with the right
        // members in the wrong order fails as well.
        EXPECT_EQ(resolveDependencyClosure(c.root, lookupIn(graph), c.enabled, c.allowed), c.expected);
    }
}

TEST(DependencyClosure, ErrorTextsAndCountSuffix) {
    EXPECT_EQ(dependencyResolutionErrorText(DependencyCycleError{{"A@m", "B@m", "A@m"}}),
              QStringLiteral("Dependency cycle: A@m → B@m → A@m"));
    EXPECT_EQ(dependencyResolutionErrorText(DependencyCrossMarketplaceError{"x@other", "a@m"}),
              QStringLiteral("Dependency \"x@other\" (required by a@m) is in a different marketplace, which is not in the "
                             "allowlist — cross-marketplace dependencies are blocked by default. Install it manually first."));
    // The marketplace in the question is the part after "@" in the missing dependency, "gone", not
    // the "m" of the plugin that requires it.
    EXPECT_EQ(dependencyResolutionErrorText(DependencyNotFoundError{"x@gone", "a@m"}),
              QStringLiteral("Dependency \"x@gone\" (required by a@m) not found. Is the \"gone\" marketplace added?"));
    // A successful resolution has no text, so nullopt tells success from an error.
    EXPECT_EQ(dependencyResolutionErrorText(DependencyResolutionOk{{"a@m"}}), std::nullopt);

    // The suffix brings its own leading space and is empty for no dependencies, so it can be
    // appended directly to "Installed solo".
    EXPECT_EQ(formatDependencyCountSuffix({}), "");
    EXPECT_EQ(formatDependencyCountSuffix({"a@m"}), " (+ 1 dependency)");
    EXPECT_EQ(formatDependencyCountSuffix({"a@m", "b@m"}), " (+ 2 dependencies)");
}

TEST(ReverseDependents, EnabledPluginsThatNeedThePlugin) {
    // source holds the full id and name the part before "@": "cross@n" gives "cross". The manifest
    // keeps the dependencies as written, so telling bare from qualified names is left to the
    // function under test.
    const auto plugin = [](const QString &id, bool enabled, const QStringList &dependencies) {
        LoadedPlugin p;
        p.source = id;
        p.name = id.section(u'@', 0, 0);
        p.enabled = enabled;
        p.manifest.name = p.name;
        p.manifest.dependencies = dependencies;
        return p;
    };
    const QList<LoadedPlugin> loaded = {
        plugin("app@m", true, {"lib"}),          // bare: lib@m
        plugin("off@m", false, {"lib"}),         // disabled
        plugin("lib@m", true, {"lib"}),          // the plugin itself
        plugin("cross@n", true, {"lib@m"}),      // qualified
        plugin("near@n", true, {"lib"}),         // bare: lib@n, another plugin
        plugin("inline@inline", true, {"lib"}),  // stays bare: compared by name
    };
    // The answer holds names without their marketplace, in the order of the loaded list.
    EXPECT_EQ(findReverseDependents("lib@m", loaded), (QStringList{"app", "cross", "inline"}));
    EXPECT_TRUE(findReverseDependents("util@m", loaded).isEmpty());
}

class MarketplaceInstallTest : public MarketplaceInstallFixture {
protected:
    // The base set-up must come first, since the marketplace is written and recorded under the
    // folders it prepares. Each catalogue entry then stands for one outcome, from a plain install
    // to a cycle, a blocked or missing dependency and a path that leaves the checkout.
    void SetUp() override {
        MarketplaceInstallFixture::SetUp();
        // The allowlist separates two failures. "other" is not on it, so foreign is blocked;
        // "gone" is on it but never added, so lost passes that check and fails at the lookup. "n"
        // is added by the one test that needs it.
        root = addDirectoryMarketplace(
            "m", Json::array({localEntry("app", {"lib", "util"}), localEntry("lib", {"util"}), localEntry("util"),
                              localEntry("solo"), localEntry("ring-a", {"ring-b"}), localEntry("ring-b", {"ring-a"}),
                              localEntry("foreign", {"tool@other"}), localEntry("lost", {"ghost@gone"}),
                              localEntry("escape"), localEntry("uses-n", {"tool@n"})}),
            Json{{"allowCrossMarketplaceDependenciesOn", {"gone", "n"}}});
        // Folders are written for the plugins that get installed. The ring, foreign and lost
        // entries fail while dependencies are resolved, before their files matter.
        for (const QString name : {"app", "lib", "util", "solo", "uses-n"}) writePlugin(root + "/plugins/" + name, name, "1.0.0");
        // A complete plugin waits at the outside path, so the refusal of escape cannot come from a
        // missing folder.
        writePlugin(path("markets/outside"), "escape", "1.0.0");
        // A catalogue entry whose path leads out of the checkout.
        Json catalogue = Json::parse(readFile(root + "/.zazova-plugin/marketplace.json").toStdString());
        // localEntry builds paths under ./plugins/ only, so this source is replaced afterwards,
        // through a reference that changes the catalogue in place. From markets/m, "./../outside"
        // leads to markets/outside.
        for (Json &entry : catalogue["plugins"])
            if (entry["name"] == "escape") entry["source"] = "./../outside";
        // Written back to the path that the marketplace record already names, so no new record is
        // needed.
        writeFile(root + "/.zazova-plugin/marketplace.json", QByteArray::fromStdString(catalogue.dump(2)));
    }
    // Installs from "m" and collects each map passed to the callback, which lets a test check how
    // often the map was written as well as what it held.
    MarketplaceInstallResult install(const QString &name, const EnabledPluginsMap &enabled = {}) {
        return runTask(installFromMarketplace("u1", "m", name, enabled, [this](EnabledPluginsMap map) -> QCoro::Task<void> {
            persisted.append(map);
            co_return;
        }));
    }
    // Gives an empty text when the install succeeds, so an unexpected success fails the comparison
    // with the expected error.
    QString installError(const QString &name) {
        return thrownText([&] { install(name); });
    }

    QString root;
    // One entry for each call of the callback, oldest first; it stays empty when the install stops
    // earlier.
    QList<EnabledPluginsMap> persisted;
};

TEST_F(MarketplaceInstallTest, InstallsDependenciesFirstAndEnablesTheClosure) {
    // The unrelated disabled entry shows that the final map is merged with the one passed in and
    // does not switch other plugins on.
    const MarketplaceInstallResult result = install("app", {{"other@x", false}});
    EXPECT_EQ(result.pluginId, "app@m");
    // app lists lib before util, but lib needs util itself, so util goes first.
    EXPECT_EQ(result.closure, (QStringList{"util@m", "lib@m", "app@m"}));
    EXPECT_EQ(result.message, "Installed app (+ 2 dependencies)");
    // Each member went into the versioned cache with the catalogue's id.
    for (const QString name : {"app", "lib", "util"}) {
        const QString folder = installedPath(name + "@m");
        EXPECT_EQ(folder, versionedCachePath("u1", name + "@m", "1.0.0"));
        EXPECT_EQ(readFile(folder + "/commands/hello.md"), "hello from " + name.toUtf8() + " 1.0.0");
    }
    // The map is written once, after every install, keeping what was in it.
    ASSERT_EQ(persisted.size(), 1);
    EXPECT_EQ(persisted.at(0), (EnabledPluginsMap{{"other@x", false}, {"util@m", true}, {"lib@m", true}, {"app@m", true}}));
}

TEST_F(MarketplaceInstallTest, EnabledDependenciesAreNotReinstalledButTheRootIs) {
    EXPECT_EQ(install("solo").message, "Installed solo");
    // Neither plugin has been installed here. Being enabled in this map is enough to leave util
    // out, while app is installed because it is the root.
    const MarketplaceInstallResult result = install("app", {{"util@m", true}, {"app@m", true}});
    EXPECT_EQ(result.closure, (QStringList{"lib@m", "app@m"}));
    EXPECT_EQ(result.message, "Installed app (+ 1 dependency)");
    // No record appears for util: the installer goes by the map and does not check whether an
    // enabled dependency is present in the store.
    EXPECT_TRUE(store().installationsOf("util@m").isEmpty());
    EXPECT_FALSE(store().installationsOf("app@m").isEmpty());
}

TEST_F(MarketplaceInstallTest, ResolutionErrorsStopBeforeAnythingIsWritten) {
    const struct {
        const char *plugin;
        QString text;
    } cases[] = {
        {"ring-a", "Dependency cycle: ring-a@m → ring-b@m → ring-a@m"},
        {"foreign", "Dependency \"tool@other\" (required by foreign@m) is in a different marketplace, which is not in the "
                    "allowlist — cross-marketplace dependencies are blocked by default. Install it manually first."},
        // Allowed, but never added.
        {"lost", "Dependency \"ghost@gone\" (required by lost@m) not found. Is the \"gone\" marketplace added?"},
        {"nope", "Plugin 'nope' not found in marketplace m"},
    };
    // The four failures share one store, so the two checks after the loop hold for all of them
    // together.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.plugin);
        EXPECT_EQ(installError(c.plugin), c.text);
    }
    EXPECT_TRUE(store().plugins.isEmpty());
    EXPECT_TRUE(persisted.isEmpty());
}

TEST_F(MarketplaceInstallTest, AllowedMarketplaceSuppliesItsPlugin) {
    const QString other = addDirectoryMarketplace("n", Json::array({localEntry("tool")}));
    writePlugin(other + "/plugins/tool", "tool", "2.0.0");
    // uses-n names "tool@n" in full, and "n" is on the allowlist of m, the catalogue that the root
    // comes from.
    const MarketplaceInstallResult result = install("uses-n");
    EXPECT_EQ(result.closure, (QStringList{"tool@n", "uses-n@m"}));
    // The dependency keeps the id of its own marketplace, and the version in the path comes from
    // the manifest in that marketplace's folder.
    EXPECT_EQ(installedPath("tool@n"), versionedCachePath("u1", "tool@n", "2.0.0"));
}

TEST_F(MarketplaceInstallTest, LocalSourcesNeedACheckoutAndStayInsideIt) {
    EXPECT_EQ(installError("escape"), "Subdirectory path escapes the repository");
    EXPECT_TRUE(store().plugins.isEmpty());

    // A URL marketplace is a lone catalogue file: its local plugins have no files.
    const QString file = plugins + "/marketplaces/web";
    // The recorded location is the catalogue file itself, so "./plugins/p" has no marketplace
    // folder to start from.
    writeFile(file, QByteArray::fromStdString(
                        Json{{"name", "web"}, {"owner", {{"name", "t"}}}, {"plugins", Json::array({localEntry("p")})}}.dump()));
    KnownMarketplace record;
    record.source = UrlMarketplaceSource{"https://example.test/web.json", std::nullopt};
    record.installLocation = file;
    record.lastUpdated = "2026-01-01T00:00:00.000";
    upsertKnownMarketplace("u1", "web", record);
    // Calls the installer directly, because the install helper is tied to marketplace "m".
    const QString text = thrownText([&] { runTask(installFromMarketplace("u1", "web", "p", {}, {})); });
    EXPECT_EQ(text, "Cannot install local plugin \"p\" without a local marketplace checkout (url-sourced marketplaces have "
                    "no files)");
}

TEST_F(MarketplaceInstallTest, GithubSourcesAreClonedOverLoopbackDependenciesFirst) {
    servePluginRepo("acme/app", "gapp", "1.0.0");
    servePluginRepo("acme/lib", "glib", "0.3.0");
    servePluginRepo("acme/util", "gutil", "0.1.0");
    // From here on, https addresses under github.com are answered from the served folder, so the
    // "acme/..." sources of the catalogue reach the repositories made above. The fixture's
    // TearDown stops the daemon.
    startGitDaemon();
    // Plugin and repository names differ on purpose of the check: ids such as gapp@gh follow the
    // catalogue entry, not the repository acme/app.
    addDirectoryMarketplace("gh", Json::array({githubEntry("gapp", "acme/app", {"glib", "gutil"}),
                                               githubEntry("glib", "acme/lib", {"gutil"}), githubEntry("gutil", "acme/util")}));
    const MarketplaceInstallResult result =
        runTask(installFromMarketplace("u1", "gh", "gapp", {}, {}), std::chrono::seconds(60));
    EXPECT_EQ(result.message, "Installed gapp (+ 2 dependencies)");
    EXPECT_EQ(result.closure, (QStringList{"gutil@gh", "glib@gh", "gapp@gh"}));
    EXPECT_EQ(readFile(installedPath("glib@gh") + "/commands/hello.md"), "hello from glib 0.3.0");
    EXPECT_EQ(installedPath("gapp@gh"), versionedCachePath("u1", "gapp@gh", "1.0.0"));
    // Members were recorded in closure order.
    QStringList order;
    // The store keeps the order of insertion: gutil, glib, gapp. Sorted by id it would begin with
    // gapp, so the comparison really tests the order of the installs.
    for (const auto &[id, list] : store().plugins) order << id;
    EXPECT_EQ(order, result.closure);
}

}  // namespace TL_UNITY_ID
