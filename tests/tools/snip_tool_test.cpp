// The snip tool maps the short ids the model saw back to message uuids; it removes nothing itself.
#include "tools/snip_tool.h"

#include <gtest/gtest.h>

#include "support/coro_test.h"
#include "tool_registry.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

// The lookup knows two short ids, and the call asks for one of them twice plus one it lacks, so a
// single outcome shows resolving, folding of repeats and reporting of misses.
TEST(SnipTool, ResolvesEachIdOnceAndReportsTheRest) {
    SnipTool tool;
    tool.bindLookup([] { return QHash<QString, QString>{{"aaaa1111", "uuid-a"}, {"bbbb2222", "uuid-b"}}; });
    tool.bindCurrentTurnUuids();
    // aaaa1111 resolves on its first mention and its repeat leaves no second entry in either list,
    // while zzzz9999 is skipped with a reason. An unknown id therefore doesn't fail the call.
    const ToolOutcome outcome = test::runTask(tool.execute(
        Json{{"message_ids", Json::array({"aaaa1111", "aaaa1111", "zzzz9999"})}, {"reason", "stale search"}}));
    EXPECT_EQ(outcome.data, Json::parse(R"({"ok":true,"removed":["aaaa1111"],
                                            "skipped":[{"id":"zzzz9999","reason":"unknown short id"}]})"));
    // The data shown to the model carries short ids, while the uuids travel in a separate field of
    // the outcome.
    EXPECT_EQ(outcome.snipRemovedUuids, (QStringList{"uuid-a"}));
    EXPECT_EQ(outcome.snipReason, QStringLiteral("stale search"));

    // Only unknown ids: nothing removed, so the loop draws no boundary.
    const ToolOutcome none = test::runTask(tool.execute(Json{{"message_ids", Json::array({"nope"})}}));
    // The removed list is still present, as an empty array, but the uuids field is unset rather
    // than an empty list. Code that draws the boundary can test for its presence.
    EXPECT_EQ(none.data["removed"], Json::array());
    EXPECT_FALSE(none.snipRemovedUuids);
    EXPECT_FALSE(none.snipReason);

    // Before any model call the lookup is empty.
    SnipTool fresh;
    // With no lookup bound, an id is reported as unknown instead of raising an error.
    EXPECT_EQ(test::runTask(fresh.execute(Json{{"message_ids", Json::array({"aaaa1111"})}}))
                  .data["skipped"][0]["reason"],
              "unknown short id");
}

TEST(SnipTool, ValidationDescriptionAndRegistryTraits) {
    SnipTool tool;
    // A null message marks input that must pass. The other rows cover a missing list, an empty
    // one, a wrong type, and a bad entry behind a good one, which shows that checking goes past
    // the first entry.
    const struct {
        Json input;
        const char *message;
    } cases[] = {
        {Json::object(), "message_ids must be a non-empty array of short ids"},
        {Json{{"message_ids", Json::array()}}, "message_ids must be a non-empty array of short ids"},
        {Json{{"message_ids", "abc"}}, "message_ids must be a non-empty array of short ids"},
        {Json{{"message_ids", Json::array({"ok", ""})}}, "each message_ids entry must be a non-empty string"},
        {Json{{"message_ids", Json::array({"ok", 5})}}, "each message_ids entry must be a non-empty string"},
        {Json{{"message_ids", Json::array({"ok"})}}, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input.dump());
        const ToolValidation validation = test::runTask(tool.validateInput(c.input));
        EXPECT_EQ(validation.ok, c.message == nullptr);
        if (c.message) {
            EXPECT_EQ(validation.message, QString::fromUtf8(c.message));
        }
    }
    // The count comes from the length of the array and picks singular or plural; a missing array
    // counts as 0.
    EXPECT_EQ(tool.getActivityDescription(Json{{"message_ids", Json::array({"a"})}}), "Pruning 1 message from context");
    EXPECT_EQ(tool.getActivityDescription(Json{{"message_ids", Json::array({"a", "b", "c"})}}), "Pruning 3 messages from context");
    EXPECT_EQ(tool.getActivityDescription(Json::object()), "Pruning 0 messages from context");
    EXPECT_EQ(tool.userFacingName(Json::object()), "Snip");
    EXPECT_TRUE(tool.isReadOnlyCall(Json::object()));
    EXPECT_TRUE(tool.isConcurrencySafe());
    EXPECT_EQ(tool.displayKind(), ToolDisplayKind::background);
    EXPECT_EQ(tool.parametersSchema()["required"], Json::array({"message_ids"}));

    // Through the registry: the outcome's uuids reach the dispatch result.
    auto shared = std::make_shared<SnipTool>();
    shared->bindLookup([] { return QHash<QString, QString>{{"aaaa1111", "uuid-a"}}; });
    ToolRegistry registry;
    registry.registerTool(shared);
    // The registry takes the arguments as JSON text and finds the tool by name, so this also
    // covers the copying of the uuids from the tool's outcome into the dispatch result.
    const DispatchResult result = test::runTask(registry.dispatch(QStringLiteral(R"({"message_ids":["aaaa1111"]})"),
                                                                  QStringLiteral("snip_tool")));
    EXPECT_EQ(result.snipRemovedUuids, (QStringList{"uuid-a"}));
}

}  // namespace TL_UNITY_ID
