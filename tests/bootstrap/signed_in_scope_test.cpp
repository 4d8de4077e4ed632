// The signed-in scope and the conversation compositions: sign-in builds the scope, sign-out
// disposes it; a custom model (key in secure storage) and a built-in model (through the
// backend's model proxy, paid in credits) each stream a turn; conversation scopes are evicted
// least recently used first and keep nothing of their state.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include "utils/settings/project_meta.h"

#include <QFile>
#include <QPointer>
#include <QTemporaryDir>

#include "bootstrap/ai_settings_source.h"
#include "bootstrap/auth_scope.h"
#include "bootstrap/conversation_composition.h"
#include "bootstrap/model_access.h"
#include "bootstrap/session_setup.h"
#include "services/app_update/app_update_service.h"
#include "bootstrap/signed_in_scope.h"
#include "utils/settings/project_path_store.h"
#include "bootstrap/startup_state.h"
#include "services/analytics/analytics_events.h"
#include "chat_session/cc_chat_providers.h"
#include "query/ai_service.h"
#include "services/api/custom_model_key_store.h"
#include "services/api/model_catalog_repository.h"
#include "services/billing/credits.h"
#include "services/domain_data/inventory.h"
#include "services/supabase/realtime_client.h"
#include "services/state/session_cost_accumulator.h"
#include "services/state/session_cost_store.h"
#include "services/settings_sync/user_settings_scope.h"
#include "services/state/session_scope.h"
#include "services/state/state_staleness_tracker.h"
#include "services/sync/application/global_sync_controller.h"
#include "services/sync/application/sync_scope.h"
#include "services/sync/local_database.h"
#include "services/supabase/current_user_id_cache.h"
#include "services/sync/session_store/session_metadata_cache.h"
#include "services/sync/session_store/session_store.h"
#include "types/message.h"
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_dispatcher.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hooks_config_snapshot.h"
#include "utils/hooks/hooks_outside_loop.h"
#include "support/model_backend_fixture.h"
#include "support/qt_gtest_printers.h"
#include "support/scripted_model_server.h"
#include "tasks/tasks_provider.h"
#include "tool_registry.h"
#include "utils/file_tools_sandbox.h"
#include "utils/log.h"
#include "utils/model/session_model.h"
#include "utils/preferences.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

namespace {

// Drives whole SignedInScope and AuthScope objects, first with local collaborators only and then,
// under TL_TEST_HAS_BACKEND, against a backend with newly created users. A typical test builds a
// config and a scope, gets the agent service or tool registry of a conversation id, runs a turn,
// and inspects the requests the scripted server recorded, the files under the temporary app-data
// folder or the backend's rows. A reply must be queued on the server before the turn that consumes
// it. Preferences, startup state and hook snapshots live outside the scope, so tests that depend
// on them reset or set them first.
AiModel customModel(const QString &id, const QString &baseUrl, const QString &providerModel, const QString &key,
                    AiModelProtocol protocol = AiModelProtocol::varavavav) {
    AiModel model;
    model.id = id;
    model.displayName = id;
    model.source = AiModelSource::custom;
    AiSubModel chat;
    chat.protocol = protocol;
    chat.baseUrl = baseUrl;
    chat.model = providerModel;
    chat.apiKey = key;
    // The child under `chat` carries address, provider model and key together. A built-in model
    // differs: its key sits in a backend table of its own and is not part of what the client
    // holds.
    model.children[QStringLiteral("chat")] = chat;
    return model;
}

test::ScriptedTurn answer(const QString &text) {
    test::ScriptedTurn turn;
    turn.textChunks = {text};
    return turn;
}

// Sends one prompt in a new message list with its own cancel token and returns the text of the
// reply; the events on the way are dropped. No history is carried over, so a second call on the
// same service hands it the new prompt alone.
QString runTurn(AiService &service, const QString &prompt) {
    auto messages = std::make_shared<MessageList>();
    messages->push_back(std::make_shared<UserMessage>(prompt));
    return runTask(service.sendMessage(std::make_shared<TurnCancelToken>(), messages, [](const AgentEvent &) {}, true));
}

// Does not derive from a GoogleTest class, so that it can be mixed into both the plain fixture and
// the backend fixture without giving either a second Test base. The price is that each fixture has
// to call `setUpScope` and `tearDownScope` itself.
class ScopeFixture {
protected:
    void setUpScope() {
        FileToolsSandbox::setAppDataRootForTesting(appData.path());
        CustomModelKeyStore::setSecureStorageEnabledForTesting(false);
        ASSERT_TRUE(server.start());
    }
    void tearDownScope() { FileToolsSandbox::setAppDataRootForTesting(QString()); }

    QTemporaryDir appData;
    test::ScriptedModelServer server;
    InMemoryAiSettings settings;
};

// Scopes without a backend client. `fixedConfig` offers just the models it is given and lets every
// project work in the app-data folder; `configIn` has no models and a folder of the caller's
// choice, for tests that tell two scopes apart by where they run.
class ConversationScopeTest : public ::testing::Test, public ScopeFixture {
protected:
    void SetUp() override {
        setUpScope();
        // The user's last pick starts every new conversation: none yet (an earlier test of the
        // same user may have left one on this device).
        Preferences::instance().remove(LastUsedModelStore::keyFor(QStringLiteral("user-local")));
    }
    void TearDown() override { tearDownScope(); }

    SignedInScopeConfig fixedConfig(std::vector<AiModel> models) {
        SignedInScopeConfig config;
        config.userId = QStringLiteral("user-local");
        config.settings = &settings;
        config.catalogue = std::make_shared<FixedCatalogSource>(std::move(models));
        config.projectRootFor = [this](const QString &) { return appData.path(); };
        return config;
    }
    /// A scope whose every project works in `root`.
    SignedInScopeConfig configIn(const QTemporaryDir &root) {
        SignedInScopeConfig config = fixedConfig({});
        // The path is copied into the lambda, so the config does not refer to the QTemporaryDir
        // object. The folder on disk still vanishes with that object, which therefore has to
        // outlive the scope's work.
        config.projectRootFor = [path = root.path()](const QString &) { return path; };
        return config;
    }
};

TEST_F(ConversationScopeTest, TheDefaultSandboxWorksInTheUsersSandboxFolder) {
    SignedInScopeConfig config = fixedConfig({});
    // Without the callback the scope works out the folder itself. The sandbox id gives the user's
    // sandbox folder, and an id it does not know gives an empty path instead of falling back to
    // the sandbox.
    config.projectRootFor = nullptr;
    SignedInScope scope(config);
    const QString root = scope.projectRootOf(kDefaultSandboxId);
    EXPECT_EQ(root, FileToolsSandbox::sandboxPath(QStringLiteral("user-local")));
    EXPECT_TRUE(QDir(root).exists()) << "shell commands start there";
    EXPECT_TRUE(scope.projectRootOf(QStringLiteral("unknown-project")).isEmpty());
}

// A switch of the active project moves the composer's conversation and new ones; a conversation
// already kept under a project stays there.
TEST_F(ConversationScopeTest, ConversationsKeepTheirProjectWhenTheActiveProjectSwitches) {
    QTemporaryDir alpha, beta;
    ProjectPathStore paths;
    paths.writeAll({{QStringLiteral("alpha"), ProjectPaths{alpha.path(), {}}}, {QStringLiteral("beta"), ProjectPaths{beta.path(), {}}}});
    SignedInScopeConfig config = fixedConfig({});
    config.projectRootFor = nullptr;
    config.projectPaths = &paths;
    config.activeProjectId = QStringLiteral("alpha");
    config.sessionStore = std::make_shared<SessionStore>(nullptr, config.userId);
    const std::shared_ptr<SessionStore> store = config.sessionStore;
    SignedInScope scope(config);
    // Created while `alpha` is active and kept under it, so the switch to `beta` below must not
    // move it. An id the store does not know has no such record and follows the active project.
    const QString started = runTask(store->createSession(QStringLiteral("alpha")));
    QStringList announced;
    QObject::connect(&scope, &SignedInScope::activeProjectChanged, [&](const QString &id) { announced << id; });

    scope.setActiveProjectId(QStringLiteral("beta"));
    scope.setActiveProjectId(QStringLiteral("beta"));
    EXPECT_EQ(announced, QStringList{QStringLiteral("beta")}) << "a switch to the active project is none";
    EXPECT_EQ(scope.activeProjectId(), QStringLiteral("beta"));
    EXPECT_EQ(scope.projectIdOf(QString()), QStringLiteral("beta")) << "the composer's conversation";
    EXPECT_EQ(scope.projectIdOf(QStringLiteral("not-yet-kept")), QStringLiteral("beta"));
    EXPECT_EQ(scope.projectIdOf(started), QStringLiteral("alpha"));
    // Goes through both lookups in a row: conversation to project in the session store, then
    // project to folder in `paths`.
    EXPECT_EQ(scope.projectRootOf(scope.projectIdOf(started)), alpha.path());
    // A transcript on disk that this store did not write is found under its project's folder.
    SessionStore other(nullptr, config.userId);
    EXPECT_EQ(other.knownProjectOf(started), QStringLiteral("alpha"));
    EXPECT_EQ(other.knownProjectOf(QStringLiteral("nowhere")), std::nullopt);

    scope.setActiveProjectId(QString());
    EXPECT_EQ(scope.activeProjectId(), kDefaultSandboxId) << "no project is the sandbox";
}

// Two signed-in scopes in one process (two windows): each one's command hooks run in its own
// projects, whichever scope came last.
TEST_F(ConversationScopeTest, CommandHooksRunInTheProjectsOfTheirOwnScope) {
    QTemporaryDir firstRoot, secondRoot;
    SignedInScope first(configIn(firstRoot));
    SignedInScope second(configIn(secondRoot));
    // `printf %s` writes the folder without a line end, so the hook's output can be compared with
    // the path as it is.
    const HookConfigList printFolder{HookConfig::fromJson(Json{{"type", "command"}, {"command", "printf %s \"$PWD\""}})};
    const auto hookFolderOf = [&](const SignedInScope &scope) {
        auto input = std::make_shared<StopInput>();
        input->sessionId = QStringLiteral("c1");
        // The hook list is passed to the dispatch directly, so no config snapshot is involved.
        // Both scopes use the session id `c1`, which leaves the scope's own dispatcher as the only
        // thing that can make the folders differ.
        const AggregatedHookResult result = runTask(scope.hookDispatcher()->dispatch(input, {}, QString(), {}, printFolder));
        return result.results.empty() ? QString() : result.results.front().output;
    };
    EXPECT_EQ(hookFolderOf(first), firstRoot.path());
    EXPECT_EQ(hookFolderOf(second), secondRoot.path());
}

// A conversation's hooks that fire outside a turn (a notification, its end) run through its own
// scope, not through whichever scope was built or destroyed last.
TEST_F(ConversationScopeTest, OutsideLoopHooksStayWithTheConversationsScopeWhileAnotherComesAndGoes) {
    QTemporaryDir firstRoot, secondRoot;
    SignedInScope first(configIn(firstRoot));
    // Set-up comes first, for two reasons: it ties the conversation id to this scope's dispatcher,
    // and it captures a hook snapshot of its own, which the next call then replaces with the hook
    // under test.
    runTask(first.setupConversation(QStringLiteral("c-first"), QStringLiteral("startup")));
    captureHooksConfigSnapshot(QStringLiteral("c-first"), hooksSettingsFromJson(Json::parse(
                                   R"({"Notification":[{"hooks":[{"type":"command","command":"printf %s \"$PWD\""}]}]})")));
    const auto hookFolder = [] {
        auto input = std::make_shared<NotificationInput>();
        input->sessionId = QStringLiteral("c-first");
        const std::optional<AggregatedHookResult> result = runTask(dispatchOutsideLoop(input));
        return result && !result->results.empty() ? result->results.front().output : QStringLiteral("<none ran>");
    };
    EXPECT_EQ(hookFolder(), firstRoot.path());
    {
        // Lives only in this block, so the hook is fired once while the second scope exists and
        // once after its destructor has run. A single process-wide dispatcher would fail the first
        // check if the newest scope took it over, and the second if the destructor cleared it.
        SignedInScope second(configIn(secondRoot));
        EXPECT_EQ(hookFolder(), firstRoot.path()) << "the later scope does not run the first one's hooks";
    }
    EXPECT_EQ(hookFolder(), firstRoot.path()) << "the later scope took nothing of the first one's with it";
    first.evictConversationScope(QStringLiteral("c-first"));
    EXPECT_FALSE(sessionHookDispatcher(QStringLiteral("c-first")));
    // This fixture's TearDown leaves the hook state alone, so the test removes what it put there.
    resetHooksConfigSnapshotsForTesting();
    resetOutsideLoopStateForTesting();
}

// The conversation's tools see the user's projects as the composition lists them and switch
// the active project through it.
TEST_F(ConversationScopeTest, TheSwitchProjectToolUsesTheCompositionsProjects) {
    SignedInScopeConfig config = fixedConfig({});
    config.projects = [] {
        return QList<ProjectMeta>{{kDefaultSandboxId, QStringLiteral("Sandbox"), ProjectKind::sandbox, std::nullopt},
                                  {QStringLiteral("p-docs"), QStringLiteral("Docs"), ProjectKind::user, std::nullopt}};
    };
    // The callback needs the scope, but the scope is built from the config that already holds the
    // callback. The pointer closes that circle: it is filled in right after construction, and no
    // switch may be requested before then.
    SignedInScope *owner = nullptr;
    config.switchProject = [&owner](QString id) -> QCoro::Task<void> {
        owner->setActiveProjectId(id);
        co_return;
    };
    SignedInScope scope(config);
    owner = &scope;
    // The tool is given a name and not an id: `docs` finds the project named `Docs` despite the
    // capital, and the result reports its id `p-docs`.
    const auto out = runTask(scope.toolRegistry(QStringLiteral("c1"))->dispatch(R"({"project_name":"docs"})",
                                                                               QStringLiteral("switch_project_tool")));
    EXPECT_EQ(out.data["data"]["project_id"], "p-docs") << out.data.dump();
    EXPECT_EQ(scope.activeProjectId(), QStringLiteral("p-docs"));
}

TEST_F(ConversationScopeTest, ABashCallThatEditsAFileInPlaceIsTitledWithThatFile) {
    QTemporaryDir work;
    ProjectPathStore paths;
    paths.writeAll({{QStringLiteral("p1"), ProjectPaths{work.path(), {}}}});
    SignedInScopeConfig config = fixedConfig({});
    config.activeProjectId = QStringLiteral("p1");
    config.projectPaths = &paths;
    SignedInScope scope(config);
    const std::shared_ptr<AiTool> bash = scope.toolRegistry(QStringLiteral("c1"))->lookup(QStringLiteral("Bash"));
    ASSERT_TRUE(bash);
    const QString inProject = QDir(work.path()).filePath(QStringLiteral("src/app.txt"));
    // An in-place `sed` is titled with its file, relative to the project normally and in full when
    // verbose; a backup suffix as in `-i.bak` makes no difference. Without `-i` the file is only
    // read, so the title stays the command. `src/app.txt` is never created here: the title is
    // taken from the command's text.
    const struct {
        QString command;
        bool verbose;
        QString title;
    } cases[] = {
        {QStringLiteral("sed -i 's/foo/bar/g' ") + inProject, false, QStringLiteral("src/app.txt")},
        {QStringLiteral("sed -i 's/foo/bar/g' ") + inProject, true, inProject},
        {QStringLiteral("sed -i.bak 's/a/b/' src/app.txt"), false, QStringLiteral("src/app.txt")},
        {QStringLiteral("sed 's/a/b/' src/app.txt"), false, QStringLiteral("sed 's/a/b/' src/app.txt")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command.toStdString());
        EXPECT_EQ(bash->renderToolUseMessage(Json{{"command", toStd(c.command)}}, c.verbose), c.title);
    }
    runTask(scope.dispose());
}

TEST_F(ConversationScopeTest, PlanModeReturnsToTheModeHeldBeforeIt) {
    auto scope = createSessionScope();
    // Entered twice on purpose. The second call must not store plan mode itself as the mode to
    // return to, so the single exit below leads back to no mode at all, the state before the first
    // call.
    scope->enterPlanMode();
    scope->enterPlanMode();
    scope->exitPlanMode();
    EXPECT_EQ(scope->permissionMode, std::nullopt);
    EXPECT_TRUE(scope->hasExitedPlanMode);
    EXPECT_TRUE(scope->needsPlanModeExitAttachment);
    scope->permissionMode = PermissionMode::dontAsk;
    scope->enterPlanMode();
    // A mode named at the exit wins over the one that was held: `dontAsk` was set before planning,
    // yet the conversation continues with `acceptEdits`.
    scope->exitPlanMode(PermissionMode::acceptEdits);
    EXPECT_EQ(scope->permissionMode, PermissionMode::acceptEdits);
}

TEST_F(ConversationScopeTest, ModelSwitchKeepsTheServiceAndTheNextTurnUsesTheNewModel) {
    // Both models point at the same scripted server, so the address cannot tell them apart. The
    // `model` field of the request does, and for the second one also the path, since it speaks
    // another protocol.
    SignedInScope scope(fixedConfig({customModel("custom:a", server.baseUrl(), "provider-a", "sk-a"),
                                     customModel("custom:b", server.baseUrl(), "provider-b", "sk-b",
                                                 AiModelProtocol::openaiCompat)}));
    // Nothing has been selected for `conv-1` yet, and the requests below show that it then gets
    // the first model of the catalogue.
    std::shared_ptr<AiService> service = runTask(scope.aiService("conv-1"));
    ASSERT_TRUE(service);
    server.enqueue(answer("from a"));
    EXPECT_EQ(runTurn(*service, "hi"), QStringLiteral("from a"));
    EXPECT_EQ(server.requests().last().json.value("model", QString()), QStringLiteral("provider-a"));

    runTask(scope.models().select("conv-1", customModel("custom:b", server.baseUrl(), "provider-b", "sk-b",
                                                         AiModelProtocol::openaiCompat)));
    // Callers may hold on to the service across a model switch: the pointer stays the same and the
    // model is looked up again for the next turn. The `runTurn` below relies on this by using the
    // old pointer.
    EXPECT_EQ(runTask(scope.aiService("conv-1")), service) << "a model change does not recompose";
    server.enqueue(answer("from b"));
    EXPECT_EQ(runTurn(*service, "again"), QStringLiteral("from b"));
    EXPECT_EQ(server.requests().last().path, QStringLiteral("/chat/completions"));
    EXPECT_EQ(server.requests().last().json.value("model", QString()), QStringLiteral("provider-b"));

    // The registry holds every tool built so far, in registration order.
    const QStringList tools = scope.toolRegistry("conv-1")->toolNames();
    // The first twenty names are pinned together with their order, so adding or moving a tool
    // among them has to be reflected here. Tools registered after `Bash` are free to change; of
    // those only `WebFetch` is checked.
    EXPECT_EQ(tools.mid(0, 20), QStringList({"AskUserQuestion", "EnterPlanMode", "ExitPlanMode", "TaskCreate", "TaskGet", "TaskList",
                                             "TaskUpdate", "CronCreate", "CronDelete", "CronList", "Grep", "session_search_tool",
                                             "Glob", "Read", "Write", "Edit", "Delete", "switch_project_tool",
                                             "update_user_settings", "Bash"}));
    EXPECT_TRUE(tools.contains(QStringLiteral("WebFetch")));
}

TEST_F(ConversationScopeTest, AMissingKeyFailsTheCompositionWithTheKeyError) {
    SignedInScope scope(fixedConfig({customModel("custom:nokey", server.baseUrl(), "p", "REPLACE_KEY_HERE")}));
    try {
        runTask(scope.aiService("conv-1"));
        FAIL() << "a model without key must not be composed";
    } catch (const StateError &e) {
        // The user sees the model without its `custom:` prefix, so `custom:nokey` appears as
        // [nokey]. Only the start of the message is compared, which leaves the rest of its wording
        // open.
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("选定的模型 [nokey] 的 API 密钥未配置")));
    }
    // The two failures differ for a caller: a model that lacks its key throws a StateError out of
    // the awaited task, while a catalogue without models yields a null service and no exception.
    SignedInScope empty(fixedConfig({}));
    EXPECT_EQ(runTask(empty.aiService("conv-1")), nullptr) << "no enabled model: no agent service";
}

TEST_F(ConversationScopeTest, LeastRecentlyUsedEvictionFilesTheCostAndStartsFresh) {
    SignedInScopeConfig config = fixedConfig({customModel("custom:a", server.baseUrl(), "provider-a", "sk-a"),
                                              customModel("custom:b", server.baseUrl(), "provider-b", "sk-b")});
    // With room for three, c1, c2 and c3 fill the scope. c4 makes four, and c2 leaves because the
    // older c1 is reported busy. c5 makes four again, this time without a busy check, so c1 leaves
    // as the one unused for longest.
    config.maxConversations = 3;
    SignedInScope scope(config);
    runTask(scope.models().select("c1", customModel("custom:b", server.baseUrl(), "provider-b", "sk-b")));
    scope.sessionScope("c1")->costAccumulator->addToTotalCostState(ModelUsage{}, QStringLiteral("provider-b"), 0.25);
    // Kept to compare with the registry found after the eviction: the same id must then lead to a
    // different object.
    const TaskRegistryPtr c1Tasks = tasksFor("c1");
    for (const QString id : {"c1", "c2", "c3"}) scope.noteConversationUsed(id, "c3");
    // c1 is busy: c2 goes instead; then c1 goes.
    scope.noteConversationUsed("c4", "c4", [](const QString &id) { return id == QLatin1String("c1"); });
    EXPECT_FALSE(scope.liveConversationIds().contains("c2"));
    EXPECT_TRUE(scope.liveConversationIds().contains("c1"));
    scope.noteConversationUsed("c5", "c5");
    EXPECT_FALSE(scope.liveConversationIds().contains("c1"));
    // Evicting returns before the cost file is written, so the test waits for the file before it
    // reads it.
    ASSERT_TRUE(test::spinUntil([&] { return QFile::exists(*sessionCostFilePath("c1", "user-local")); }));
    const auto stored = runTask(readSessionCost("c1", "user-local"));
    ASSERT_TRUE(stored);
    EXPECT_DOUBLE_EQ(stored->totalCostUSD, 0.25);

    // Asking for the scope builds a new one that starts at zero. The 0.25 already filed is not
    // picked up by this call; it joins the totals when the conversation is set up.
    EXPECT_DOUBLE_EQ(scope.sessionScope("c1")->costAccumulator->totalCostUSD, 0.0) << "a fresh scope after eviction";
    EXPECT_NE(tasksFor("c1"), c1Tasks) << "the task records went with the conversation";
    EXPECT_EQ(scope.models().sessionModelId("c1").state(), QStringLiteral("custom:b")) << "the model pick survives";
}

// A conversation left for another keeps running (its turn, its title): what it spends meanwhile
// is still in its totals when the user comes back, and in its file after that.
TEST_F(ConversationScopeTest, CostSpentInAConversationLeftOpenSurvivesComingBackToIt) {
    startup::resetForTesting();
    SignedInScope scope(fixedConfig({customModel("custom:a", server.baseUrl(), "provider-a", "sk-a")}));
    // The two arguments work differently: the usage replaces what is held for the model, while the
    // amount is added to the total. That is why the old usage is read first. Spending 0.25 after
    // 0.5 passes a usage of 0.75 and an amount of 0.25, and both totals end at 0.75.
    const auto spend = [&](const char *id, double usd) {
        const auto cost = scope.sessionScope(id)->costAccumulator;
        ModelUsage usage = cost->usageForModel("provider-a").value_or(ModelUsage{});
        usage.costUSD += usd;
        cost->addToTotalCostState(usage, QStringLiteral("provider-a"), usd);
    };
    runTask(scope.setupConversation("conv-a", "startup"));
    spend("conv-a", 0.5);
    runTask(scope.setupConversation("conv-b", "resume"));  // files conv-a at 0.5
    spend("conv-a", 0.25);                                  // conv-a's turn ends in the background
    // At this point the file says 0.5 and the scope, still alive, says 0.75. Loading the file over
    // the scope would lose 0.25, and adding the two would give 1.25; the right total is the 0.75
    // the scope already holds.
    runTask(scope.setupConversation("conv-a", "resume"));
    const auto cost = scope.sessionScope("conv-a")->costAccumulator;
    EXPECT_DOUBLE_EQ(cost->totalCostUSD, 0.75);
    EXPECT_DOUBLE_EQ(cost->usageForModel("provider-a").value_or(ModelUsage{}).costUSD, 0.75);
    // Moving on to `conv-b` files `conv-a` once more, which is what brings the background spending
    // into the file read next.
    runTask(scope.setupConversation("conv-b", "resume"));
    const auto stored = runTask(readSessionCost("conv-a", "user-local"));
    ASSERT_TRUE(stored);
    EXPECT_DOUBLE_EQ(stored->totalCostUSD, 0.75);
    startup::resetForTesting();
}

// A conversation's scope can exist without the conversation being opened here (its tasks, a
// queued prompt, a call made for it): what it counts then is added to the totals its file holds
// from earlier runs, when it is opened and when the scope files it, never written over them.
TEST_F(ConversationScopeTest, CostCountedBeforeAConversationIsOpenedAddsToItsFile) {
    startup::resetForTesting();
    SignedInScope scope(fixedConfig({customModel("custom:a", server.baseUrl(), "provider-a", "sk-a")}));
    // `conv-early` counts and is then opened, `conv-away` counts but is not opened in the loop,
    // and `conv-idle` has a scope that counts nothing. The last one guards the file against being
    // overwritten with zero.
    const struct {
        const char *id;
        double spentBefore;  // counted in the scope before (or without) its set-up
        bool openedHere;
    } cases[] = {{"conv-early", 0.25, true}, {"conv-away", 0.25, false}, {"conv-idle", 0, false}};
    for (const auto &c : cases) {
        SessionCostAccumulator earlier;
        // Stands for an earlier run: its 1.5 is in the file before the scope's own accumulator for
        // the conversation is asked for. The last field of ModelUsage is the cost in dollars.
        earlier.addToTotalCostState(ModelUsage{0, 0, 0, 0, 0, 1.5}, QStringLiteral("provider-a"), 1.5);
        runTask(saveSessionCost(earlier, c.id, "user-local"));
        const auto cost = scope.sessionScope(c.id)->costAccumulator;
        if (c.spentBefore > 0) cost->addToTotalCostState(ModelUsage{0, 0, 0, 0, 0, c.spentBefore}, QStringLiteral("provider-a"), c.spentBefore);
        if (c.openedHere) runTask(scope.setupConversation(c.id, "resume"));
    }
    // Filed twice (the window hidden, then the application closed): what was counted is in the
    // file once.
    runTask(scope.saveSessionCosts());
    runTask(scope.saveSessionCosts());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        if (c.openedHere) {
            EXPECT_DOUBLE_EQ(scope.sessionScope(c.id)->costAccumulator->totalCostUSD, 1.5 + c.spentBefore);
        }
        const auto stored = runTask(readSessionCost(c.id, "user-local"));
        ASSERT_TRUE(stored);
        // For `conv-early` and `conv-away` this is 1.5 + 0.25 = 1.75, and for `conv-idle` 1.5. A
        // save that added the same 0.25 a second time would leave 2.0.
        EXPECT_DOUBLE_EQ(stored->totalCostUSD, 1.5 + c.spentBefore);
        EXPECT_DOUBLE_EQ(stored->usageForModel("provider-a").value_or(ModelUsage{}).costUSD, 1.5 + c.spentBefore);
    }
    // Opened after it was filed, and spending on: the file's totals once, and what came since.
    const auto away = scope.sessionScope("conv-away")->costAccumulator;
    // The file now holds 1.75, and the scope has 0.25 that is already in it plus 0.125 that is
    // not. Set-up must add just the new part: 1.75 + 0.125 = 1.875. Adding all the scope has
    // counted would give 2.125.
    away->addToTotalCostState(ModelUsage{0, 0, 0, 0, 0, 0.125}, QStringLiteral("provider-a"), 0.125);
    runTask(scope.setupConversation("conv-away", "resume"));
    // `away` was fetched before the set-up, so this also shows that the totals are merged into the
    // existing accumulator and that pointers to it stay valid.
    EXPECT_DOUBLE_EQ(away->totalCostUSD, 1.875);
    runTask(scope.saveSessionCosts());
    const auto stored = runTask(readSessionCost("conv-away", "user-local"));
    ASSERT_TRUE(stored);
    EXPECT_DOUBLE_EQ(stored->totalCostUSD, 1.875);
    startup::resetForTesting();
}

TEST_F(ConversationScopeTest, SetupRestoresTheStoredCostAndReportsAnUncleanExit) {
    resetCrashCheckForTesting();
    startup::resetForTesting();
    // The device's markers of a run of this user's that did not end cleanly (whatever run of
    // another user's an earlier test left on this device).
    Preferences::instance().setBool("cr_last_clean_exit", false);
    Preferences::instance().setString("cr_last_session_id", "crashed-session");
    Preferences::instance().setString("cr_last_user_id", "user-local");
    // An older version than the running one, so that the check further down can see the set-up
    // move it up to `appVersion()`.
    Preferences::instance().setString("release_notes_last_seen_version", "0.0.1");
    SessionCostAccumulator stored;
    stored.addToTotalCostState(ModelUsage{}, QStringLiteral("m"), 1.5);
    runTask(saveSessionCost(stored, "conv-x", "user-local"));

    SignedInScope scope(fixedConfig({customModel("custom:a", server.baseUrl(), "provider-a", "sk-a")}));
    auto cost = scope.sessionScope("conv-x")->costAccumulator;
    QString crashed;
    // The arguments are filled in by hand and `setup` is called directly, which lets the test
    // supply its own crash callback and pass the scope's accumulator as the place the stored 1.5
    // goes to.
    SetupArgs args;
    args.cost = cost;
    args.hooks = HooksSettings{};
    args.projectId = "p1";
    args.sessionId = "conv-x";
    args.userId = QStringLiteral("user-local");
    args.onCrashDetected = [&crashed](const QString &id) { crashed = id; };
    runTask(setup(args));
    EXPECT_EQ(crashed, QStringLiteral("crashed-session"));
    EXPECT_DOUBLE_EQ(cost->totalCostUSD, 1.5);
    EXPECT_EQ(startup::rawSessionId(), QStringLiteral("conv-x"));
    EXPECT_EQ(Preferences::instance().getString("release_notes_last_seen_version"), appVersion());
    // Set-up leaves the marker at false for as long as the run lasts, and only the clean exit
    // turns it to true. A process that dies in between therefore leaves false behind for the next
    // start to find.
    EXPECT_EQ(Preferences::instance().getBool("cr_last_clean_exit"), false);
    markCleanExit();
    EXPECT_EQ(Preferences::instance().getBool("cr_last_clean_exit"), true);
    startup::resetForTesting();

    // The markers belong to the device: a run of another user's that did not end cleanly is
    // not reported to this user, whose own is.
    const struct {
        const char *lastUser;
        QString reported;
    } owners[] = {{"someone-else", QString()}, {"user-local", QStringLiteral("crashed-session")}};
    for (const auto &o : owners) {
        SCOPED_TRACE(o.lastUser);
        // The crash check and the startup state belong to the process, so they are reset for each
        // owner. The clean-exit marker has to be put back to false as well, because
        // `markCleanExit` left it true.
        resetCrashCheckForTesting();
        startup::resetForTesting();
        Preferences::instance().setBool("cr_last_clean_exit", false);
        Preferences::instance().setString("cr_last_session_id", "crashed-session");
        Preferences::instance().setString("cr_last_user_id", o.lastUser);
        // `args` and its callback are reused and keep writing to this one string. Without clearing
        // it, the id reported for one owner would still be there when the next owner expects none.
        crashed.clear();
        runTask(setup(args));
        EXPECT_EQ(crashed, o.reported);
        markCleanExit();
        startup::resetForTesting();
    }
}

#ifdef TL_TEST_HAS_BACKEND
// Scopes of newly created users on a live backend. `service` is a separate client with which tests
// write the model, secret and balance rows; the user's own client goes into the scope's config.
class SignedInScopeBackendTest : public test::ModelBackendFixture, public ScopeFixture {
protected:
    void SetUp() override {
        setUpScope();
        service = serviceClient();
        // Empties the model table, so the catalogue holds only what the test inserts. A row left
        // by an earlier test could otherwise be picked as the default model.
        runTask(service->from("cc_ai_models").remove().neq("id", "").execute());
    }
    void TearDown() override { tearDownScope(); }

    SignedInScopeConfig configFor(BackendClient *client) {
        SignedInScopeConfig config;
        config.client = client;
        // The id is read without a check, so the client must be signed in when this is called. The
        // config stores the client as a plain pointer, and the client has to outlive the scope.
        config.userId = *client->currentUserId();
        config.settings = &settings;
        config.projectRootFor = [this](const QString &) { return appData.path(); };
        return config;
    }
    std::unique_ptr<BackendClient> service;
};

TEST_F(SignedInScopeBackendTest, SignInBuildsTheScopeAndSignOutDisposesIt) {
    auto user = newUser();
    // The scope's configuration is requested through this callback at sign-in, so the second
    // sign-in further down gets a config and a scope of its own.
    AuthScope auth([&](const QString &) { return configFor(user.get()); });
    runTask(auth.onUserChanged(*user->currentUserId()));
    // A QPointer turns null when its object is deleted. The check after sign-out thus proves that
    // the scope was destroyed, and not merely that AuthScope let go of it.
    QPointer<SignedInScope> scope = auth.scope();
    ASSERT_TRUE(scope);
    EXPECT_TRUE(scope->hasActiveTimers());
    ASSERT_TRUE(scope->balance());
    EXPECT_TRUE(scope->customModels());
    runTask(scope->setupConversation(QStringLiteral("conv-out"), QStringLiteral("startup")));
    EXPECT_EQ(sessionHookDispatcher(QStringLiteral("conv-out")), scope->hookDispatcher());

    runTask(auth.onUserChanged(std::nullopt));
    EXPECT_EQ(auth.scope(), nullptr);
    EXPECT_TRUE(scope.isNull()) << "the scope, its timers and its channel are gone";
    EXPECT_FALSE(sessionHookDispatcher(QStringLiteral("conv-out"))) << "hooks fired outside a turn no longer reach it";

    // Exit: the costs are filed and the clean exit is recorded.
    runTask(auth.onUserChanged(*user->currentUserId()));
    auth.scope()->sessionScope("conv-exit")->costAccumulator->addToTotalCostState(ModelUsage{}, QStringLiteral("m"), 0.5);
    // Set to false first, so that the true read below can only come from the exit.
    Preferences::instance().setBool("cr_last_clean_exit", false);
    runTask(auth.cleanupBeforeExit());
    // Unlike sign-out, the exit keeps the scope object: its timers are stopped and its costs
    // filed, but `auth.scope()` can still be used.
    EXPECT_FALSE(auth.scope()->hasActiveTimers());
    EXPECT_TRUE(QFile::exists(*sessionCostFilePath("conv-exit", *user->currentUserId())));
    EXPECT_EQ(Preferences::instance().getBool("cr_last_clean_exit"), true);
}

TEST_F(SignedInScopeBackendTest, AnotherUsersLastConversationIsNeitherReadNorReportedAtSignIn) {
    startup::resetForTesting();  // a fresh process as far as the reports go
    auto first = newUser();
    auto second = newUser();
    const QString firstId = *first->currentUserId();
    // The device's last conversation was the first user's.
    startup::markSessionStart(QStringLiteral("conv-of-the-first"), firstId);

    SignedInScope scope(configFor(second.get()));
    scope.start();
    auto events = [&](BackendClient &client) {
        QStringList names;
        for (const Json &row : runTask(client.from("analytics_events").select().execute()))
            names << fromStd(row.value("event_name", std::string()));
        return names;
    };
    // That something is missing can only be checked after a point in time. Once `d_startup_perf`
    // has arrived, the reports of this start have had their chance to go out, and the lack of
    // `d_exit` means something.
    ASSERT_TRUE(test::spinUntil([&] { return events(*second).contains(QStringLiteral("d_startup_perf")); }, 10000))
        << events(*second).join(u',').toStdString();
    EXPECT_EQ(events(*second).count(QStringLiteral("d_exit")), 0) << "the first user's figures went out under the second's account";
    EXPECT_FALSE(QFileInfo::exists(FileToolsSandbox::userRootPath(firstId))) << "reading them made the first user's folders";
    runTask(scope.dispose());
}

TEST_F(SignedInScopeBackendTest, TheStartupReportsGoOutOncePerProcessAtTheFirstSignedInScope) {
    startup::resetForTesting();  // a fresh process as far as the reports go
    startup::profileCheckpoint(QStringLiteral("init_start"));
    startup::profileCheckpoint(QStringLiteral("supabase_ready"));
    startup::profileCheckpoint(QStringLiteral("init_complete"));
    auto first = newUser();
    auto second = newUser();
    const QString firstId = *first->currentUserId();
    // The previous run's last conversation, with its filed cost.
    SessionCostAccumulator last;
    // With the two steps that follow, this lays down what the exit report draws on: a filed cost
    // and the mark of the conversation that was last open, both for the same user.
    last.addToTotalCostState(ModelUsage{}, QStringLiteral("m"), 0.25);
    runTask(saveSessionCost(last, QStringLiteral("conv-before"), firstId));
    startup::markSessionStart(QStringLiteral("conv-before"), firstId);

    auto events = [&](BackendClient &client) {
        QStringList names;
        for (const Json &row : runTask(client.from("analytics_events").select().execute()))
            names << fromStd(row.value("event_name", std::string()));
        return names;
    };
    SignedInScope one(configFor(first.get()));
    one.start();
    ASSERT_TRUE(test::spinUntil([&] { return events(*first).contains(QStringLiteral("d_startup_perf")); }, 10000)) << events(*first).join(u',').toStdString();
    EXPECT_EQ(events(*first).count(QStringLiteral("d_exit")), 1);
    EXPECT_EQ(events(*first).count(QStringLiteral("d_startup_perf")), 1);
    runTask(one.dispose());

    // A later scope of the same process, for either user, sends neither again.
    SignedInScope again(configFor(first.get()));
    SignedInScope other(configFor(second.get()));
    again.start();
    other.start();
    // A probe sent after them marks the point by which a report would have arrived.
    runTask(logEvent(QStringLiteral("d_probe"), Json::object(), second.get()));
    runTask(logEvent(QStringLiteral("d_probe"), Json::object(), first.get()));
    // Only the first user's probe is waited for. The second user's was sent and awaited before it,
    // so it needs no wait of its own.
    ASSERT_TRUE(test::spinUntil([&] { return events(*first).contains(QStringLiteral("d_probe")); }, 10000));
    EXPECT_EQ(events(*first).count(QStringLiteral("d_startup_perf")), 1);
    EXPECT_EQ(events(*second), QStringList{QStringLiteral("d_probe")});
    runTask(again.dispose());
    runTask(other.dispose());
}

TEST_F(SignedInScopeBackendTest, AStoredSessionWhoseAccountWasDeletedIsSignedOutAtStart) {
    auto kept = newUser();
    auto gone = newUser();
    const auto deleted = runTask(gone->invokeFunction(QStringLiteral("delete-account")));
    ASSERT_EQ(deleted.status, 200);
    ASSERT_TRUE(gone->currentSession()) << "deleting the account leaves the session on this device";

    SignedInScope live(configFor(kept.get()));
    SignedInScope orphan(configFor(gone.get()));
    live.start();
    orphan.start();
    EXPECT_TRUE(test::spinUntil([&] { return !gone->currentSession(); }, 10000)) << "the deleted account is signed out";
    test::spinUntil([] { return false; }, 300);  // the live account's check has answered by now
    EXPECT_TRUE(kept->currentSession()) << "a live account stays signed in";
    runTask(live.dispose());
    runTask(orphan.dispose());
}

TEST_F(SignedInScopeBackendTest, ResumingRefreshesASessionThatExpiresWithinAMinuteOnly) {
    auto signedUp = newUser();
    // Two devices restore the same account: one session expires in a minute, one in two.
    const auto restored = [&](qint64 secondsLeft, const QString &file) {
        // Copies the live session and changes nothing but its expiry, then writes it to the file
        // the new client reads at `initialize`. Both clients therefore start with the same refresh
        // token, and a changed token means that a refresh took place.
        AuthSession session = *signedUp->currentSession();
        session.expiresAt = QDateTime::currentSecsSinceEpoch() + secondsLeft;
        QFile out(appData.filePath(file));
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(QByteArray::fromStdString(session.toJson().dump()));
        out.close();
        auto client = std::make_unique<BackendClient>(config, appData.filePath(file));
        client->setAutoRefreshMargin(5);  // the client's own timer stays out of the way
        runTask(client->initialize());
        return client;
    };
    // 60 seconds lies on the limit, and by the time of the resume at most that much is left, so a
    // refresh is due. 120 seconds stays clear of the limit for as long as this test runs.
    auto soon = restored(60, QStringLiteral("soon.json"));
    auto later = restored(120, QStringLiteral("later.json"));
    for (BackendClient *client : {soon.get(), later.get()}) {
        const QString token = client->currentSession()->refreshToken;
        AuthScope auth([&](const QString &) { return configFor(client); });
        runTask(auth.onUserChanged(*client->currentUserId()));
        auth.didChangeAppLifecycleState(AppLifecycleState::resumed);
        // A second resume straight after the first, which may find the first one's refresh still
        // under way.
        auth.didChangeAppLifecycleState(AppLifecycleState::resumed);
        if (client == soon.get()) {
            EXPECT_TRUE(test::spinUntil([&] { return client->currentSession()->refreshToken != token; }))
                << "the expiring session is refreshed";
        } else {
            // The condition never holds, so this is a plain pause of 300 ms. It gives an unwanted
            // refresh time to appear before the token is compared.
            test::spinUntil([] { return false; }, 300);
            EXPECT_EQ(client->currentSession()->refreshToken, token) << "a session with time left is not";
        }
        runTask(auth.onUserChanged(std::nullopt));
    }
}

TEST_F(SignedInScopeBackendTest, AReopenedConversationTakesItsModelAndPersonaFromTheUsersSessionSummaries) {
    auto user = newUser();
    SignedInScopeConfig config = configFor(user.get());
    config.sessionStore = std::make_shared<SessionStore>(nullptr, config.userId);
    config.startSync = true;
    // Copied out here because `config` is moved into the scope on the next line and must not be
    // read afterwards.
    const std::shared_ptr<SessionStore> store = config.sessionStore;
    auto scope = std::make_unique<SignedInScope>(std::move(config));
    scope->start();
    // The user's database keeps the summaries: listings and lookups need not read transcripts.
    const std::shared_ptr<SessionMetadataCache> cache = store->metadataCache();
    ASSERT_TRUE(cache);

    const QString id = runTask(store->createSession());
    auto prompt = std::make_shared<UserMessage>(QStringLiteral("修剪苹果树"));
    prompt->personaId = QStringLiteral("pomology");
    runTask(store->appendEntries(id, MessageList{prompt}));
    runTask(store->setModelId(id, QStringLiteral("model-x")));
    const std::optional<LogOption> row = runTask(cache->getById(id));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->modelId, QStringLiteral("model-x"));
    EXPECT_EQ(row->personaId, QStringLiteral("pomology"));
    ASSERT_EQ(runTask(cache->list()).size(), 1u);

    // Opened again, the conversation goes on with that model and persona.
    ASSERT_TRUE(scope->chats()->controller(id));
    EXPECT_TRUE(test::spinUntil([&] { return scope->models().sessionModelId(id).state() == QStringLiteral("model-x"); }));
    EXPECT_TRUE(test::spinUntil([&] { return scope->chats()->conversationPersona(id) == QStringLiteral("pomology"); }));

    // Signed out, the database closes and the store reads its transcripts again.
    runTask(scope->dispose());
    // Leaving out the cache is what keeps the store usable after sign-out: the listing below still
    // finds the one session, now from its transcript.
    EXPECT_FALSE(store->metadataCache());
    EXPECT_EQ(runTask(store->listSessions()).size(), 1u);
}

TEST_F(SignedInScopeBackendTest, RecordsTheUserChangesInTheirDatabaseAreNamedAtTheNextTurn) {
    auto user = newUser();
    SignedInScopeConfig config = configFor(user.get());
    config.startSync = true;
    auto scope = std::make_unique<SignedInScope>(std::move(config));
    scope->start();
    ASSERT_TRUE(scope->sync() && scope->sync()->database());
    // The sign-in pulls end first: what they store is not the user's doing, and none of them
    // is left running against the client after the test.
    GlobalSyncController *controller = scope->sync()->controller();
    ASSERT_TRUE(test::spinUntil([&] {
        for (SyncDomain domain : allSyncDomains)
            if (controller->state().statusOf(domain).queued || controller->state().statusOf(domain).inFlight) return false;
        return true;
    }, 15000));
    // Held through a shared pointer, so the tracker is still there after the scope's disposal for
    // the last check.
    const std::shared_ptr<StateStalenessTracker> tracker = scope->sessionScope("conv-stale")->stalenessTracker;
    ASSERT_TRUE(tracker);
    EXPECT_TRUE(tracker->beginTurn().isEmpty()) << "the first turn takes the baseline";

    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Written straight into the local database, as a change by the user would be. The tracker
    // names it by its domain, `trees`, and not by the table `local_trees`. Each `beginTurn` takes
    // a new baseline, so the change is named once and the call after it is empty.
    runTask(scope->sync()->database()->upsertTree(LocalTreesCompanion::insert("t1", scope->userId(), "{}", now, now)));
    EXPECT_EQ(tracker->beginTurn(), QStringList{"trees"});
    EXPECT_TRUE(tracker->beginTurn().isEmpty());

    // Signed out, no scope counts any more.
    runTask(scope->dispose());
    StateStalenessHub::notifyChange(QStringLiteral("local_trees"));
    EXPECT_TRUE(tracker->beginTurn().isEmpty());
}

TEST_F(SignedInScopeBackendTest, TheLegacyImageCacheLimitMovesIntoTheUsersSettingsAtSignIn) {
    auto user = newUser();
    CurrentUserIdCache ids(user.get());
    // The user signed in before this cache was made, so the last known auth state is handed to it
    // explicitly.
    ids.rebuild(user->lastAuthState());
    UserSettingsScope settings(UserSettingsScope::supabaseRepositories(*user), &ids, nullptr);
    Preferences prefs(appData.filePath(QStringLiteral("prefs.json")));
    prefs.setValue("image_cache_entry_cap", Json(500));
    SignedInScopeConfig config = configFor(user.get());
    config.userSettings = &settings;
    config.legacyPreferences = &prefs;
    SignedInScope scope(std::move(config));
    scope.start();
    // The old key disappearing is the sign that the move is over. The settings are read right
    // after it, so the value has to be in place by the time the key is removed.
    ASSERT_TRUE(test::spinUntil([&] { return !prefs.value("image_cache_entry_cap"); }));
    ASSERT_TRUE(settings.settings());
    EXPECT_EQ(settings.settings()->ui.imageCacheMaxEntries, 500);
}

TEST_F(SignedInScopeBackendTest, ACustomModelWithAKeyValidatesAndStreamsWhileTheKeyStaysSecret) {
    QTemporaryDir logs;
    setLogFile(logs.filePath("test.log"));
    auto user = newUser();
    SignedInScope scope(configFor(user.get()));
    scope.start();
    const QString secret = QStringLiteral("sk-custom-secret-77a1");
    // Only the children are passed on, so the id `custom:new` is dropped. The rest of the test
    // works with `created`, the model as it was stored.
    const AiModel created = runTask(scope.customModels()->create(
        customModel("custom:new", server.baseUrl(), "provider-custom", secret).children, "My model", CompositeMode::single));
    // The model was made after the scope had started, so the catalogue is refreshed before the
    // model is selected.
    scope.models().refresh();
    runTask(scope.models().select("conv-c", created));
    runTask(scope.setupConversation("conv-c", "startup"));
    auto service = runTask(scope.aiService("conv-c"));
    ASSERT_TRUE(service);
    server.enqueue(answer("custom hello"));
    EXPECT_EQ(runTurn(*service, "hi"), QStringLiteral("custom hello"));
    EXPECT_EQ(server.requests().last().header("authorization"), "Bearer " + secret.toUtf8()) << "the provider gets the key";

    // With secure storage switched off in `setUpScope`, the key is kept in the fallback file.
    // Finding it there also shows that a byte search in this form does find the key, which gives
    // the two negative checks that follow their meaning.
    EXPECT_TRUE(readFileBytes(scope.keyStore()->fallbackFile())->contains(secret.toUtf8()));
    EXPECT_FALSE(backendBytes().contains(secret.toUtf8()));
    // Logging is taken off the file before it is read; a log file that was never created counts as
    // empty.
    setLogFile(QString());
    EXPECT_FALSE(readFileBytes(logs.filePath("test.log")).value_or(QByteArray()).contains(secret.toUtf8()));
    runTask(scope.dispose());
}

TEST_F(SignedInScopeBackendTest, InventoryRowsAnotherClientWritesReachTheNextTurnsRequest) {
    auto user = newUser();
    SignedInScope scope(configFor(user.get()));
    scope.start();
    const AiModel created = runTask(scope.customModels()->create(
        customModel("custom:inv", server.baseUrl(), "provider-inv", "sk-inv").children, "Inventory model", CompositeMode::single));
    scope.models().refresh();
    runTask(scope.models().select("conv-inv", created));
    runTask(scope.setupConversation("conv-inv", "startup"));
    auto agent = runTask(scope.aiService("conv-inv"));
    ASSERT_TRUE(agent);
    ASSERT_TRUE(scope.inventory());
    // The inserts below are noticed through this channel, and a row written before the channel has
    // joined might go unannounced. Hence the wait for the joined state first.
    ASSERT_TRUE(test::spinUntil([&] {
        return user->realtime()->channel(QStringLiteral("inventory-") + scope.userId())->state() == RealtimeChannelState::Joined;
    }, 10000));

    // Items written straight to the backend (as another device or a script would) move no
    // tool counter: the realtime channel brings them.
    for (const char *category : {"pesticide", "pesticide", "container"})
        runTask(user->from("g_user_inventory").insert(Json{{"name", "x"}, {"attrs", Json{{"category", category}}}}).execute());
    ASSERT_TRUE(test::spinUntil([&] { return scope.inventory()->line() == QStringLiteral("用户库存: 3 项 (农药 2 / 容器 1)"); }, 5000));

    server.enqueue(answer("ok"));
    runTurn(*agent, "我有什么农药?");
    // The reply does not matter here. What counts is the recorded request, which must carry the
    // line word for word as plain UTF-8, not as escape sequences.
    EXPECT_TRUE(server.requests().last().body.contains("用户库存: 3 项 (农药 2 / 容器 1)")) << server.requests().last().body.toStdString();
    runTask(scope.dispose());
}

TEST_F(SignedInScopeBackendTest, ABuiltinModelsTurnGoesThroughTheProxyAndIsCharged) {
    auto user = newUser();
    const QString userId = *user->currentUserId();
    Json row = test::builtinModelRow("fast", server.baseUrl(), "openai_compat", "key-fast");
    row["is_default_small_fast"] = true;
    runTask(service->from("cc_ai_models").insert(row).execute());
    // The key lives in a separate table, filed under the `key-fast` that the model's row refers
    // to, so the row a client can read does not contain it.
    runTask(service->from("cc_ai_model_secrets").upsert(Json{{"model_id", "key-fast"}, {"api_key", "sk-operator-9"}}).execute());
    // Enough for the turn's ceiling, which the proxy holds while the call runs: every byte of the
    // agent's request as an input token and all of its 8192 output tokens.
    runTask(service->from("user_balances").insert(Json{{"user_id", toStd(userId)}, {"credits", 100000}}).execute());

    SignedInScope scope(configFor(user.get()));
    // No choice of the user's own: the catalogue's default small fast model.
    EXPECT_EQ(runTask(scope.models().smallFastModel())->id, QStringLiteral("builtin:fast"));
    // From here on `service` is the agent's service and hides the fixture's client of the same
    // name, so rows that need that client have to be written above this line.
    auto service = runTask(scope.aiService("conv-b"));
    ASSERT_TRUE(service);
    EXPECT_EQ(service->activeModel()->id, QStringLiteral("builtin:fast"));
    server.enqueue(answer("proxied hello"));
    EXPECT_EQ(runTurn(*service, "hi"), QStringLiteral("proxied hello"));
    // The provider saw the operator's key, which the client never held.
    EXPECT_EQ(server.requests().last().header("authorization"), QByteArray("Bearer sk-operator-9"));

    // 12 input tokens at 3 $/Mtok and 7 output tokens at 15 $/Mtok: 0.000141 $ = 2 credits.
    const Json balance = runTask(user->from("user_balances").select("credits").eq("user_id", toStd(userId)).single());
    // 100000 - 2 = 99998: of the amount held for the turn's ceiling, everything beyond the actual
    // cost is back in the balance once the turn has ended.
    EXPECT_EQ(CreditBalance::fromRow(balance).credits, 99998);
    const auto ledger = runTask(scope.ledger()->fetch(userId));
    // A single entry: the hold and its release do not appear in the ledger, only the final charge
    // does.
    ASSERT_EQ(ledger.size(), 1u);
    EXPECT_EQ(ledger[0].amount, -2);
    EXPECT_EQ(ledger[0].creditsAfter, 99998);
    EXPECT_EQ(ledger[0].modelId, QStringLiteral("fast"));
    EXPECT_EQ(ledger[0].tokensIn, 12);

    // The proxy sends the operator's key only to the model's own endpoint.
    const FunctionResponse misuse = runTask(user->invokeFunction(
        "llm-proxy", Json{{"model_id", "fast"}, {"provider_url", "http://127.0.0.1:9/steal"}, {"auth_style", "bearer"},
                          {"body", Json{{"model", "x"}}}, {"request_id", "r1"}}));
    EXPECT_EQ(misuse.status, 400);
}

// The agent's file tools keep the project's instruction file in step with the backend row
// that the user's other devices pull; a file beside it that is no instruction file stays here.
TEST_F(SignedInScopeBackendTest, AnInstructionFileTheAgentWritesOrEditsReachesTheBackendRow) {
    auto user = newUser();
    SignedInScopeConfig config = configFor(user.get());
    config.startSync = true;
    SignedInScope scope(config);
    scope.start();
    const QString conversation = QStringLiteral("conv-instructions");
    const QString projectId = scope.projectIdOf(conversation);
    // The folder is asked for with the id the scope gives this conversation. The row ids are built
    // from that same id as project, colon, relative path, so files and rows belong together.
    const QString projectDir = *FileToolsSandbox::projectDirPathSync(*user->currentUserId(), projectId);
    const std::shared_ptr<ToolRegistry> tools = scope.toolRegistry(conversation);
    const auto row = [&](const QString &path) {
        return runTask(user->from("project_files").select("content,deleted_at").eq("id", toStd(projectId + ":" + path)).execute());
    };

    // The order matters: the Edit changes the text written in the first step, from `Use tabs.` to
    // `Use spaces.`. For `notes.md` an empty array is expected, meaning that no row was ever made.
    const struct {
        const char *tool;
        Json input;
        QString path;
        Json expected;
    } steps[] = {
        {"Write", Json{{"file_path", toStd(projectDir + "/INSTRUCTIONS.md")}, {"content", "Use tabs."}}, "INSTRUCTIONS.md",
         Json::array({Json{{"content", "Use tabs."}, {"deleted_at", nullptr}}})},
        {"Edit", Json{{"file_path", toStd(projectDir + "/INSTRUCTIONS.md")}, {"old_string", "tabs"}, {"new_string", "spaces"}},
         "INSTRUCTIONS.md", Json::array({Json{{"content", "Use spaces."}, {"deleted_at", nullptr}}})},
        {"Write", Json{{"file_path", toStd(projectDir + "/rules/style.md")}, {"content", "Short lines."}}, "rules/style.md",
         Json::array({Json{{"content", "Short lines."}, {"deleted_at", nullptr}}})},
        {"Write", Json{{"file_path", toStd(projectDir + "/notes.md")}, {"content", "mine"}}, "notes.md", Json::array()},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.input.dump());
        const ToolOutcome outcome = runTask(tools->lookup(QString::fromLatin1(step.tool))->execute(step.input));
        // The row is read once and without waiting, so the push to the backend must be finished by
        // the time the tool returns its outcome.
        EXPECT_EQ(row(step.path), step.expected) << outcome.data.dump();
    }
    runTask(scope.dispose());
}
#endif

}  // namespace

}  // namespace TL_UNITY_ID
