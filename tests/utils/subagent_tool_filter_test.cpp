/*
 * Checks which of the parent's tools a subagent receives, given a deny list, an optional allow
 * list and whether it runs in the background. The result keeps the parent's order.
 */
#include "utils/subagent_tool_filter.h"

#include <gtest/gtest.h>
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

TEST(SubagentToolFilter, Rules) {
    // Agent, TaskStop, AskUserQuestion and TaskOutput are offered here but appear in no expected
    // list. The two mcp__ tools appear in all of them, whatever the lists say.
    const QStringList parent{"Agent", "Read", "Bash", "Grep", "TaskStop", "AskUserQuestion", "TaskOutput",
                             "mcp__files__read", "LSP", "orchard_log_care", "mcp__web__get"};
    const struct {
        const char *name;
        QStringList denied;
        // No value means no allow list, and "*" admits everything in the same way. LSP is missing
        // from the background case though nothing denies it there.
        std::optional<QStringList> tools;
        bool isAsync;
        QStringList expected;
    } cases[] = {
        {"allow list in the foreground", {}, QStringList{"Read"}, false, {"Read", "mcp__files__read", "mcp__web__get"}},
        {"everything in the foreground", {}, std::nullopt, false,
         {"Read", "Bash", "Grep", "mcp__files__read", "LSP", "orchard_log_care", "mcp__web__get"}},
        {"star and deny in the background", {"Bash"}, QStringList{"*"}, true,
         {"Read", "Grep", "mcp__files__read", "orchard_log_care", "mcp__web__get"}},
        {"Agent never given", {}, QStringList{"Agent", "Read"}, false, {"Read", "mcp__files__read", "mcp__web__get"}},
        {"deny list cannot hide MCP tools", {"mcp__web__get", "Grep"}, std::nullopt, false,
         {"Read", "Bash", "mcp__files__read", "LSP", "orchard_log_care", "mcp__web__get"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(filterToolNamesForSubagent(c.denied, c.tools, parent, c.isAsync, true), c.expected);
        // The last flag must make no difference for these inputs.
        EXPECT_EQ(filterToolNamesForSubagent(c.denied, c.tools, parent, c.isAsync, false), c.expected);
    }
}

}  // namespace TL_UNITY_ID
