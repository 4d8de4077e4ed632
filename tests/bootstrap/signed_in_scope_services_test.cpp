// What the signed-in scope wires into its conversations: the CwdChanged hooks of "!" commands,
// and the tools a "/" command allows, which are not asked about again in its conversation; and
// the clean-up after sign-in of transcripts untouched for 30 days; the hooks a new conversation
// takes from every settings layer.
#include <gtest/gtest.h>

#include <QDir>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "bootstrap/ai_settings_source.h"
#include "bootstrap/model_access.h"
#include "bootstrap/signed_in_scope.h"
#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_session_controller.h"
#include "services/api/custom_model_key_store.h"
#include "services/sync/session_store/session_store.h"
#include "services/settings_sync/settings_fakes.h"
#include "support/scripted_custom_model.h"
#include "support/scripted_model_server.h"
#include "support/coro_test.h"
#include "utils/file_tools_sandbox.h"
#include "utils/fs_paths.h"
#include "utils/atomic_file.h"
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_registry.h"
#include "utils/hooks/hooks_config_snapshot.h"
#include "utils/hooks/hooks_outside_loop.h"
#include "utils/shell/shell_cwd_store.h"
#include "utils/shell/shell_mode_runner.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

namespace {

// Runs a SignedInScope without a backend client and checks what it hands to its conversations and
// how it treats old files on disk. The fixture points the sandbox at a temporary app-data folder
// and resets the process-wide hook registry, config snapshots and outside-loop state before and
// after a test, so that hooks captured by one do not show up in the next. A test takes the base
// from `config()`, changes the fields it is about, and builds its scope as a local, because the
// config points into the fixture. `runTask` drives a coroutine to its end, while background work
// is awaited with `spinUntil`.
class SignedInScopeServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here ends SetUp and makes GoogleTest skip the test body, so no test runs
        // without a usable app-data folder.
        ASSERT_TRUE(appData.isValid());
        FileToolsSandbox::setAppDataRootForTesting(appData.path());
        globalHookRegistry().resetForTesting();
        resetHooksConfigSnapshotsForTesting();
        resetOutsideLoopStateForTesting();
    }
    void TearDown() override {
        globalHookRegistry().resetForTesting();
        resetHooksConfigSnapshotsForTesting();
        resetOutsideLoopStateForTesting();
        // The override goes while `appData` still exists; the folder itself is removed later, when
        // the fixture's members are destroyed.
        FileToolsSandbox::setAppDataRootForTesting(QString());
    }

    SignedInScopeConfig config() {
        SignedInScopeConfig c;
        c.userId = QStringLiteral("user-local");
        c.settings = &settings;
        c.catalogue = std::make_shared<FixedCatalogSource>(std::vector<AiModel>{});
        // The lambda ignores the project id, so every project of the scope works in the one
        // temporary folder. It captures `this`, hence a scope built from this config must not
        // outlive the fixture.
        c.projectRootFor = [this](const QString &) { return project.path(); };
        return c;
    }

    QTemporaryDir appData;
    QTemporaryDir project;
    InMemoryAiSettings settings;
};

TEST_F(SignedInScopeServicesTest, ACdInABangCommandFiresTheCwdChangedHooksWithBothDirectories) {
    ASSERT_TRUE(QDir(project.path()).mkdir(QStringLiteral("sub")));
    const QString seen = QDir(appData.path()).filePath(QStringLiteral("cwd-hook.json"));
    // The hook is a `cat` with its output redirected, so the file ends up holding the JSON that
    // the hook received on its standard input. The snapshot is filed under the same conversation
    // id that the shell context is requested for below; that id is what ties the hook to the
    // runner.
    captureHooksConfigSnapshot(QStringLiteral("conv-cwd"),
                               hooksSettingsFromJson(Json{{"CwdChanged",
                                                           Json::array({Json{{"hooks", Json::array({Json{
                                                                                 {"type", "command"},
                                                                                 {"command", ("cat > '" + seen + "'").toStdString()}}})}}})}}));
    SignedInScope scope(config());
    DurevudChatProviders *chats = scope.chats();
    ASSERT_TRUE(chats);
    ShellModeContext context = chats->services().shellModeContext(QStringLiteral("conv-cwd"));
    // A store of its own, so the working directory carried from the first command to the second
    // belongs to this runner alone.
    context.cwdStore = std::make_shared<ShellCwdStore>();
    ShellModeRunner runner(ShellModeShell::Bash, context);

    // A command that stays where it is fires nothing.
    runTask(runner.runShellMode(QStringLiteral("true")));
    test::spin(300);  // a pause: a hook, were one wrongly fired, would write in it
    EXPECT_FALSE(QFile::exists(seen));

    runTask(runner.runShellMode(QStringLiteral("cd sub")));
    // Waits for content and not for mere existence: the shell creates the redirected file empty
    // before `cat` writes to it, and a read in that gap would find nothing to parse.
    ASSERT_TRUE(test::spinUntil([&] { return QFileInfo(seen).size() > 0; }, 10000));
    QFile file(seen);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const Json input = Json::parse(file.readAll().toStdString(), nullptr, false);
    EXPECT_EQ(input.value("hook_event_name", std::string()), "CwdChanged");
    EXPECT_EQ(input.value("session_id", std::string()), "conv-cwd");
    // Both sides are made canonical because a temporary folder can be reached through a symbolic
    // link, in which case the shell may report the same directory under another spelling.
    EXPECT_EQ(QDir(QString::fromStdString(input.value("old_cwd", std::string()))).canonicalPath(),
              QDir(project.path()).canonicalPath());
    EXPECT_EQ(QDir(QString::fromStdString(input.value("new_cwd", std::string()))).canonicalPath(),
              QDir(project.filePath(QStringLiteral("sub"))).canonicalPath());
}

// Without the user's sync nothing is known to be on the backend: an old transcript stays, with
// its tombstone and costs, and only the stale leftovers of transcripts already gone are removed.
TEST_F(SignedInScopeServicesTest, TheCleanUpAfterSignInKeepsOldTranscriptsTheBackendDoesNotHold) {
    const QString sessions = FileToolsSandbox::projectSessionsPath(QStringLiteral("user-local"), QStringLiteral("p1"));
    ASSERT_TRUE(QDir().mkpath(sessions));
    // One day on either side of the 30-day limit, so the time the test itself takes cannot move a
    // file across it.
    const QDateTime old = QDateTime::currentDateTimeUtc().addDays(-31);
    const QDateTime recent = QDateTime::currentDateTimeUtc().addDays(-29);
    // `old.stats.json` and `gone.stats.json` have the same age but different fates: the first
    // still has its `old.jsonl` beside it, the second has no `gone.jsonl` and so counts as a
    // leftover.
    const struct {
        const char *name;
        QDateTime modified;
        bool kept;
    } files[] = {
        {"old.jsonl", old, true},        {"old.jsonl.deleted", old, true}, {"old.stats.json", old, true},
        {"recent.jsonl", recent, true},  {"recent.stats.json", recent, true}, {"gone.stats.json", old, false},
        {"gone.jsonl.deleted", old, false},
    };
    for (const auto &f : files) {
        QFile file(sessions + QLatin1Char('/') + QLatin1String(f.name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("{}\n");
        // The data has to be on disk before the time is set. A buffered write that landed
        // afterwards would move the modification time to now, and the 31-day-old file would look
        // fresh.
        ASSERT_TRUE(file.flush());
        ASSERT_TRUE(file.setFileTime(f.modified, QFileDevice::FileModificationTime));
    }
    bool laterCleanUp = false;
    SignedInScopeConfig c = config();
    c.cleanupDelayMs = 0;
    // Serves as the signal that the clean-up has run: the files are checked as soon as the flag is
    // set, so the scope must call this after its own pass over the transcripts.
    c.delayedCleanup = [&laterCleanUp]() -> QCoro::Task<void> {
        laterCleanUp = true;
        co_return;
    };
    SignedInScope scope(c);
    scope.start();
    ASSERT_TRUE(test::spinUntil([&] { return laterCleanUp; }, 10000));
    for (const auto &f : files)
        EXPECT_EQ(QFile::exists(sessions + QLatin1Char('/') + QLatin1String(f.name)), f.kept) << f.name;
    runTask(scope.dispose());
}

// The model answers each prompt by writing a file into the project, then says it is done.
void scriptWrite(test::ScriptedModelServer &server, const QString &callId, const QString &path) {
    // Queues two replies for one prompt: the tool call, then the text that answers the tool's
    // result. A write held back for permission leaves the second reply unread in the queue, which
    // is why the prompt that gets asked about comes last in the test below.
    test::ScriptedTurn write;
    write.toolCalls = {test::ScriptedToolCall{QStringLiteral("w-") + callId, QStringLiteral("Write"),
                                              {QString::fromStdString(Json{{"file_path", toStd(path)}, {"content", "x"}}.dump())}}};
    server.enqueue(write);
    test::ScriptedTurn done;
    done.textChunks = {QStringLiteral("written")};
    server.enqueue(done);
}

TEST_F(SignedInScopeServicesTest, ANewConversationTakesTheHooksOfEveryLayerAndTheirSwitches) {
    QTemporaryDir managedDir;
    qputenv("TL_MANAGED_SETTINGS_PATH", managedDir.path().toUtf8());
    // The command is only a label for its layer. No Stop event is fired here, so it is never run;
    // read back from the snapshot, the labels show which layers contributed and in what order.
    const auto stopHook = [](const char *command) {
        return Json{{"Stop", Json::array({Json{{"hooks", Json::array({Json{{"type", "command"}, {"command", command}}})}}})}};
    };
    // All four layers define a hook in every case and only the switches differ. The user's switch
    // also drops the project and local hooks but not the managed one, whereas `disable_all_hooks`
    // in the managed file drops even the managed hook, leaving an empty list.
    const struct {
        const char *name;
        bool userOff;
        Json managedExtra;
        QStringList expected;
    } cases[] = {
        {"user, project, local, managed", false, Json::object(), {"user", "project", "local", "managed"}},
        {"the user's switch leaves the managed hooks", true, Json::object(), {"managed"}},
        {"the machine's switch silences all", false, Json{{"disable_all_hooks", true}}, {}},
        {"the machine allows its own only", false, Json{{"allow_managed_hooks_only", true}}, {"managed"}},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Json managed = c.managedExtra;
        managed["hooks"] = stopHook("managed");
        // Each case overwrites the same managed file, so it must be written before the
        // conversation is set up and its hooks are read.
        ASSERT_TRUE(writeFileAtomic(FsPaths::join(managedDir.path(), QStringLiteral("managed-settings.json")), jsonBytes(managed)));
        auto store = std::make_shared<test::MemorySettingsStore>();
        // These two layers are filed under the project and user that the conversation below
        // resolves to; under other ids the first case would miss `project` and `local`.
        store->put(SettingSource::projectSettings, "default-sandbox", "user-local", Json{{"hooks", stopHook("project")}});
        store->put(SettingSource::localSettings, "default-sandbox", "user-local", Json{{"hooks", stopHook("local")}});
        auto user = std::make_shared<UserSettings>();
        user->setHooks(hooksSettingsFromJson(stopHook("user")));
        user->disableAllHooks = c.userOff;
        SignedInScopeConfig withLayers = config();
        withLayers.settingsReader = [user] { return UserSettingsPtr(user); };
        withLayers.settingsStore = store;
        SignedInScope scope(withLayers);
        // A new id for each case, because snapshots are kept per conversation outside the scope
        // and a reused id could show the hooks of the case before.
        const QString id = QStringLiteral("conv-hooks-%1").arg(++n);
        runTask(scope.setupConversation(id, QStringLiteral("startup")));
        QStringList commands;
        for (const auto &[event, groups] : hooksConfigSnapshotFor(id).value_or(HooksSettings()))
            for (const auto &group : groups)
                for (const auto &hook : group.hooks) commands << fromStd(hook->toJson()["command"].get<std::string>());
        EXPECT_EQ(commands, c.expected);
    }
    qunsetenv("TL_MANAGED_SETTINGS_PATH");
}

TEST_F(SignedInScopeServicesTest, AToolACommandAllowsRunsUnaskedForTheRestOfItsConversationOnly) {
    CustomModelKeyStore::setSecureStorageEnabledForTesting(false);
    test::ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    const QString commands = FileToolsSandbox::userCommandsPath(QStringLiteral("user-local"));
    ASSERT_TRUE(QDir().mkpath(commands));
    QFile command(commands + QStringLiteral("/stamp.md"));
    ASSERT_TRUE(command.open(QIODevice::WriteOnly));
    // `write` is in lower case here while the tool is called `Write`, so the grant has to match
    // without regard to case.
    command.write("---\ndescription: Stamps the project\nallowed-tools: write, Bash(git status:*)\n---\nWrite the stamp file.\n");
    command.close();

    auto store = std::make_shared<SessionStore>(nullptr, QStringLiteral("user-local"));
    SignedInScopeConfig c = config();
    c.catalogue = std::make_shared<FixedCatalogSource>(std::vector<AiModel>{test::scriptedCustomModel(server.baseUrl())});
    c.sessionStore = store;
    SignedInScope scope(c);
    const QString stamped = runTask(store->createSession(std::nullopt));
    const QString other = runTask(store->createSession(std::nullopt));
    DurevudChatSessionController *controller = scope.chats()->controller(stamped);
    ASSERT_TRUE(test::spinUntil([&] { return !controller->loading(); }));

    // Writes ask in the default mode; the command's `allowed-tools` lets its turn write unasked,
    // and a later prompt of the same conversation too.
    const struct {
        QString conversation;
        QString prompt;
        QString file;
        bool asked;
    } steps[] = {
        {stamped, QStringLiteral("/stamp"), QStringLiteral("stamp.txt"), false},
        {stamped, QStringLiteral("write another"), QStringLiteral("again.txt"), false},
        {other, QStringLiteral("write here too"), QStringLiteral("other.txt"), true},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.prompt.toStdString());
        const QString path = project.filePath(step.file);
        scriptWrite(server, step.file, path);
        DurevudChatSessionController *chat = scope.chats()->controller(step.conversation);
        runTask(chat->send(step.prompt), std::chrono::seconds(30));
        // Two ways to stop waiting: the turn has ended, or it is held by a permission question. A
        // held turn stays busy, so waiting for the end alone would time out in the third step.
        ASSERT_TRUE(test::spinUntil([&] { return !chat->state().isBusy || chat->state().pendingPermission; }, 20000));
        EXPECT_EQ(bool(chat->state().pendingPermission), step.asked);
        // A write still waiting for its answer must not have touched the disk, so the file exists
        // exactly when nothing was asked.
        EXPECT_EQ(QFile::exists(path), !step.asked);
    }
    EXPECT_FALSE(controller->state().error);
    runTask(scope.dispose());
}

}  // namespace

}  // namespace TL_UNITY_ID
