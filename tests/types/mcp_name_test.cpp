/*
 * Pins how mcpInfoFromString splits a name at double underscores: the first part must be exactly
 * "mcp" in lower case, the second must not be empty, and the rest, further double underscores
 * included, stays whole as an optional last part.
 */
#include "types/mcp_name.h"

#include <gtest/gtest.h>
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

TEST(McpName, Splitting) {
    const struct {
        const char *name;
        std::optional<McpNameInfo> info;
    } cases[] = {
        {"mcp__files__read", McpNameInfo{"files", QString("read")}},
        {"mcp__files__read__deep", McpNameInfo{"files", QString("read__deep")}},
        {"mcp__files", McpNameInfo{"files", std::nullopt}},
        {"mcp__files__*", McpNameInfo{"files", QString("*")}},
        {"mcp____read", std::nullopt},
        {"mcp", std::nullopt},
        {"Bash", std::nullopt},
        {"MCP__files__read", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mcpInfoFromString(QString::fromUtf8(c.name)), c.info);
    }
}

}  // namespace TL_UNITY_ID
