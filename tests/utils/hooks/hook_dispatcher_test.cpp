/*
 * Runs the dispatcher against a scripted executor instead of real commands, so the tests can see
 * which hooks start, in what order, and how their results fold into one. The fixture connects the
 * dispatcher to that executor and to a registry of its own, and its dispatch() helper runs the
 * coroutine to the end. Each TEST_F gets a new fixture, so answers, recorded calls and session
 * hooks do not carry over. The closing tests call the aggregation and naming functions directly.
 */
#include <gtest/gtest.h>

#include "support/test_helpers.h"
#include "support/coro_test.h"
#include "utils/hooks/hook_dispatcher.h"
#include "utils/hooks/hook_registry.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;

namespace {


HookConfigPtr hook(const char *json) { return HookConfig::fromJson(Json::parse(json)); }

// Answers each hook with the result scripted for its command (or prompt/url), records the calls.
class ScriptedExecutor : public HookExecutor {
public:
    // Keyed by display text, which is the status message when there is one and otherwise the
    // command, prompt or url. A hook with a status message must be scripted under that message.
    std::map<QString, HookExecutionResult> answers;
    // An index of -1 means the dispatcher passed none.
    std::vector<std::pair<QString, int>> calls;  // (display text, index)

    QCoro::Task<HookExecutionResult> run(HookConfigPtr config, HookInputPtr, std::optional<int> index, HookPromptCallback,
                                         AbortSignalPtr) override {
        const QString text = hookDisplayText(*config);
        calls.emplace_back(text, index.value_or(-1));
        auto it = answers.find(text);
        // A hook without a scripted answer gets a default result, which counts as success.
        HookExecutionResult r = it != answers.end() ? it->second : HookExecutionResult{};
        // The name is always taken from the configuration, so scripted answers can leave theirs
        // empty.
        r.hookName = hookConfigName(*config);
        co_return r;
    }
};

struct DispatcherFixture : ::testing::Test {
    // One executor serves every configuration, so its call list shows the order across all kinds
    // of hook.
    std::shared_ptr<ScriptedExecutor> executor = std::make_shared<ScriptedExecutor>();
    HookRegistry registry;
    // Accepts every tool name, so no hook is left out because its tool is unknown.
    std::optional<HookToolResolver> tools = HookToolResolver([](const QString &name) -> std::optional<HookToolInfo> {
        return HookToolInfo{name, nullptr};
    });
    // The lambdas read the members through this when they are called, so a test can still fill the
    // registry or the answers after construction. Declared last, the dispatcher is also destroyed
    // before the members its lambdas use.
    HookDispatcher dispatcher{[this](const HookConfig &) -> HookExecutorPtr { return executor; },
                              [this](const QString &) { return tools; },
                              [this](HookEvent e, const QString &s) { return registry.sessionHooksFor(e, s); },
                              [this](const HookConfigPtr &c, const QString &s) { registry.removeSessionHook(s, c); }};

    HookInputPtr preToolUse(const QString &tool = "Bash", const char *input = R"({"command":"ls"})") {
        auto in = std::make_shared<PreToolUseInput>();
        // Must equal the session id under which the tests register session hooks, or those hooks
        // would not be found.
        in->sessionId = "s1";
        in->toolName = tool;
        in->toolInput = tl::test::jsonText(input);
        return in;
    }
    // The user hooks come first here because many tests pass nothing else. The dispatcher itself
    // takes internal hooks, query, plugin hooks and then user hooks, so the arguments are
    // reordered below.
    AggregatedHookResult dispatch(HookInputPtr input, HookConfigList user, QString query = {}, HookDispatchOptions options = {},
                                  InternalHookList internal = {}, HookConfigList plugin = {}) {
        return runTask(dispatcher.dispatch(input, internal, query, plugin, user, options));
    }
};

HookExecutionResult answer(HookPermissionBehavior behavior, std::optional<Json> updatedInput = std::nullopt,
                           HookOutcome outcome = HookOutcome::success) {
    HookExecutionResult r;
    r.permissionBehavior = behavior;
    r.updatedInput = updatedInput;
    r.outcome = outcome;
    return r;
}

}  // namespace

// With no hooks from any place, the executor is not reached and the result equals the shared empty
// value.
TEST_F(DispatcherFixture, NothingToRunGivesTheSharedEmptyResult) {
    const auto result = dispatch(preToolUse(), {});
    EXPECT_EQ(result, AggregatedHookResult::empty());
    EXPECT_TRUE(executor->calls.empty());
}

TEST_F(DispatcherFixture, AllowAndDenyAggregateToDenyWithTheAllowingInput) {
    executor->answers["allow"] = answer(HookPermissionBehavior::allow, tl::test::jsonText(R"({"command":"safe"})"));
    executor->answers["deny"] = answer(HookPermissionBehavior::deny, tl::test::jsonText(R"({"command":"other"})"));
    executor->answers["deny"].permissionDecisionReason = "no";
    const auto result = dispatch(preToolUse(), {hook(R"({"type":"command","command":"allow"})"),
                                                hook(R"({"type":"command","command":"deny"})")});
    EXPECT_EQ(result.permissionBehavior, HookPermissionBehavior::deny);
    EXPECT_EQ(result.permissionDecisionReason, "no");
    // Both hooks propose an input, "safe" from the allowing one and "other" from the denying one.
    // The allowing hook's proposal is kept even though the overall decision is deny.
    EXPECT_EQ(result.updatedInput, tl::test::jsonText(R"({"command":"safe"})"));
    EXPECT_TRUE(result.hasBlock());
}

TEST_F(DispatcherFixture, IdenticalHooksRunOnceAtTheFirstPosition) {
    // The status message "session" does not make this a different hook, but it changes the display
    // text, so the recorded calls show which copy ran.
    registry.registerSkillHooks("s1", hooksSettingsFromJson(tl::test::jsonText(R"({"PreToolUse":[{"hooks":[{"type":"command","command":"same","statusMessage":"session"}]}]})")));
    const auto result = dispatch(preToolUse(), {hook(R"({"type":"command","command":"same"})"),
                                                hook(R"({"type":"command","command":"second"})"),
                                                hook(R"({"type":"command","command":"same","timeout":3})")});
    // The session copy replaced the user hook in the user hook's place.
    ASSERT_EQ(executor->calls.size(), 2u);
    // The three copies of "same" become one run at index 0, and "second" follows at index 1.
    EXPECT_EQ(executor->calls[0], std::make_pair(QString("session"), 0));
    EXPECT_EQ(executor->calls[1], std::make_pair(QString("second"), 1));
    EXPECT_EQ(result.results.size(), 2u);
}

TEST_F(DispatcherFixture, FiltersDecideWhichHooksStartAndIndexesCountStartedOnly) {
    const HookConfigList hooks = {
        hook(R"({"type":"command","command":"write","matcher":"Write"})"),
        hook(R"({"type":"command","command":"bash","matcher":"Bash"})"),
        hook(R"j({"type":"command","command":"git","if":"Bash(git push:*)"})j"),
        hook(R"({"type":"command","command":"bad-regex","matcher":"["})"),
        hook(R"({"type":"command","command":"any"})"),
    };
    // Here "write" fails its matcher and "[" is not a valid pattern, so neither starts. The
    // condition of "git" is met by the second part of the compound command. The three started
    // hooks get indexes 0, 1 and 2, although they stand at positions 1, 2 and 4 of the list.
    dispatch(preToolUse("Bash", R"({"command":"npm test && git push origin main"})"), hooks, "Bash");
    ASSERT_EQ(executor->calls.size(), 3u);
    EXPECT_EQ(executor->calls[0], std::make_pair(QString("bash"), 0));
    EXPECT_EQ(executor->calls[1], std::make_pair(QString("git"), 1));
    EXPECT_EQ(executor->calls[2], std::make_pair(QString("any"), 2));

    // With an empty match query every matcher passes.
    executor->calls.clear();
    dispatch(preToolUse("Bash", R"({"command":"git pull"})"), hooks, "");
    EXPECT_EQ(executor->calls.size(), 4u);  // write, bash, bad-regex, any; the condition fails on git pull
}

TEST_F(DispatcherFixture, KindsSkippedByEventAndPlace) {
    auto start = std::make_shared<SessionStartInput>();
    start->sessionId = "s1";
    // An http hook is skipped at session start, while the command hook beside it still runs and
    // shows that the dispatch went ahead.
    dispatch(start, {hook(R"({"type":"http","url":"http://x/y"})"), hook(R"({"type":"command","command":"c"})")});
    ASSERT_EQ(executor->calls.size(), 1u);
    EXPECT_EQ(executor->calls[0].first, "c");

    executor->calls.clear();
    auto end = std::make_shared<SessionEndInput>();
    end->sessionId = "s1";
    HookDispatchOptions outside;
    // Outside the loop, neither prompt hooks nor agent hooks are started.
    outside.outsideLoop = true;
    dispatch(end, {hook(R"({"type":"prompt","prompt":"p"})"), hook(R"({"type":"agent","prompt":"a"})")}, {}, outside);
    EXPECT_TRUE(executor->calls.empty());
}

TEST_F(DispatcherFixture, BlockingInternalHookStopsTheDispatch) {
    InternalHookEntry blocker{HookEvent::postSampling, "guard", [](HookInputPtr) -> QCoro::Task<HookExecutionResult> {
                                  co_return HookExecutionResult::withOutcome("guard", HookOutcome::blocking);
                              }};
    InternalHookEntry thrower{HookEvent::postSampling, "boom", [](HookInputPtr) -> QCoro::Task<HookExecutionResult> {
                                  throw std::runtime_error("bad");
                                  // Never reached, but the co_return makes the lambda a coroutine.
                                  // Without it the exception would leave the plain call instead of
                                  // coming out of the task.
                                  co_return HookExecutionResult{};
                              }};
    auto sampling = std::make_shared<PostSamplingInput>();
    // The thrower stands first on purpose: its exception becomes a non-blocking error and the next
    // internal hook still runs. Then the blocker ends the dispatch, so the user command is not
    // started, and two results remain.
    const auto result = dispatch(sampling, {hook(R"({"type":"command","command":"c"})")}, {}, {}, {thrower, blocker});
    EXPECT_TRUE(executor->calls.empty());
    ASSERT_EQ(result.results.size(), 2u);
    ASSERT_EQ(result.nonBlockingErrors.size(), 1);
    // More text follows the line break, so just the beginning is compared.
    EXPECT_TRUE(result.nonBlockingErrors[0].startsWith("internal hook \"boom\" threw: bad\n"));
    // The blocking result carries no text of its own, so a message is made from the hook's name.
    EXPECT_EQ(result.blockingErrors, QStringList{"[guard] hook blocked"});
    EXPECT_EQ(result.blockingHookName, "guard");
}

TEST_F(DispatcherFixture, OnceHooksLeaveOnlyAfterSuccess) {
    registry.registerSkillHooks("s1", hooksSettingsFromJson(tl::test::jsonText(R"({"PreToolUse":[{"hooks":[
        {"type":"command","command":"ok","once":true},{"type":"command","command":"fails","once":true}]}]})")));
    // The outcome is an error that does not block. It is still not a success, so this hook stays
    // registered, while "ok" is removed through the dispatcher's callback.
    executor->answers["fails"] = HookExecutionResult::nonBlocking("", "broken");
    dispatch(preToolUse(), {});
    const auto left = registry.sessionHooksFor(HookEvent::preToolUse, "s1");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(hookDisplayText(*left[0]), "fails");
}

TEST_F(DispatcherFixture, ProgressListenerSeesStartAndEnd) {
    QStringList seen;
    HookDispatchOptions options;
    // The listener is called twice for a hook, first without an outcome and then with one. The
    // name is built from the command even when the text is a status message.
    options.progressListener = [&](HookEvent, const QString &name, const QString &text, std::optional<HookOutcome> outcome) {
        seen << name + "|" + text + "|" + (outcome ? hookOutcomeToString(*outcome) : QString("start"));
    };
    dispatch(preToolUse(), {hook(R"({"type":"command","command":"c","statusMessage":"Checking"})")}, {}, options);
    EXPECT_EQ(seen, QStringList({"command:c|Checking|start", "command:c|Checking|HookOutcome.success"}));
}

// The results are folded in list order, and each one exercises a different rule: a block without
// text, a strong decision followed by a weaker one, and lists that are joined.
TEST(HookAggregation, FoldRules) {
    HookExecutionResult blockNoText = HookExecutionResult::withOutcome("command:x", HookOutcome::blocking);
    blockNoText.blockingCommand = "x";
    HookExecutionResult ask;
    ask.permissionBehavior = HookPermissionBehavior::ask;
    ask.permissionDecisionReason = "ask-reason";
    HookExecutionResult allow;
    allow.permissionBehavior = HookPermissionBehavior::allow;
    // Allow comes after ask but ranks below it, so neither the decision nor this reason replaces
    // the earlier one.
    allow.permissionDecisionReason = "later-lower";
    allow.watchPaths = QStringList{"/a"};
    allow.stopReason = "stop";
    HookExecutionResult more;
    more.watchPaths = QStringList{"/b"};
    // Empty output is dropped instead of being collected as an empty entry.
    more.output = "";
    more.additionalContext = "ctx";
    const auto agg = aggregateHookResults({blockNoText, ask, allow, more});
    EXPECT_EQ(agg.blockingErrors, QStringList{"[command:x] hook blocked"});
    // The command is stored as an optional, kept beside the message of the hook that blocked.
    EXPECT_EQ(agg.blockingCommands, std::vector<std::optional<QString>>{QString("x")});
    EXPECT_EQ(agg.permissionBehavior, HookPermissionBehavior::ask);
    EXPECT_EQ(agg.permissionDecisionReason, "ask-reason");
    // Paths from separate results are joined in order, not replaced by the later list.
    EXPECT_EQ(agg.watchPaths, QStringList({"/a", "/b"}));
    EXPECT_TRUE(agg.outputs.isEmpty());
    EXPECT_EQ(agg.additionalContexts, QStringList{"ctx"});
    EXPECT_EQ(agg.stopReason, "stop");
}

TEST(HookNames, LabelsAndDisplayTexts) {
    // The line break becomes a space, then a long command is cut to 22 characters plus three dots,
    // 25 in all.
    EXPECT_EQ(hookConfigName(*hook(R"({"type":"command","command":"echo one\necho two three four five"})")),
              "command:echo one echo two thre...");
    // Trimming happens before the length is checked: 27 characters with the outer spaces, 24
    // without, so nothing is cut.
    EXPECT_EQ(hookConfigName(*hook(R"({"type":"command","command":"  exactly-25-characters-xx "})")),
              "command:exactly-25-characters-xx");
    EXPECT_EQ(hookConfigName(*hook(R"({"type":"http","url":"http://h:8/p?q"})")), "http:http://h:8/p?q");
    // An empty status message counts as none, so the prompt itself is shown.
    EXPECT_EQ(hookDisplayText(*hook(R"({"type":"prompt","prompt":"p","statusMessage":""})")), "p");
}

}  // namespace TL_UNITY_ID
