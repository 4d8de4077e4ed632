// "/insights" typed in a conversation reaches the report of that conversation, its model calls
// charged to the conversation's cost accumulator, and the answer is shown as the command's output.
#include <gtest/gtest.h>

#include "bootstrap/slash_command_composition.h"
#include "services/state/session_cost_accumulator.h"
#include "support/coro_test.h"
#include "types/message.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

TEST(InsightsSlashCommand, RunsTheReportOfTheConversationWithItsCosts) {
    QString askedFor;
    std::shared_ptr<SessionCostAccumulator> charged;
    SlashCommandWiring wiring;
    wiring.generateInsights = [&](QString id, std::shared_ptr<SessionCostAccumulator> cost) -> QCoro::Task<QString> {
        askedFor = id;
        charged = cost;
        co_return QStringLiteral("## Insights\n\n**Sessions:** 3");
    };
    const SlashCommandRunner run = makeSlashCommandRunner(wiring);
    CommandCallContext context;
    context.costAccumulator = std::make_shared<SessionCostAccumulator>();
    const std::optional<SlashCommandOutcome> outcome = runTask(run("conv-1", "/insights", context));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(askedFor, "conv-1");
    EXPECT_EQ(charged, context.costAccumulator);
    EXPECT_FALSE(outcome->shouldQuery);
    bool shown = false;
    for (const MessagePtr &m : outcome->messages) shown = shown || m->content().value_or(QString()).contains("**Sessions:** 3");
    EXPECT_TRUE(shown);
}

}  // namespace TL_UNITY_ID
