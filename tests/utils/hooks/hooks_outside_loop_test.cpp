/*
 * Runs real shell commands as hooks for events that fire outside a conversation turn: session
 * start and end, configuration changes, notifications and changed files. A dispatch needs hooks
 * registered for the event and a dispatcher bound to the session; results come back directly, or
 * as messages held until the next turn drains them. Session setup ties this together by taking the
 * settings, the dispatcher and the watched files, and eviction undoes it. All of that state is
 * global, so the fixture resets it around each test.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include "support/hooks_in_folder.h"
#include "support/coro_test.h"
#include "utils/hooks/executors/async_hook_registry.h"
#include "utils/hooks/file_changed_watcher.h"
#include "utils/hooks/hook_providers.h"
#include "utils/hooks/hooks_config_snapshot.h"
#include "utils/hooks/hooks_outside_loop.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace std::chrono_literals;
using tl::test::runTask;
using tl::test::spinUntil;

namespace {

// Gives each test an empty folder in which its commands run, so the files they touch or write show
// what actually ran. Session "s" is bound to the fixture's dispatcher from the start.
struct OutsideLoopFixture : ::testing::Test {
    QTemporaryDir dir;
    HookDispatcherPtr dispatcher;

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        globalHookRegistry().resetForTesting();
        resetHooksConfigSnapshotsForTesting();
        resetOutsideLoopStateForTesting();
        resetFileChangedWatcherForTesting();
        resetAsyncHookRegistryForTesting();
        // The resolver knows no tools, which is enough here since none of the hooks carries a tool
        // condition.
        dispatcher = buildHookDispatcher([](const QString &) { return std::nullopt; }, test::commandHooksIn(dir.path()));
        bindSessionHookDispatcher("s", dispatcher);
    }
    void TearDown() override {
        globalHookRegistry().resetForTesting();
        resetHooksConfigSnapshotsForTesting();
        resetOutsideLoopStateForTesting();
        resetFileChangedWatcherForTesting();
    }
    static HooksSettings settings(const QString &json) { return hooksSettingsFromJson(Json::parse(json.toStdString())); }
    // A missing file reads as empty, so a test can poll for output that a command has not written
    // yet.
    QString readFile(const QString &name) {
        QFile f(dir.filePath(name));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
};

}  // namespace

TEST_F(OutsideLoopFixture, SessionEndHooksAreCutOffAtTheirLimit) {
    // The slow command comes first on purpose: "quick" can only appear if the second hook does not
    // wait for the first to end.
    captureHooksConfigSnapshot("s", settings(R"({"SessionEnd":[{"matcher":"clear","hooks":[
        {"type":"command","command":"sleep 10; touch late"},
        {"type":"command","command":"touch quick"}]}]})"));
    auto input = std::make_shared<SessionEndInput>();
    input->sessionId = "s";
    input->reason = "clear";
    QElapsedTimer clock;
    clock.start();
    const auto result = runTask(dispatchOutsideLoop(input, "clear", kSessionEndHookLimit));
    const auto elapsed = clock.elapsed();
    // The dispatch waits for the slow hook until the limit cuts it off, which the lower bound
    // shows. The upper bound lies far below the 10 seconds of the sleep and is widened for slow
    // builds.
    EXPECT_GE(elapsed, 1400);
    EXPECT_LT(elapsed, 3000 * tl::test::kSlowBuildFactor);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->results.size(), 2u);
    // Results keep the order of the settings, not the order in which the hooks finished.
    EXPECT_EQ(result->results[0].outcome, HookOutcome::cancelled);
    EXPECT_EQ(result->results[1].outcome, HookOutcome::success);
    EXPECT_TRUE(QFile::exists(dir.filePath("quick")));

    // Sign-out's form never fails and still respects the limit.
    clock.restart();
    runTask(runSessionEndHooks("s", "clear"));
    EXPECT_LT(clock.elapsed(), 3000);
}

TEST_F(OutsideLoopFixture, SessionStartOutputsWaitForTheNextTurn) {
    // Four hooks match "startup" and a fifth matches "resume", which is not the source given
    // below. The http hook points at a local port and must add no message of its own.
    captureHooksConfigSnapshot("s", settings(R"({"SessionStart":[{"matcher":"startup","hooks":[
        {"type":"command","command":"echo 'Remember the style guide'"},
        {"type":"command","command":"echo '{\"hookSpecificOutput\":{\"hookEventName\":\"SessionStart\",\"additionalContext\":\"ctx one\"}}'"},
        {"type":"command","command":"echo '{\"hookSpecificOutput\":{\"hookEventName\":\"SessionStart\",\"additionalContext\":\"ctx two\",\"initialUserMessage\":\"Hello\"}}'"},
        {"type":"http","url":"http://127.0.0.1:9/never"}]},
        {"matcher":"resume","hooks":[{"type":"command","command":"echo resumed"}]}]})"));
    runTask(runSessionStartHooksOutsideLoop("s", "startup"));
    const auto messages = drainSessionStartHookMessages("s");
    // The first user message comes first and is an ordinary message. Then come the plain text
    // printed by a command and the contexts, joined by a blank line, both marked as meta. "ctx
    // two" and "Hello" stem from the same hook but land in different messages.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].content, "Hello");
    EXPECT_FALSE(messages[0].isMeta);
    EXPECT_EQ(messages[1].content, "Remember the style guide");
    EXPECT_TRUE(messages[1].isMeta);
    EXPECT_EQ(messages[2].content, "ctx one\n\nctx two");
    EXPECT_TRUE(messages[2].isMeta);
    // Draining takes the messages out, so a second turn does not get them again.
    EXPECT_TRUE(drainSessionStartHookMessages("s").empty());
}

TEST_F(OutsideLoopFixture, OnlyRegisteredHooksRunOutsideTheLoop) {
    auto input = std::make_shared<ConfigChangeInput>();
    input->sessionId = "s";
    // A session-scoped hook alone does not trigger a dispatch.
    globalHookRegistry().registerSkillHooks("s", settings(R"({"ConfigChange":[{"hooks":[{"type":"command","command":"touch ran"}]}]})"));
    // An empty result means that no dispatch took place, which is different from a dispatch whose
    // hooks all failed.
    EXPECT_FALSE(runTask(dispatchOutsideLoop(input, "user_settings")));
    EXPECT_FALSE(QFile::exists(dir.filePath("ran")));

    // Without a dispatcher nothing runs either.
    captureHooksConfigSnapshot("s", settings(R"({"ConfigChange":[{"hooks":[{"type":"command","command":"touch user-ran"}]}]})"));
    // Binding a null dispatcher takes the session's dispatcher away. The hook is registered by
    // now, so the missing dispatcher alone is what stops it.
    bindSessionHookDispatcher("s", nullptr);
    EXPECT_FALSE(runTask(dispatchOutsideLoop(input, "user_settings")));
    bindSessionHookDispatcher("s", dispatcher);
    const auto result = runTask(dispatchOutsideLoop(input, "user_settings"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->results.size(), 2u);  // the user hook and, once there is a bundle, the session hook
    EXPECT_TRUE(QFile::exists(dir.filePath("user-ran")));
}

// Each session's hooks run through the dispatcher of the scope that set it up, and through none
// once that scope's dispatcher is gone or the session was evicted.
TEST_F(OutsideLoopFixture, ASessionsHooksRunThroughItsOwnScopesDispatcherOnly) {
    QTemporaryDir otherDir;
    HookDispatcherPtr other = buildHookDispatcher([](const QString &) { return std::nullopt; }, test::commandHooksIn(otherDir.path()));
    // The command prints the folder it runs in, which reveals the dispatcher that started it, as
    // each one was built for its own folder.
    const HooksSettings printFolder = settings(R"({"Notification":[{"hooks":[{"type":"command","command":"printf %s \"$PWD\""}]}]})");
    for (const QString &session : {QStringLiteral("s"), QStringLiteral("t")}) {
        SessionHooksSetup setup;
        setup.sessionId = session;
        setup.dispatcher = session == "s" ? dispatcher : other;
        setup.hooksSettings = printFolder;
        setupSessionHooks(setup);
    }
    // Gives the first hook's output, or a marker that cannot be mistaken for a folder if nothing
    // was dispatched.
    const auto folderOf = [](const QString &session) {
        auto input = std::make_shared<NotificationInput>();
        input->sessionId = session;
        const auto result = runTask(dispatchOutsideLoop(input));
        return result && !result->results.empty() ? result->results.front().output : QStringLiteral("<none ran>");
    };
    EXPECT_EQ(folderOf("s"), dir.path());
    EXPECT_EQ(folderOf("t"), otherDir.path());

    // Unbinding goes by dispatcher, not by session: "t" loses its hooks without being named, and
    // "s" is untouched.
    unbindHookDispatcher(other);  // the other scope goes
    EXPECT_EQ(folderOf("t"), "<none ran>");
    EXPECT_EQ(folderOf("s"), dir.path());
    evictSessionHooks("s");
    captureHooksConfigSnapshot("s", printFolder);  // a late snapshot finds no dispatcher either
    EXPECT_EQ(folderOf("s"), "<none ran>");
}

TEST_F(OutsideLoopFixture, TranscriptPathsAndLatestSession) {
    registerSessionTranscriptPath("a", "/t/a.jsonl");
    registerSessionTranscriptPath("b", "/t/b.jsonl");
    // The session registered last counts as the latest. Evicting "a" leaves that alone, but
    // evicting "b" itself clears it.
    EXPECT_EQ(latestSessionId(), "b");
    EXPECT_EQ(transcriptPathFor("a"), "/t/a.jsonl");
    evictSessionTranscriptPath("a");
    EXPECT_EQ(latestSessionId(), "b");
    EXPECT_FALSE(transcriptPathFor("a"));
    evictSessionTranscriptPath("b");
    EXPECT_FALSE(latestSessionId());
}

TEST_F(OutsideLoopFixture, SessionSetupWatchesFileChangedMatchersAndEvictionCleansUp) {
    // The file has to exist before the setup, because only existing files are taken into the watch
    // list.
    QFile(dir.filePath("notes.txt")).open(QIODevice::WriteOnly);
    SessionHooksSetup setup;
    setup.sessionId = "s";
    setup.dispatcher = dispatcher;
    setup.currentSessionId = [] { return std::optional<QString>("s"); };
    setup.projectRoot = dir.path();
    setup.transcriptPath = dir.filePath("s.jsonl");
    // For FileChanged the matcher is also a list of file names. "notes.txt| missing.txt |" is
    // split at the bars, blanks are trimmed and the empty last part is dropped, and the names are
    // resolved against the project root.
    setup.hooksSettings = settings(R"({
        "FileChanged":[{"matcher":"notes.txt| missing.txt |","hooks":[
            {"type":"command","command":"jq -r '.file_path + \" \" + .event + \" \" + .transcript_path' >> changes.log"}]}],
        "SessionStart":[{"hooks":[{"type":"command","command":"jq -r .transcript_path > start.log"}]}],
        "SessionEnd":[{"hooks":[{"type":"command","command":"jq -r .reason > end.log"}]}]})");
    setupSessionHooks(setup);
    EXPECT_EQ(hookWatchRoots(), QStringList{dir.filePath("notes.txt")});  // the missing file is not watched
    // The setup returns before its start hooks are done, so the test keeps the event loop turning
    // until the output shows up.
    ASSERT_TRUE(spinUntil([&] { return !readFile("start.log").isEmpty(); }));
    EXPECT_EQ(readFile("start.log").trimmed(), dir.filePath("s.jsonl"));
    // Nothing in this test registers an internal hook; the one counted here comes from the setup.
    EXPECT_EQ(globalHookRegistry().internalHooks(HookEvent::postSampling).size(), 1u);

    {
        // The file object closes at the end of this block, so the text is written out before the
        // wait for the change begins.
        QFile f(dir.filePath("notes.txt"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Append));
        f.write("more\n");
    }
    ASSERT_TRUE(spinUntil([&] { return !readFile("changes.log").isEmpty(); }));
    // jq's string + null keeps the string: the input carries no transcript path.
    EXPECT_EQ(readFile("changes.log").trimmed().toStdString(), (dir.filePath("notes.txt") + " change").toStdString());

    // Eviction still runs the SessionEnd hook, with reason "clear", although it also drops the
    // hooks, the snapshot and the transcript path. The command ends later, hence the wait for its
    // file.
    evictSessionHooks("s");
    ASSERT_TRUE(spinUntil([&] { return !readFile("end.log").isEmpty(); }));
    EXPECT_EQ(readFile("end.log").trimmed(), "clear");
    EXPECT_TRUE(globalHookRegistry().bundleFor(HookEvent::sessionEnd, "s").user.empty());
    EXPECT_FALSE(hooksConfigSnapshotFor("s"));
    EXPECT_FALSE(transcriptPathFor("s"));
}

TEST_F(OutsideLoopFixture, SetupWithoutSettingsWaitsForThem) {
    SessionHooksSetup setup;
    // No settings are given, so the setup marks the session as pending instead of capturing an
    // empty snapshot. Once settings arrive, the session gets its hooks without another setup.
    setup.sessionId = "late";
    setupSessionHooks(setup);
    EXPECT_TRUE(isHooksSnapshotPending("late"));
    onHooksSettingsAvailable(settings(R"({"Stop":[{"hooks":[{"type":"command","command":"true"}]}]})"));
    EXPECT_EQ(globalHookRegistry().bundleFor(HookEvent::stop, "late").user.size(), 1u);
}

TEST_F(OutsideLoopFixture, ATurnWaitsForTheSessionStartHooksOfItsSession) {
    SessionHooksSetup setup;
    setup.sessionId = "s";
    setup.dispatcher = dispatcher;
    // The half second of sleep keeps the hook running long enough for the first drain to find
    // nothing.
    setup.hooksSettings = settings(R"({"SessionStart":[{"hooks":[{"type":"command",
        "command":"sleep 0.5; echo '{\"hookSpecificOutput\":{\"hookEventName\":\"SessionStart\",\"additionalContext\":\"ctx\"}}'"}]}]})");
    setupSessionHooks(setup);
    EXPECT_TRUE(drainSessionStartHookMessages("s").empty()) << "nothing yet while the hook runs";
    // Waiting here is what a turn has to do before it drains; otherwise the context would miss
    // that turn.
    runTask(sessionStartHooksFinished("s"));
    const auto messages = drainSessionStartHookMessages("s");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].content, "ctx");

    // Nothing to wait for afterwards, nor for a set-up that failed before starting its hooks.
    QElapsedTimer clock;
    clock.start();
    runTask(sessionStartHooksFinished("s"));
    // Announces start hooks for "t" and settles them without ever running any. If settling did not
    // release the wait, the next task would hang.
    expectSessionStartHooks("t");
    settleSessionStartHooks("t");
    runTask(sessionStartHooksFinished("t"));
    // Far below the hook's half second, so neither wait can have run or awaited a hook again.
    EXPECT_LT(clock.elapsed(), 100);
}

}  // namespace TL_UNITY_ID
