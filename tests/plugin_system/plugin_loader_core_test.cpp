/*
 * Runs the plugin loader end to end on plugin folders written to disk, and checks the hook merge
 * and the dependency rules on values built in memory. The loader tests write folders with
 * makePlugin, register them through install, pass an enabled map to PluginManager and compare ids
 * and error texts as ordered lists. Tests that call createPluginFromPath skip the installation
 * store and look at one folder. Expected errors are full display texts, so a changed wording or a
 * changed order of reporting fails here.
 */
#include <gtest/gtest.h>

#include "plugin_fixture.h"
#include "plugin_system/plugin_dependency_resolver.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_hooks_loader.h"
#include "plugin_system/plugin_loader_core.h"
#include "plugin_system/plugin_manifest_loader.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::testing_plugins::PluginFolderTest;

namespace {

// Keeps the order of the errors, so a comparison with a QStringList also checks the order in which
// problems were reported. The display text starts with the plugin's name, as in "bad: Failed to
// load plugin bad@m".
QStringList pluginErrorTexts(const QList<PluginError> &errors) {
    QStringList out;
    for (const PluginError &e : errors) out.append(pluginErrorDisplayText(e));
    return out;
}

// The source field holds the full id, such as "good@m", which tells apart plugins of the same name
// from different marketplaces.
QStringList idsOf(const QList<LoadedPlugin> &plugins) {
    QStringList out;
    for (const LoadedPlugin &p : plugins) out.append(p.source);
    return out;
}

// Returns the commands of one event in merge order. A missing config and an event without groups
// both give an empty list, so a test that must tell them apart checks hooksConfig itself. The cast
// to CommandHookConfig is unchecked: each hook in the config has to be of type "command", as
// hooksFile writes them.
QStringList hookCommands(const std::optional<PluginHooksConfig> &config, const QString &event) {
    QStringList out;
    if (!config) return out;
    for (const auto &[name, groups] : *config)
        if (name == event)
            for (const HookMatcherGroup &g : groups)
                for (const HookConfigPtr &h : g.hooks) out.append(static_cast<const CommandHookConfig &>(*h).command);
    return out;
}

// Splices both arguments into the JSON text as they are, so they must contain nothing that needs
// escaping, such as quotes or backslashes.
QByteArray hooksFile(const char *command, const char *event = "PreToolUse") {
    return QByteArray(R"({"hooks":{")") + event + R"(":[{"matcher":"Bash","hooks":[{"type":"command","command":")" +
           command + R"("}]}]}})";
}

class PluginLoaderCoreTest : public PluginFolderTest {};

}  // namespace

TEST_F(PluginLoaderCoreTest, EmptyStoreLoadsNothing) {
    const PluginLoadOutcome r = PluginManager::loadAllPluginsWithErrors(userId, {});
    EXPECT_TRUE(r.result.enabled.isEmpty());
    EXPECT_TRUE(r.result.disabled.isEmpty());
    EXPECT_TRUE(r.errors.isEmpty());
}

// Six plugins are installed and each takes a different way out: good is enabled, off is disabled
// by the map, bad, corrupt and gone each give one error, and none, which has an empty list of
// installations, gives neither a plugin nor an error.
TEST_F(PluginLoaderCoreTest, SplitsByEnabledMapAndRecordsFailures) {
    const QString good = makePlugin("good", Json{{"name", "good"}, {"version", "1.0.0"}});
    // A nullptr manifest means no plugin.json is written; the loader then makes a default one,
    // which is where the description "Plugin from off@m" below comes from.
    const QString off = makePlugin("off", nullptr);
    // Well-formed JSON with a name that breaks the rules, so it ends as "Invalid", while the
    // unparsable text of the next plugin ends as "Corrupt".
    const QString bad = makePlugin("bad", Json{{"name", "bad plugin"}});
    // Written by hand because makePlugin takes a Json value and cannot produce text that fails to
    // parse.
    const QString corrupt = makeDir("corrupt");
    writeFile(corrupt + "/.zazova-plugin/plugin.json", "{not json");
    install({{"good@m", {installation(PluginScope::user, good)}},
             {"off@m", {installation(PluginScope::user, off)}},
             {"bad@m", {installation(PluginScope::user, bad)}},
             {"corrupt@m", {installation(PluginScope::user, corrupt)}},
             {"gone@m", {installation(PluginScope::user, tmp.path() + "/nowhere")}},
             {"none@m", {}}});
    const PluginLoadOutcome r = PluginManager::loadAllPluginsWithErrors(
        userId, {{"good@m", true}, {"off@m", false}, {"bad@m", true}, {"corrupt@m", true}, {"gone@m", true}});
    EXPECT_EQ(idsOf(r.result.enabled), QStringList{"good@m"});
    EXPECT_EQ(idsOf(r.result.disabled), QStringList{"off@m"});
    // A disabled plugin is still loaded with its name and manifest; what differs is the list it
    // lands in and its enabled flag.
    const LoadedPlugin &offPlugin = r.result.disabled.first();
    EXPECT_EQ(offPlugin.name, "off");
    EXPECT_EQ(offPlugin.manifest.description, QString("Plugin from off@m"));
    EXPECT_FALSE(offPlugin.enabled);
    EXPECT_EQ(r.result.enabled.first().path, good);

    const QStringList texts = pluginErrorTexts(r.errors);
    // Fatal on a wrong count, since the lines after it index texts directly.
    ASSERT_EQ(texts.size(), 3);
    EXPECT_EQ(texts[0], "bad: Failed to load plugin bad@m: Invalid plugin manifest at " + bad +
                            "/.zazova-plugin/plugin.json: Plugin name cannot contain spaces. Use kebab-case "
                            "(e.g., \"my-plugin\")");
    // Compared by its start alone, because the rest of the message is the JSON parser's own
    // wording.
    EXPECT_TRUE(texts[1].startsWith("corrupt: Failed to load plugin corrupt@m: Corrupt plugin manifest at " + corrupt))
        << texts[1].toStdString();
    EXPECT_EQ(texts[2], QString::fromUtf8("gone: Plugin \"gone\" not cached at ") + tmp.path() +
                            QString::fromUtf8("/nowhere \u2014 run /plugins to refresh"));
}

// Both copies are installed under one id and differ in their description, so the description read
// back tells which installation was chosen.
TEST_F(PluginLoaderCoreTest, ChoosesInstallationForTheCurrentProject) {
    const QString userCopy = makePlugin("user-copy", Json{{"name", "p"}, {"description", "user"}});
    const QString localCopy = makePlugin("local-copy", Json{{"name", "p"}, {"description", "local"}});
    install({{"p@m",
              {installation(PluginScope::user, userCopy), installation(PluginScope::local, localCopy, QString("/proj"))}}});
    auto descriptionFor = [&](std::optional<QString> project) {
        const PluginLoadResult r = PluginManager::loadAllPlugins(userId, {{"p@m", true}}, project);
        // value(0) gives a default plugin when the list is empty, and its unset description
        // becomes "?". A failed load thus shows up as a failed comparison and not as an access
        // past the end.
        return r.enabled.value(0).manifest.description.value_or("?");
    };
    EXPECT_EQ(descriptionFor(QString("/proj")), "local");
    EXPECT_EQ(descriptionFor(std::nullopt), "user");
}

// A component key in the manifest switches off the default folder of that component, even when the
// folder exists and even when the declared path does not. Here commands keeps extra and loses the
// default folder, skills ends with nothing although tools/skills exists, and agents, which is not
// declared, still uses its default.
TEST_F(PluginLoaderCoreTest, DeclaredComponentsReplaceDefaultFolders) {
    const QString root = makePlugin("tools", Json{{"name", "tools"},
                                                 {"commands", Json::array({"extra", "missing.md"})},
                                                 {"skills", "nope"},
                                                 {"outputStyles", "styles"}});
    // These paths are relative to the fixture's folder, so "tools/commands" lies inside root. The
    // extra folder is the one declared path that exists; missing.md, nope and styles are left out
    // on purpose.
    makeDir("tools/commands");
    makeDir("tools/agents");
    makeDir("tools/skills");
    makeDir("tools/extra");
    LoadedPluginResult r = PluginManager::createPluginFromPath(root, "tools@m", true, "tools");
    EXPECT_FALSE(r.plugin.commandsPath);
    EXPECT_EQ(r.plugin.commandsPaths, QStringList{root + "/extra"});
    EXPECT_EQ(r.plugin.agentsPath, root + "/agents");
    EXPECT_FALSE(r.plugin.skillsPath);
    EXPECT_TRUE(r.plugin.skillsPaths.isEmpty());
    EXPECT_EQ(r.plugin.sourceRef, "tools@m");
    // A missing path is reported and does not stop the load. The order is commands, skills, output
    // styles, and the last label reads "output-styles" although the manifest key is outputStyles.
    EXPECT_EQ(pluginErrorTexts(r.errors), (QStringList{"tools: Path not found: " + root + "/missing.md (commands)",
                                                       "tools: Path not found: " + root + "/nope (skills)",
                                                       "tools: Path not found: " + root + "/styles (output-styles)"}));
}

// The manifest lists seven hook entries on top of the standard hooks/hooks.json. Two contribute
// (more.json and the first inline object) and three give errors: the standard file named again,
// the absent file and the broken one. The inline object whose event value is not an array and the
// number 5 are passed over without an error.
TEST_F(PluginLoaderCoreTest, HooksFromStandardFileListedFilesAndInlineObjects) {
    const QString root = makePlugin("h", Json{{"name", "h"},
                                             {"hooks", Json::array({"hooks/hooks.json", "./more.json", "absent.json",
                                                                    Json::parse(hooksFile("inline")).at("hooks"),
                                                                    Json{{"PreToolUse", Json{{"not", "array"}}}},
                                                                    "broken.json", 5})}});
    writeFile(root + "/hooks/hooks.json", hooksFile("standard"));
    writeFile(root + "/more.json", hooksFile("more"));
    // This parses as JSON but has no "hooks" key, so it reaches the shape check and not the parse
    // error.
    writeFile(root + "/broken.json", R"({"events":{}})");
    LoadedPluginResult r = PluginManager::createPluginFromPath(root, "h@m", true, "h");
    // The standard file comes first, then the listed sources in manifest order. "standard" appears
    // once, which shows that naming its file again does not add its hooks twice.
    EXPECT_EQ(hookCommands(r.plugin.hooksConfig, "PreToolUse"), (QStringList{"standard", "more", "inline"}));
    // The duplicate is reported by its canonical path, so the expected text needs
    // canonicalFilePath as well: with a temporary folder behind a symbolic link, root itself would
    // not match.
    EXPECT_EQ(pluginErrorTexts(r.errors),
              (QStringList{"h: Hook load failed: Duplicate hooks file: resolves to already-loaded " +
                               QFileInfo(root + "/hooks/hooks.json").canonicalFilePath(),
                           "h: Path not found: " + root + "/absent.json (hooks)",
                           "h: Hook load failed: hooks.json must contain a \"hooks\" object"}));
}

// A standard hooks file of the wrong shape costs the plugin its hooks but not its load. An array
// at the top level gives the same message as an object without "hooks".
TEST_F(PluginLoaderCoreTest, BadStandardHooksFileKeepsThePluginWithoutThem) {
    const QString root = makePlugin("h2", Json{{"name", "h2"}});
    writeFile(root + "/hooks/hooks.json", "[1,2]");
    LoadedPluginResult r = PluginManager::createPluginFromPath(root, "h2@m", true, "h2");
    EXPECT_FALSE(r.plugin.hooksConfig);
    EXPECT_EQ(pluginErrorTexts(r.errors), QStringList{"h2: Hook load failed: hooks.json must contain a \"hooks\" object"});
}

// Events keep the place where they first appear and their groups add up: A has 1 group in the
// first config and 2 in the second, giving 3, B stays second, and C is appended although the
// second config lists it before A.
TEST(PluginHooksMerge, AppendsGroupsPerEventAndNewEventsAfter) {
    auto config = [](std::initializer_list<std::pair<const char *, int>> events) {
        PluginHooksConfig c;
        // The number builds that many default groups. Their content plays no part in this test,
        // which looks at counts and positions.
        for (const auto &[name, groups] : events) c.emplace_back(name, std::vector<HookMatcherGroup>(groups));
        return c;
    };
    const PluginHooksConfig merged =
        mergeHooksSettings(config({{"A", 1}, {"B", 2}}), config({{"C", 1}, {"A", 2}}));
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged[0].first, "A");
    EXPECT_EQ(merged[0].second.size(), 3u);
    EXPECT_EQ(merged[1].first, "B");
    EXPECT_EQ(merged[2].first, "C");
}

// A bare name takes the marketplace of the plugin that declares it: "x" declared by "y@m" becomes
// "x@m". It stays bare when the declaring id has no marketplace or has "inline", and a name that
// is already qualified is left alone.
TEST(PluginDependencies, QualifyDependency) {
    EXPECT_EQ(qualifyDependency("x@n", "y@m"), "x@n");
    EXPECT_EQ(qualifyDependency("x", "y@m"), "x@m");
    EXPECT_EQ(qualifyDependency("x", "y"), "x");
    EXPECT_EQ(qualifyDependency("x", "y@inline"), "x");
}

// A plugin whose dependency is absent or disabled is demoted, and that demotion can in turn unseat
// the plugins that depend on it. The table covers both causes, the chain, and the two ways a
// dependency can cross marketplaces.
TEST(PluginDependencies, VerifyAndDemote) {
    // Derives the name from the part of the id before "@", so "a@m" gives "a", the prefix seen in
    // the expected messages.
    auto plugin = [](QString id, bool enabled, QStringList deps) {
        LoadedPlugin p;
        p.source = id;
        p.name = id.section('@', 0, 0);
        p.enabled = enabled;
        p.manifest.name = p.name;
        p.manifest.dependencies = deps;
        return p;
    };
    // The two chain cases hold the same plugins in opposite order and expect the same result: b
    // falls because c is absent, then a falls because b is now disabled. With a listed first, b
    // still counts as enabled when a is first looked at, so looking at each plugin once would miss
    // a.
    const struct {
        const char *label;
        QList<LoadedPlugin> plugins;
        QStringList demoted;
        QStringList messages;
    } cases[] = {
        {"disabled dependency", {plugin("a@m", true, {"b"}), plugin("b@m", false, {})}, {"a@m"},
         {QString::fromUtf8("a: Dependency \"b@m\" is disabled \u2014 enable it or remove the dependency")}},
        {"inline takes any marketplace", {plugin("a@inline", true, {"b"}), plugin("b@other", true, {})}, {}, {}},
        {"chain, dependant first",
         {plugin("a@m", true, {"b"}), plugin("b@m", true, {"c"})},
         {"a@m", "b@m"},
         {"b: Dependency \"c@m\" is not found in any configured marketplace",
          QString::fromUtf8("a: Dependency \"b@m\" is disabled \u2014 enable it or remove the dependency")}},
        {"chain, dependency first",
         {plugin("b@m", true, {"c"}), plugin("a@m", true, {"b"})},
         {"a@m", "b@m"},
         {"b: Dependency \"c@m\" is not found in any configured marketplace",
          QString::fromUtf8("a: Dependency \"b@m\" is disabled \u2014 enable it or remove the dependency")}},
        {"only the first unmet dependency is reported", {plugin("a@m", true, {"x", "y"})}, {"a@m"},
         {"a: Dependency \"x@m\" is not found in any configured marketplace"}},
        {"qualified cross-marketplace", {plugin("a@m", true, {"b@n"}), plugin("b@n", true, {})}, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const DependencyDemotion d = verifyAndDemote(c.plugins);
        // The demoted ids are compared as a sorted list, so the expected ids in the table must be
        // sorted too. The messages below are compared in the order they were produced.
        QStringList demoted = d.demoted.values();
        demoted.sort();
        EXPECT_EQ(demoted, c.demoted);
        EXPECT_EQ(pluginErrorTexts(d.errors), c.messages);
    }
}

// The same rule seen through the full load: a is switched on, but b is missing from the enabled
// map and so counts as disabled, which takes a down with it.
TEST_F(PluginLoaderCoreTest, UnmetDependencyMovesPluginToDisabledAndKeepsItsFlag) {
    const QString a = makePlugin("a", Json{{"name", "a"}, {"dependencies", Json::array({"b"})}});
    const QString b = makePlugin("b", Json{{"name", "b"}});
    const QString c = makePlugin("c", Json{{"name", "c"}});
    install({{"a@m", {installation(PluginScope::user, a)}},
             {"b@m", {installation(PluginScope::user, b)}},
             {"c@m", {installation(PluginScope::user, c)}}});
    const PluginLoadOutcome r = PluginManager::loadAllPluginsWithErrors(userId, {{"a@m", true}, {"c@m", true}});
    EXPECT_EQ(idsOf(r.result.enabled), QStringList{"c@m"});
    // Plugins disabled by the map come first and demoted ones are appended, so b@m precedes a@m
    // although a was installed first.
    EXPECT_EQ(idsOf(r.result.disabled), (QStringList{"b@m", "a@m"}));
    // The last entry is a@m. Its enabled flag still holds the user's choice, so being in the
    // disabled list and having the flag off are two separate facts.
    EXPECT_TRUE(r.result.disabled.last().enabled);
    EXPECT_EQ(pluginErrorTexts(r.errors),
              QStringList{QString::fromUtf8("a: Dependency \"b@m\" is disabled \u2014 enable it or remove the dependency")});
}

// The manifest's settings serve as the fallback for settings.json. The steps rewrite the same file
// and call again, so they also rely on it being read afresh on each call.
TEST_F(PluginLoaderCoreTest, PluginSettingsPreferTheSettingsFile) {
    const QString root = makePlugin("s", nullptr);
    PluginManifest m;
    m.name = "s";
    m.settings = Json{{"agent", Json{{"name", "from-manifest"}}}, {"other", 1}};
    // The "other" key is gone from the result: "agent" is kept and the unlisted key is filtered
    // out.
    EXPECT_EQ(PluginManager::loadPluginSettings(root, m)->dump(), R"({"agent":{"name":"from-manifest"}})");
    writeFile(root + "/settings.json", R"({"agent":{"name":"from-file"}})");
    EXPECT_EQ(PluginManager::loadPluginSettings(root, m)->dump(), R"({"agent":{"name":"from-file"}})");
    // An empty agent object counts as no setting, so the manifest's value is used even though the
    // file exists and parses.
    writeFile(root + "/settings.json", R"({"agent":{}})");
    EXPECT_EQ(PluginManager::loadPluginSettings(root, m)->dump(), R"({"agent":{"name":"from-manifest"}})");
    m.settings.reset();
    // The file with the empty agent is still on disk here; with the manifest's settings gone as
    // well, the result is unset and not an empty object.
    EXPECT_FALSE(PluginManager::loadPluginSettings(root, m));
}

}  // namespace TL_UNITY_ID
