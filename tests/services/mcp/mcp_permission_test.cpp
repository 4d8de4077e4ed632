// MCP tools go through the permission modes like every other tool: bypassPermissions (when
// the build offers it) lets their calls run without a question.
#include <gtest/gtest.h>

#include "feature_flags.h"
#include "services/mcp/mcp_remote_tool.h"
#include "support/coro_test.h"
#include "tool_registry.h"
#include "utils/permissions/permission_engine.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Puts one remote tool before the permission engine twice, first in the default mode and then in
// bypassPermissions, and expects the question to turn into an allow. Both decisions use the same
// registry, arguments and tool name, so only the mode and the feature flag differ. The flag
// override is not tied to an object, so the last step has to reset it for later tests.
TEST(McpPermissionTest, BypassModeAllowsRemoteToolsWithoutAsking) {
    auto registry = std::make_shared<ToolRegistry>();
    McpRemoteToolOptions options;
    options.serverName = QStringLiteral("docs");
    options.toolName = QStringLiteral("write_page");
    options.descriptor.name = options.toolName;
    options.descriptor.annotations = Json{{"destructiveHint", true}};
    registry->registerTool(std::make_shared<McpRemoteTool>(options));
    const auto decide = [&](PermissionMode mode) {
        TlPermissionContext context;
        context.mode = mode;
        // The engine is a temporary that lives only until this statement ends, so runTask has to
        // finish the task here.
        return test::runTask(PermissionEngine(registry).decide(context, QStringLiteral("{\"title\":\"x\"}"),
                                                               QStringLiteral("mcp__docs__write_page")));
    };
    EXPECT_TRUE(isAsk(decide(PermissionMode::defaultMode).decision));
    setFeatureFlagOverrides(Json{{"bypass_permissions_mode", true}});
    const PermissionOutcome bypass = decide(PermissionMode::bypassPermissions);
    EXPECT_TRUE(isAllow(bypass.decision));
    EXPECT_EQ(bypass.reason, QStringLiteral("bypassPermissions mode"));
    resetFeatureFlagsForTesting();
}

}  // namespace

}  // namespace TL_UNITY_ID
