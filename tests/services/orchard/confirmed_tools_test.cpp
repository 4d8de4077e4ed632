// The orchard's destructive and one-way tools refuse a call the user did not confirm on their
// card, so the card must show however the call was allowed: bypass mode, a skill's or a
// command's grant of the tool.
#include <gtest/gtest.h>

#include "feature_flags.h"
#include "services/orchard/bundle_tools.h"
#include "services/orchard/recipe_selection_tools.h"
#include "services/orchard/recipe_tools.h"
#include "services/orchard/tree_tools.h"
#include "support/coro_test.h"
#include "tool_registry.h"
#include "utils/permissions/permission_engine.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;

namespace {

// Registers the seven tools in a fresh registry for each test. They are built with null services,
// which is enough because the test only asks for a permission decision and never runs a tool.
class ConfirmedOrchardToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Turns bypass mode on as a feature, so the bypass context below is tested with that mode
        // available. The overrides outlive the fixture, so TearDown replaces them with an empty
        // object.
        setFeatureFlagOverrides(Json{{"bypass_permissions_mode", true}});
        registry->registerTool(std::make_shared<DeleteTreeTool>(nullptr, nullptr));
        registry->registerTool(std::make_shared<DeleteAllTreesTool>(nullptr, nullptr));
        registry->registerTool(std::make_shared<DeleteMyBundleTool>(nullptr));
        registry->registerTool(std::make_shared<PublishMyBundleTool>(nullptr));
        registry->registerTool(std::make_shared<UnselectRecipeTool>(nullptr, nullptr));
        registry->registerTool(std::make_shared<DeleteMyRecipeTool>(nullptr));
        registry->registerTool(std::make_shared<PublishMyRecipeTool>(nullptr));
    }
    void TearDown() override { setFeatureFlagOverrides(Json::object()); }

    std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
};

TEST_F(ConfirmedOrchardToolsTest, TheCardShowsWhateverAllowedTheCall) {
    const struct {
        const char *tool;
        Json args;
    } calls[] = {
        {"orchard_delete_tree", {{"tree_id", "t1"}}},
        {"orchard_delete_all_trees", {{"acknowledgement", "DELETE ALL"}}},
        {"orchard_delete_my_bundle", {{"bundle_id", "b1"}}},
        {"orchard_publish_my_bundle", {{"bundle_id", "b1"}}},
        {"orchard_unselect_recipe", {{"selection_id", "s1"}}},
        {"orchard_delete_my_recipe", {{"recipe_id", "r1"}}},
        {"orchard_publish_my_recipe", {{"recipe_id", "r1"}}},
    };
    // The first of two ways to allow a call without asking: the mode alone, with no tool named.
    TlPermissionContext bypass;
    bypass.mode = PermissionMode::bypassPermissions;
    TlPermissionContext granted;  // a skill's or a command's allowed tools
    // The second way: the default mode, with each tool of the table granted by name.
    for (const auto &c : calls) granted.alwaysAllowTools << QString::fromLatin1(c.tool);
    for (const auto &c : calls) {
        SCOPED_TRACE(c.tool);
        // Fails early on a name that is not registered, so the decision below is known to concern
        // a real tool.
        ASSERT_TRUE(registry->lookup(QString::fromLatin1(c.tool)));
        // Seven calls in two contexts make fourteen decisions, and each must come out as a
        // question to the user. On failure the engine's reason is printed.
        for (const TlPermissionContext &context : {bypass, granted}) {
            const PermissionOutcome outcome =
                test::runTask(PermissionEngine(registry).decide(context, QString::fromStdString(c.args.dump()), QString::fromLatin1(c.tool)));
            EXPECT_TRUE(isAsk(outcome.decision)) << outcome.reason.toStdString();
        }
    }
}

}  // namespace

}  // namespace TL_UNITY_ID
