/*
 * Sends one tool call through the real dispatcher to shell hooks in a temporary folder, then
 * checks the merged decision and how often a repeated hook ran. It needs bash and jq on the
 * machine. The hooks go through the global registry, which outlives the test and is therefore
 * reset before and after.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "support/hooks_in_folder.h"
#include "support/coro_test.h"
#include "utils/hooks/hook_providers.h"
#include "utils/hooks/hooks_outside_loop.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;

// The dispatcher with the real executors and real bash/jq hooks, as the turn loop will use it.
TEST(HookDispatchWithRealHooks, AllowAndDenyGiveDenyAndDuplicatesRunOnce) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    globalHookRegistry().resetForTesting();
    auto dispatcher = buildHookDispatcher([](const QString &) { return std::nullopt; }, test::commandHooksIn(dir.path()));

    // Builds the new command from the input on stdin, so "make deploy" becomes "make deploy
    // --dry-run".
    const char *allow = R"(jq -c '{hookSpecificOutput:{hookEventName:.hook_event_name,permissionDecision:"allow",updatedInput:{command:(.tool_input.command + " --dry-run")}}}')";
    const char *deny = R"(jq -c '{hookSpecificOutput:{hookEventName:"PreToolUse",permissionDecision:"deny",permissionDecisionReason:("no " + .tool_name)}}')";
    // Reads its input to the end, then adds one line for each run.
    const char *counted = "cat > /dev/null; echo run >> count.log";
    // The counted hook is listed twice with different timeouts, which do not make it a different
    // hook.
    HooksSettings settings = hooksSettingsFromJson(Json{
        {"PreToolUse", Json::array({Json{{"matcher", "Bash"}, {"hooks", Json::array({
            Json{{"type", "command"}, {"command", allow}},
            Json{{"type", "command"}, {"command", counted}},
            Json{{"type", "command"}, {"command", deny}},
            Json{{"type", "command"}, {"command", counted}, {"timeout", 5}}})}}})}});
    globalHookRegistry().updateUserHooks("s", settings);
    // The same hook again from a skill: still one run.
    globalHookRegistry().registerSkillHooks("s", settings);

    auto input = std::make_shared<PreToolUseInput>();
    input->sessionId = "s";
    input->toolName = "Bash";
    input->toolInput = Json{{"command", "make deploy"}};
    const auto bundle = globalHookRegistry().bundleFor(HookEvent::preToolUse, "s");
    const auto result = runTask(dispatcher->dispatch(input, bundle.internal, "Bash", bundle.plugin, bundle.user));

    EXPECT_EQ(result.permissionBehavior, HookPermissionBehavior::deny);
    EXPECT_EQ(result.permissionDecisionReason, "no Bash");
    // The denial wins the decision, yet the input rewritten by the allowing hook is still
    // reported.
    EXPECT_EQ(result.updatedInput, Json::parse(R"({"command":"make deploy --dry-run"})"));
    EXPECT_EQ(result.blockingErrors, QStringList{"no Bash"});
    EXPECT_TRUE(result.hasBlock());
    // Four user hooks and the same four from the skill shrink to three distinct ones.
    EXPECT_EQ(result.results.size(), 3u);
    QFile count(dir.filePath("count.log"));
    ASSERT_TRUE(count.open(QIODevice::ReadOnly));
    EXPECT_EQ(count.readAll(), "run\n");

    globalHookRegistry().resetForTesting();
}

}  // namespace TL_UNITY_ID
