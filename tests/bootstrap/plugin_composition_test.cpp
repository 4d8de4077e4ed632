// The signed-in user's enabled plugins reach the hook registry, every conversation's skill
// registry and the sub-agent definitions; disabled plugins and signed-out users reach nothing.
#include <gtest/gtest.h>

#include <QObject>

#include "../plugin_system/plugin_fixture.h"
#include "bootstrap/conversation_composition.h"
#include "bootstrap/plugin_composition.h"
#include "bootstrap/skill_registry_composition.h"
#include "bootstrap/subagent_composition.h"
#include "plugin_system/plugin_list_provider.h"
#include "plugin_system/plugin_lsp_loader.h"
#include "plugin_system/plugin_options_storage.h"
#include "services/settings_sync/settings_fakes.h"
#include "support/coro_test.h"
#include "utils/hooks/hook_registry.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;
using tl::test::spinUntil;
using tl::testing_plugins::PluginFolderTest;

namespace {

// Signs a user in with one plugin, kit, that brings a command, a skill, an agent and a stop hook.
// Tests change the settings or the installed plugins, reload, and then look at what each consumer
// still sees.
class PluginCompositionTest : public PluginFolderTest {
protected:
    void SetUp() override {
        PluginFolderTest::SetUp();
        // The hook registry is one object for the whole process, so hooks left by an earlier test
        // would be counted here.
        globalHookRegistry().resetForTesting();
        const QString root = makePlugin("kit", Json{{"name", "kit"}});
        writeFile(root + "/commands/build.md", "---\ndescription: Builds\n---\nBuild it");
        writeFile(root + "/skills/explain/SKILL.md", "---\ndescription: Explains\n---\nExplain");
        writeFile(root + "/agents/helper.md", "---\nname: helper\ndescription: Helps\n---\nHelp");
        writeFile(root + "/hooks/hooks.json",
                  R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo ${TL_PLUGIN_ROOT}"}]}]}})");
        kitRoot = root;
        // Installing and enabling are separate: the plugin must be in the installed list and set
        // to true in the settings, under the same id kit@m.
        install({{"kit@m", {installation(PluginScope::user, root)}}});
        settings = std::make_shared<UserSettings>(UserSettings::defaults());
        settings->enabledPlugins = {{"kit@m", true}};
    }
    void TearDown() override {
        // After signOut() this is null, which delete accepts; in the other tests the signed-in
        // owner is still here to be freed.
        delete owner;
        globalHookRegistry().resetForTesting();
        PluginFolderTest::TearDown();
    }
    PluginOptionSnapshots options;  // the signed-in user's
    // Overwrites owner and current without freeing them, so call signOut() before starting a
    // second time. The settings are read through the member at each call, so a test can edit them
    // in place and then reload.
    LoadedPluginsProvider *start(std::weak_ptr<SkillRegistryComposer> skills = {}) {
        owner = new QObject;
        current = startLoadedPlugins(owner, userId, [this] { return UserSettingsPtr(settings); }, nullptr, &options,
                                     [] { return std::optional<QString>(); }, {}, skills);
        return current;
    }
    // Signed out as the scope does it: its readers see no provider, then the consumers let go.
    void signOut(std::weak_ptr<SkillRegistryComposer> skills = {}) {
        // The exchange clears current before the consumers are disconnected, so a reader called
        // meanwhile already finds no plugins. The owner is deleted only after they have let go.
        disconnectPluginConsumers(std::exchange(current, nullptr), skills);
        delete std::exchange(owner, nullptr);
    }
    // What the signed-in scope hands its readers: the plugins of its provider while it has one.
    UserPluginsReader plugins() {
        // Looks at current when it is called and not when it is made, so one reader handed out
        // early follows later sign-ins and sign-outs.
        return [this](const QString &user) { return current ? current->pluginsOf(user) : QList<LoadedPlugin>(); };
    }
    // Builds a new registry on each call, so it shows the plugins of this moment and says nothing
    // about registries that conversations already hold.
    QStringList skillNames() {
        SkillRegistry registry;
        SkillRegistryComposer::build(registry, userId, QString(), {}, plugins());
        QStringList names;
        for (const auto &c : registry.all()) names.append(c->name);
        return names;
    }
    bool hasPluginAgent(const QString &type = QStringLiteral("kit:helper")) {
        for (const auto &d : loadAgentDefinitions(userId, QString(), plugins()(userId)).active)
            if (d->agentType == type) return true;
        return false;
    }
    // Counts only the plugin part of the bundle, so stop hooks from other sources do not disturb
    // the numbers.
    size_t stopHooks() { return globalHookRegistry().bundleFor(HookEvent::stop, "s").plugin.size(); }

    QString kitRoot;
    std::shared_ptr<UserSettings> settings;
    QObject *owner = nullptr;
    LoadedPluginsProvider *current = nullptr;
};

}  // namespace

TEST_F(PluginCompositionTest, EnabledPluginReachesHooksSkillsAndAgentsUntilSignOut) {
    LoadedPluginsProvider *provider = start();
    ASSERT_EQ(provider->plugins().size(), 1);
    EXPECT_EQ(stopHooks(), 1u);
    // The cast rests on hooks.json declaring this hook with type command; a hook of another type
    // in the fixture would make it invalid.
    const auto &hook = static_cast<const CommandHookConfig &>(
        *globalHookRegistry().bundleFor(HookEvent::stop, "s").plugin.at(0));
    // The placeholder for the plugin's root in hooks.json has been replaced by the folder's real
    // path.
    EXPECT_EQ(hook.command, "echo " + kitRoot);
    EXPECT_TRUE(skillNames().contains("kit:build"));
    EXPECT_TRUE(skillNames().contains("kit:explain"));
    EXPECT_TRUE(hasPluginAgent());

    // Disabling the plugin takes its hooks, commands and agents away on the next load.
    settings->enabledPlugins = {{"kit@m", false}};
    provider->reload();
    EXPECT_TRUE(provider->plugins().isEmpty());
    // A disabled plugin is still reported by the load, in a list of its own, although its parts
    // are gone.
    EXPECT_EQ(provider->result().disabled.size(), 1);
    EXPECT_EQ(stopHooks(), 0u);
    EXPECT_FALSE(skillNames().contains("kit:build"));
    EXPECT_FALSE(hasPluginAgent());

    // Enabled again so that signing out has hooks, commands and agents to take away.
    settings->enabledPlugins = {{"kit@m", true}};
    provider->reload();
    EXPECT_EQ(stopHooks(), 1u);
    signOut();
    EXPECT_EQ(stopHooks(), 0u);
    EXPECT_FALSE(skillNames().contains("kit:build"));
    EXPECT_FALSE(hasPluginAgent());
}

// Two users follow each other in one process. The second has kit enabled but not installed, so
// whatever of kit appears after the change must have leaked from the first.
TEST_F(PluginCompositionTest, TheNextUserSeesOnlyTheirOwnSkillsAgentsLanguageServersAndHooks) {
    writeFile(kitRoot + "/.lsp.json", R"({"kls": {"command": "kit-ls", "extensionToLanguage": {".k": "k"}}})");
    // Made before anyone is signed in; its reader finds the provider once start() has set it.
    // start() and signOut() take the composer weakly, so this pointer is what keeps it alive.
    const auto composer = std::make_shared<SkillRegistryComposer>(plugins());
    const auto inputsOf = [this](const QString &user) {
        ConversationInputs in;
        in.conversationId = "c-" + user;
        in.userId = user;
        in.plugins = plugins();
        return in;
    };
    // Takes the registry by reference, so the same object can be examined before and after the
    // sign-out.
    const auto namesOf = [](const SkillRegistry &registry) {
        QStringList names;
        for (const auto &c : registry.all()) names.append(c->name);
        return names;
    };
    // Server names are built from the plugin and its own key: kls in the plugin kit becomes
    // plugin:kit:kls.
    const auto lspOf = [](const ConversationInputs &in) {
        QStringList names;
        for (const auto &[name, config] : extractLspServersFromPluginsNow(in.plugins(in.userId), in.userId, nullptr)) names << name;
        return names;
    };

    start(composer);
    // Held across the sign-out on purpose, the way an open conversation would hold it.
    const std::shared_ptr<SkillRegistry> first = composer->registryFor(skillInputsOf(inputsOf("u1")));
    ASSERT_TRUE(namesOf(*first).contains("kit:build"));
    ASSERT_EQ(lspOf(inputsOf("u1")), QStringList{"plugin:kit:kls"});
    ASSERT_EQ(stopHooks(), 1u);
    signOut(composer);
    // A registry still held by a conversation of the first user loses that user's plugins.
    EXPECT_FALSE(namesOf(*first).contains("kit:build"));

    // Changed only after the first user has signed out, and before start(), which passes it on to
    // the provider.
    userId = "u2";
    const QString desk = makePlugin("desk", Json{{"name", "desk"}});
    writeFile(desk + "/commands/file.md", "File it");
    writeFile(desk + "/agents/clerk.md", "---\nname: clerk\ndescription: Files\n---\nFile");
    writeFile(desk + "/.lsp.json", R"({"dls": {"command": "desk-ls", "extensionToLanguage": {".d": "d"}}})");
    install({{"desk@m", {installation(PluginScope::user, desk)}}});
    settings->enabledPlugins = {{"kit@m", true}, {"desk@m", true}};
    start(composer);
    // One and not two: kit@m is true in the settings, but the installed list written above holds
    // only desk, and enabling alone loads nothing.
    ASSERT_EQ(current->plugins().size(), 1);

    const QStringList skills = namesOf(*composer->registryFor(skillInputsOf(inputsOf("u2"))));
    EXPECT_TRUE(skills.contains("desk:file"));
    EXPECT_FALSE(skills.contains("kit:build"));
    EXPECT_FALSE(skills.contains("kit:explain"));
    EXPECT_TRUE(hasPluginAgent("desk:clerk"));
    EXPECT_FALSE(hasPluginAgent("kit:helper"));
    EXPECT_EQ(lspOf(inputsOf("u2")), QStringList{"plugin:desk:dls"});
    // The plugin desk has no hooks, so a single stop hook here would be left over from kit.
    EXPECT_EQ(stopHooks(), 0u);
    // Nor does anything read as the first user get the second one's plugins.
    EXPECT_TRUE(plugins()("u1").isEmpty());
}

TEST_F(PluginCompositionTest, InvalidateSeesNewlyInstalledPlugins) {
    LoadedPluginsProvider *provider = start();
    const QString extra = makePlugin("extra", Json{{"name", "extra"}});
    writeFile(extra + "/commands/more.md", "More");
    // Written straight to the stored list, past the provider, as an installation made elsewhere
    // would be.
    InstalledPluginsFileV2 store = loadInstalledPlugins(userId);
    store.plugins.append({"extra@m", {installation(PluginScope::user, extra)}});
    saveInstalledPlugins(userId, store);
    // Enabled before the reload, so that when only one plugin is found the cause is the old list
    // and not the settings.
    settings->enabledPlugins = {{"kit@m", true}, {"extra@m", true}};

    provider->reload();  // the in-memory copy of the store is still the old one
    EXPECT_EQ(provider->plugins().size(), 1);
    // Drops the remembered list and also loads again, so no further reload() is needed before
    // counting.
    provider->invalidate();
    EXPECT_EQ(provider->plugins().size(), 2);
    EXPECT_TRUE(skillNames().contains("extra:more"));
}

TEST_F(PluginCompositionTest, NewOptionValuesReloadThePluginsOnce) {
    LoadedPluginsProvider *provider = start();
    // The generation rises by one with each load here, so comparing it with this starting value
    // shows how many reloads the option changes caused.
    const int before = provider->generation();
    PluginSecrets secrets;
    secrets["kit@m"]["token"] = "s3";
    options.setSecrets(secrets);
    EXPECT_EQ(provider->generation(), before + 1);
    options.setSecrets(secrets);  // the same values again: the settings stream repeats itself
    EXPECT_EQ(provider->generation(), before + 1);
    options.setConfigs({{"kit@m", PluginConfig::fromJson(Json{{"options", {{"tone", "dry"}}}})}});
    EXPECT_EQ(provider->generation(), before + 2);
    // The reloaded plugins read these values.
    ASSERT_EQ(provider->plugins().size(), 1);
    // Secrets and plain options end up in one object for the plugin: token from the first call and
    // tone from the second.
    EXPECT_EQ(loadPluginOptions(provider->plugins().first().optionValues, "kit@m"), Json::parse(R"({"tone": "dry", "token": "s3"})"));
}

TEST(PluginEnabledWriter, ProjectLayersKeepOtherSettingsAndDropNonBooleans) {
    auto store = std::make_shared<test::MemorySettingsStore>();
    store->put(SettingSource::localSettings, "p1", "u1",
               Json::parse(R"({"theme": "dark", "enabled_plugins": {"a@m": true, "junk": "yes", "b@m": false}})"));
    PluginSettingsAccess access;
    access.userId = "u1";
    access.store = store;
    // The write changes one entry and keeps the rest of the layer: theme stays, a@m stays, and
    // junk is dropped because its value is a string. The comparison is on text, so the order of
    // the keys counts as well.
    runTask(writePluginEnabled(access, "p1", PluginScope::local, "b@m", true));
    EXPECT_EQ(store->layers.value(test::MemorySettingsStore::key(SettingSource::localSettings, "p1", "u1")).dump(),
              R"({"theme":"dark","enabled_plugins":{"a@m":true,"b@m":true}})");

    // This layer did not exist yet; the write creates it with nothing but the plugin map.
    runTask(writePluginEnabled(access, "p1", PluginScope::project, "c@m", false));
    EXPECT_EQ(store->layers.value(test::MemorySettingsStore::key(SettingSource::projectSettings, "p1", "u1")).dump(),
              R"({"enabled_plugins":{"c@m":false}})");

    // No value means removing the entry, which differs from writing false: the layer then no
    // longer has a say about this plugin.
    runTask(writePluginEnabled(access, "p1", PluginScope::local, "a@m", std::nullopt));
    EXPECT_EQ(store->layers.value(test::MemorySettingsStore::key(SettingSource::localSettings, "p1", "u1")).dump(),
              R"({"theme":"dark","enabled_plugins":{"b@m":true}})");

    // The managed scope and a project scope without a project id must both end without a save, so
    // the counter is compared and not the contents.
    const int saves = store->saves;
    runTask(writePluginEnabled(access, "p1", PluginScope::managed, "a@m", true));
    runTask(writePluginEnabled(access, "", PluginScope::local, "a@m", true));
    EXPECT_EQ(store->saves, saves);
}

TEST(PluginEnabledWriter, UserScopeGoesThroughTheSettingsController) {
    auto repo = std::make_shared<test::MemorySettingsRepository>();
    repo->stored = UserSettings::defaults();
    repo->stored.enabledPlugins = {{"a@m", true}, {"b@m", true}};
    UserSettingsController::Timings timings;
    // Kept short so that a pending save does not hold up the test. The checks below read the
    // controller's settings and not the repository, so they need not wait for it.
    timings.saveDebounce = std::chrono::milliseconds(20);
    UserSettingsController controller(repo, {}, {}, timings);
    // The controller loads its settings asynchronously, and the updates below are meant to change
    // the loaded map with both plugins in it.
    ASSERT_TRUE(spinUntil([&] { return controller.status() == UserSettingsController::Status::data; }));
    auto store = std::make_shared<test::MemorySettingsStore>();
    PluginSettingsAccess access;
    access.userId = "u1";
    access.store = store;
    // Holds the controller by reference, so the controller must outlive this access object.
    access.settingsUpdater = [&controller](const std::function<UserSettingsPtr(const UserSettingsPtr &)> &mutate) {
        return controller.update(mutate);
    };
    runTask(writePluginEnabled(access, "p1", PluginScope::user, "a@m", false));
    // The change is merged into the map: a@m turns false and b@m keeps its value.
    EXPECT_EQ(controller.settings()->enabledPlugins, (EnabledPluginsMap{{"a@m", false}, {"b@m", true}}));
    runTask(writePluginEnabled(access, "p1", PluginScope::user, "b@m", std::nullopt));
    EXPECT_EQ(controller.settings()->enabledPlugins, (EnabledPluginsMap{{"a@m", false}}));
    // The user scope must not touch the store of the project layers, although one is supplied.
    EXPECT_EQ(store->saves, 0);
}

}  // namespace TL_UNITY_ID
