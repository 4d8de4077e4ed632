/*
 * Checks two decisions: whether a query string fits a hook's matcher pattern, and whether a hook's
 * condition holds for a given hook input. Both are driven by tables whose rows run under
 * SCOPED_TRACE, so a failure names its row. Conditions are judged from an input built per row and
 * a resolver that says which tools exist. The log sink is the one piece of global state here,
 * swapped for a capture and set back within a single test.
 */
#include <gtest/gtest.h>

#include "support/test_helpers.h"
#include "utils/hooks/hook_matcher.h"
#include "utils/log.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {
}  // namespace

TEST(HookMatcher, PatternForms) {
    const struct {
        QString query;
        // An absent, an empty and a "*" pattern all accept the query. "Write|Edit" is compared as
        // a list of whole names, so "Edit" passes and "MultiEdit" does not, while ".*Edit" is a
        // regular expression and takes both. Case counts: "bash" does not match "Bash".
        std::optional<QString> pattern;
        bool matches;
    } cases[] = {
        {"Bash", std::nullopt, true},
        {"Bash", "", true},
        {"Bash", "*", true},
        {"Edit", "Write|Edit", true},
        {"Edit", "Write|  Edit", false},  // blanks make it a regular expression
        {"MultiEdit", "Write|Edit", false},
        {"NotebookEdit", "Edit", false},
        {"mcp__github__create_issue", "mcp__.*", true},
        {"MultiEdit", ".*Edit", true},
        {"BashOutput", "Bash.*", true},
        {"BashOutput", "^Bash$", false},
        {"Bash", "bash", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE((c.query + " ~ " + c.pattern.value_or("<none>")).toStdString());
        EXPECT_EQ(matchesHookPattern(c.query, c.pattern), c.matches);
    }
}

TEST(HookMatcher, InvalidRegexNeverMatchesAndLogsEachTime) {
    // The captured lines outlive a test, so anything left from an earlier one would spoil the
    // count of 2 below.
    tl::test::capturedLog().clear();
    setLogSink(tl::test::captureLog);
    // Query and pattern are the same text here, yet the answer is false: a broken expression does
    // not fall back to plain comparison.
    EXPECT_FALSE(matchesHookPattern("[", "["));
    EXPECT_FALSE(matchesHookPattern("Bash", "["));
    // Set back before the ASSERT, which leaves the test at once on failure and would otherwise
    // keep the capture installed.
    setLogSink(nullptr);
    ASSERT_EQ(tl::test::capturedLog().size(), 2);
    EXPECT_TRUE(tl::test::capturedLog()[0].startsWith("[hooks.matcher] Invalid regex in hook matcher: [ ("));
}

TEST(HookMatcher, Conditions) {
    // Stands in for the conversation's tools. Only "Write" brings a function that picks the text
    // to compare, its file_path; "Bash" and "WebFetch" carry none, and their rows with a command
    // or a domain still have to work. A name that resolves to nothing fails the condition even
    // when the call has that same name, as the "Unknown" row shows.
    auto tools = std::optional<HookToolResolver>([](const QString &name) -> std::optional<HookToolInfo> {
        if (name == "Write")
            return HookToolInfo{name, [](const Json &in) -> std::optional<QString> {
                                    return in.contains("file_path") ? std::optional<QString>(fromStd(in["file_path"])) : std::nullopt;
                                }};
        if (name == "Bash" || name == "WebFetch") return HookToolInfo{name, nullptr};
        return std::nullopt;
    });
    // Every kind other than preToolUse becomes a PermissionDeniedInput, so a row with a third kind
    // would be tested with the wrong input type.
    auto call = [](HookEvent kind, const QString &tool, const char *input) -> std::shared_ptr<HookInput> {
        std::shared_ptr<ToolHookInput> in;
        if (kind == HookEvent::preToolUse) in = std::make_shared<PreToolUseInput>();
        else in = std::make_shared<PermissionDeniedInput>();
        in->toolName = tool;
        in->toolInput = Json::parse(input);
        return in;
    };
    const struct {
        // A tool name, optionally with a rule in parentheses. "Bash(git push:*)" holds for "npm
        // test && git push origin main" because one command of the chain fits, but not for the
        // same words inside the quotes of an echo.
        const char *condition;
        HookEvent event;
        QString tool;
        const char *input;
        bool holds;
    } cases[] = {
        {"Bash(git push:*)", HookEvent::preToolUse, "Bash", R"({"command":"npm test && git push origin main"})", true},
        {"Bash(git push:*)", HookEvent::preToolUse, "Bash", R"({"command":"git pull"})", false},
        // Read as permission rules read commands: wrappers and redirections are taken off.
        {"Bash(git push:*)", HookEvent::preToolUse, "Bash", R"({"command":"timeout 30 git push origin"})", true},
        {"Bash(git push:*)", HookEvent::preToolUse, "Bash", R"({"command":"git push origin > push.log"})", true},
        {"Bash(git push:*)", HookEvent::preToolUse, "Bash", R"({"command":"echo 'a && git push x'"})", false},
        {"Bash", HookEvent::preToolUse, "Bash", R"({"command":"anything"})", true},
        {"Bash(*)", HookEvent::preToolUse, "Bash", R"({"command":"anything"})", true},
        {"Write", HookEvent::preToolUse, "Bash", R"({"command":"ls"})", false},
        {"Write(/src/*.ts)", HookEvent::preToolUse, "Write", R"({"file_path":"/src/a.ts"})", true},
        {"Write(/src/*.ts)", HookEvent::preToolUse, "Write", R"({"file_path":"/lib/a.ts"})", false},
        {"WebFetch(domain:example.com)", HookEvent::preToolUse, "WebFetch", R"({"url":"https://example.com/x"})", true},
        {"WebFetch(domain:example.com)", HookEvent::preToolUse, "WebFetch", R"({"url":"https://evil.com/example.com"})", false},
        {"Bash", HookEvent::permissionDenied, "Bash", R"({"command":"ls"})", false},
        {"Unknown", HookEvent::preToolUse, "Unknown", R"({})", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.condition);
        // The input made by call() is a temporary that lives until the end of the full expression,
        // so the reference stays valid during the check.
        EXPECT_EQ(hookConditionHolds(c.condition, *call(c.event, c.tool, c.input), tools), c.holds);
    }
    // Without the conversation's tools, and on events without a tool call, no condition holds.
    EXPECT_FALSE(hookConditionHolds("Bash", *call(HookEvent::preToolUse, "Bash", R"({"command":"ls"})"), std::nullopt));
    StopInput stop;
    EXPECT_FALSE(hookConditionHolds("Bash", stop, tools));
}

}  // namespace TL_UNITY_ID
