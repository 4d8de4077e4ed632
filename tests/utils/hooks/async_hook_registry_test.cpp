/*
 * Takes four detached hooks through the async registry without starting a process: register,
 * complete, drain, clear. Completion may refresh the environment cache or send a notification at
 * once, while other output waits in the record until its session drains it. The registry, the
 * shell services and the sink are global, so the test resets the registry first and puts all three
 * back at the end.
 */
#include <gtest/gtest.h>

#include "utils/task_notification_sink.h"
#include "utils/hooks/executors/async_hook_registry.h"
#include "utils/hooks/executors/hook_shell_services.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {
// Builds a record whose output is already complete, standing in for what a real hook would have
// printed before it ended.
PendingAsyncHookPtr record(const QString &id, const QString &session, HookEvent event, const QString &stdoutText,
                           bool rewake = false) {
    auto r = std::make_shared<PendingAsyncHook>();
    r->id = id;
    r->sessionId = session;
    r->hookEvent = event;
    r->command = "cmd";
    r->asyncRewake = rewake;
    r->stdoutText = stdoutText;
    return r;
}
}  // namespace

TEST(AsyncHookRegistry, CompletionDrainAndClear) {
    resetAsyncHookRegistryForTesting();
    int invalidations = 0;
    auto services = defaultHookShellServices();
    services.invalidateSessionEnvCache = [&] { ++invalidations; };
    setHookShellServices(services);
    std::vector<QString> notes;
    installTaskNotificationSink([&](const std::optional<QString> &, const QString &text) { notes.push_back(text); });

    registerPendingAsyncHook(record("a", "s1", HookEvent::sessionStart, "{\"systemMessage\":\"x\"}\n"));
    // The output is read line by line: "noise" and "{bad" are not JSON, the line with the async
    // key is skipped, and the last line has a number as its message. That leaves only its
    // additionalContext, "ctx".
    registerPendingAsyncHook(record("b", "s1", HookEvent::stop, "noise\n{\"async\":false,\"systemMessage\":\"skip\"}\n{bad\n"
                                                                 "{\"systemMessage\":7,\"hookSpecificOutput\":{\"additionalContext\":\"ctx\"}}\n", true));
    registerPendingAsyncHook(record("c", "s2", HookEvent::stop, "{\"systemMessage\":\"other\"}"));
    registerPendingAsyncHook(record("d", "s1", HookEvent::stop, "{\"systemMessage\":\"running\"}"));

    completePendingAsyncHook("a", -1, true);  // killed SessionStart: the environment cache is stale anyway
    EXPECT_EQ(invalidations, 1);
    // Exit code 2 on a record with asyncRewake notifies at once, without waiting for a drain.
    completePendingAsyncHook("b", 2);
    ASSERT_EQ(notes.size(), 1u);  // stdout stands in for the empty stderr
    EXPECT_TRUE(notes[0].startsWith("<system-reminder>\nStop hook blocking error from command \"cmd\": noise"));
    completePendingAsyncHook("c", 0);
    // Completing an id that was never registered has no effect.
    completePendingAsyncHook("unknown", 0);

    // Draining s1 removes its finished records a and b, even though a yields no message.
    const auto messages = drainAsyncHookResponses("s1");
    ASSERT_EQ(messages.size(), 1u);  // the killed one says nothing; a non-string message is passed over
    EXPECT_EQ(messages[0].content, "<system-reminder>\nctx\n</system-reminder>");
    const auto left = pendingAsyncHooks();
    ASSERT_EQ(left.size(), 2u);  // the other conversation's and the running one
    EXPECT_EQ(left[0]->id, "c");
    EXPECT_EQ(left[1]->id, "d");

    // Clearing by session drops c and leaves d, which belongs to s1.
    clearPendingAsyncHooks("s2");
    EXPECT_EQ(pendingAsyncHooks().size(), 1u);
    completePendingAsyncHook("b", 1);  // already collected: nothing happens
    EXPECT_EQ(notes.size(), 1u);

    // Both callbacks capture locals of this test by reference, so they are replaced before those
    // locals go away.
    setHookShellServices(defaultHookShellServices());
    resetAsyncHookRegistryForTesting();
    installTaskNotificationSink(nullptr);
}

}  // namespace TL_UNITY_ID
