// A signed-in user's enabled plugin brings its commands into the conversation: a namespaced
// plugin command sent as a slash command expands into the turn the model receives.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "bootstrap/ai_settings_source.h"
#include "bootstrap/conversation_composition.h"
#include "bootstrap/model_access.h"
#include "bootstrap/signed_in_scope.h"
#include "bootstrap/skill_registry_composition.h"
#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_session_controller.h"
#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/loaded_plugins_provider.h"
#include "prompts/skills/skill_registry.h"
#include "services/api/custom_model_key_store.h"
#include "services/sync/session_store/session_store.h"
#include "services/sync/session_test_support.h"
#include "support/coro_test.h"
#include "tool_registry.h"
#include "support/scripted_custom_model.h"
#include "support/scripted_model_server.h"
#include "utils/task_notification_sink.h"
#include "utils/hooks/hook_registry.h"
#include "utils/settings/user_settings.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

namespace {

// Writes one plugin, `kit`, into a temporary folder, records it as installed for "user-1" only and
// enables it in the settings. SetUp() builds no signed-in scope, so a test can still add plugin
// files or swap `userSettings` before it calls start().
class PluginInConversationTest : public ::testing::Test {
protected:
    void SetUp() override {
        CustomModelKeyStore::setSecureStorageEnabledForTesting(false);
        // The snapshot is process-wide rather than part of the fixture, so a copy read by an
        // earlier test would hide the record saved below.
        clearInstalledPluginsSnapshot();
        const QString root = plugins.path() + "/kit";
        test::SessionFixture::writeFile(root + "/.zazova-plugin/plugin.json", R"({"name": "kit"})");
        // `$ARGUMENTS` takes the text typed after the command name: "/kit:build 7" becomes "Build
        // target number 7 now".
        test::SessionFixture::writeFile(root + "/commands/build.md",
                                        "---\ndescription: Builds a target\n---\nBuild target number $ARGUMENTS now");
        InstalledPluginsFileV2 store;
        PluginInstallationEntry entry;
        entry.scope = PluginScope::user;
        entry.installPath = root;
        // The installation record and the `enabledPlugins` entry have to share the key "kit@m".
        // The record belongs to one user id, while the settings below are handed to whichever user
        // start() is given.
        store.plugins = {{"kit@m", {entry}}};
        saveInstalledPlugins("user-1", store);
        auto doc = std::make_shared<UserSettings>(UserSettings::defaults());
        doc->enabledPlugins = {{"kit@m", true}};
        userSettings = doc;
    }
    // May be called again once the previous scope is disposed and reset; it then replaces `scope`,
    // `id` and `controller`, while the session store and the settings carry over.
    void start(const QString &userId = QStringLiteral("user-1")) {
        // A second start() keeps the running server, and with it the base URL and the requests
        // recorded so far.
        if (!serverStarted) {
            serverStarted = server.start();
            ASSERT_TRUE(serverStarted);
        }
        SignedInScopeConfig config;
        config.userId = userId;
        config.settings = &settings;
        // Reads the member at each call, so the document in force is whichever one `userSettings`
        // points to at that moment.
        config.settingsReader = [this] { return userSettings; };
        config.catalogue =
            std::make_shared<FixedCatalogSource>(std::vector<AiModel>{test::scriptedCustomModel(server.baseUrl())});
        config.projectRootFor = [this](const QString &) { return project.path(); };
        config.sessionStore = store;
        scope = std::make_unique<SignedInScope>(config);
        scope->start();
        id = runTask(store->createSession(std::nullopt));
        controller = scope->chats()->controller(id);
        // Waits for the conversation's load to end, so that a message sent next is added to a
        // settled list.
        ASSERT_TRUE(test::spinUntil([&] { return !controller->loading(); }));
    }
    void TearDown() override {
        installTaskNotificationSink(nullptr);
        // A test may already have signed out, hence the null check. Disposal is awaited to its end
        // before the object is destroyed.
        if (scope) runTask(scope->dispose());
        scope.reset();
        clearInstalledPluginsSnapshot();
        globalHookRegistry().resetForTesting();
    }
    // One entry per message, in order, with an empty string for a message without content, so an
    // index here is also the message's position.
    QStringList contents() const {
        QStringList out;
        for (const MessagePtr &m : controller->state().messages) out << m->content().value_or(QString());
        return out;
    }

    test::SessionFixture fixture;
    QTemporaryDir project;
    QTemporaryDir plugins;
    std::shared_ptr<SessionStore> store{fixture.store(std::make_shared<test::MemoryMetadataCache>())};
    test::ScriptedModelServer server;
    bool serverStarted = false;
    InMemoryAiSettings settings;
    UserSettingsPtr userSettings;
    // Declared after `store`, `server` and `settings`, so it is destroyed before them; the scope
    // is given the address of `settings`.
    std::unique_ptr<SignedInScope> scope;
    QString id;
    // Not owned. It comes from `scope` and must not be used after scope.reset() until start() has
    // set it again.
    DurevudChatSessionController *controller = nullptr;
};

}  // namespace

TEST_F(PluginInConversationTest, TheNextUserOfTheDeviceGetsNoneOfTheFirstUsersPlugins) {
    // The hook and the agent go onto the disk before start(), so they are there when the scope
    // loads the plugin.
    test::SessionFixture::writeFile(plugins.path() + "/kit/hooks/hooks.json",
                                    R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"true"}]}]}})");
    test::SessionFixture::writeFile(plugins.path() + "/kit/agents/helper.md", "---\nname: helper\ndescription: Helps\n---\nHelp");
    // Asks whichever scope is current when it is called, so the same lambda serves both users.
    const auto skillsOf = [this](const QString &userId) {
        ConversationInputs in;
        in.conversationId = id;
        in.userId = userId;
        return scope->skills().registryFor(skillInputsOf(in));
    };
    // `id` is read at call time: right after the sign-out this still counts for the first user's
    // conversation, and after the second start() for the new one.
    const auto pluginStopHooks = [this] { return globalHookRegistry().bundleFor(HookEvent::stop, id).plugin.size(); };
    // The conversation's Agent tool accepts only the agent types its user has.
    const auto agentKnown = [this](const char *type) {
        const AiToolPtr agent = scope->toolRegistry(id)->lookup("Agent");
        // A missing Agent tool also gives false. The positive check for "kit:helper" below shows
        // that the lookup and the input are valid for the first user.
        if (!agent) return false;
        return runTask(agent->validateInput(Json{{"description", "Look it up"}, {"prompt", "Look"}, {"subagent_type", type}})).ok;
    };
    start();
    // This reference keeps the registry alive past the scope, which is what lets the lookup be
    // repeated after the sign-out.
    const std::shared_ptr<SkillRegistry> held = skillsOf("user-1");
    ASSERT_TRUE(held->lookup("kit:build"));
    ASSERT_EQ(pluginStopHooks(), 1u);
    ASSERT_TRUE(agentKnown("kit:helper"));

    runTask(scope->dispose());
    scope.reset();
    // What a conversation of the first user still holds loses the plugins with the sign-out.
    EXPECT_FALSE(held->lookup("kit:build"));
    EXPECT_EQ(pluginStopHooks(), 0u);

    // The second user has the same plugin enabled in the settings, but never installed it.
    start(QStringLiteral("user-2"));
    // The provider must exist, so that the empty list below means no plugin was loaded for this
    // user.
    ASSERT_TRUE(scope->plugins());
    EXPECT_TRUE(scope->plugins()->plugins().isEmpty());
    EXPECT_FALSE(skillsOf("user-2")->lookup("kit:build"));
    // Even when asked for by the first user's id, the second user's scope doesn't bring the
    // command back.
    EXPECT_FALSE(skillsOf("user-1")->lookup("kit:build"));
    EXPECT_EQ(pluginStopHooks(), 0u);
    EXPECT_FALSE(agentKnown("kit:helper"));
}

TEST_F(PluginInConversationTest, PluginCommandExpandsIntoTheTurn) {
    start();
    ASSERT_TRUE(scope->plugins());
    ASSERT_EQ(scope->plugins()->plugins().size(), 1);

    test::ScriptedTurn reply;
    reply.textChunks = {QStringLiteral("Built.")};
    // Queued before the send, so the answer is ready when the model request arrives.
    server.enqueue(reply);
    runTask(controller->send(QStringLiteral("/kit:build 7")));
    // Not being busy could also hold before the turn has begun, so the wait asks for the reply's
    // text as well.
    ASSERT_TRUE(test::spinUntil([&] { return !controller->state().isBusy && contents().last() == u"Built."; }, 15000))
        << contents().join(" | ").toStdString();
    ASSERT_FALSE(server.requests().isEmpty());
    const QString body = QString::fromUtf8(server.requests().first().body);
    EXPECT_TRUE(body.contains(QStringLiteral("Build target number 7 now"))) << body.toStdString();
}

TEST_F(PluginInConversationTest, DisabledPluginCommandIsUnknown) {
    auto doc = std::make_shared<UserSettings>(UserSettings::defaults());
    // The installation record stays in place; the flag alone differs from the other tests. The
    // document is swapped before start(), so the scope never sees the plugin enabled.
    doc->enabledPlugins = {{"kit@m", false}};
    userSettings = doc;
    start();
    runTask(controller->send(QStringLiteral("/kit:build 7")));
    ASSERT_TRUE(test::spinUntil([&] { return !controller->state().isBusy; }));
    // value(1) gives an empty string when there is no second message, so a missing reply fails the
    // comparison instead of reading out of range.
    EXPECT_EQ(contents().value(1), QStringLiteral("Unknown skill: kit:build"));
    // The unknown command is answered locally, without a request to the model.
    EXPECT_TRUE(server.requests().isEmpty());
}

}  // namespace TL_UNITY_ID
