/*
 * Checks how token counts become money. Usage JSON in either of two provider shapes is turned into
 * one snapshot, the snapshot is priced with a sub-model's per-million-token rates, and the priced
 * call is added to a session accumulator that keeps totals and a breakdown by model name. A
 * separate label relates a composite model's chat input price to a fixed base. Each test builds
 * its own inputs, so they share no state and can run in any order.
 */
#include "services/api/model_cost.h"

#include <gtest/gtest.h>

#include "models/ai_model.h"
#include "services/state/session_cost_accumulator.h"
#include "services/api/usage_snapshot.h"
#include "support/unity_id.h"

namespace tl {
namespace TL_UNITY_ID {
namespace {

// The cache prices default to zero, so a test that leaves them out gets cache tokens that are
// counted but cost nothing.
AiSubModel priced(const QString &model, double in, double out, double cacheRead = 0, double cacheWrite = 0) {
    AiSubModel s;
    s.model = model;
    s.inputPricePerMtok = in;
    s.outputPricePerMtok = out;
    s.cacheReadPricePerMtok = cacheRead;
    s.cacheWritePricePerMtok = cacheWrite;
    return s;
}

TEST(ModelCost, PricesEveryTokenKind) {
    UsageSnapshot u;
    u.inputTokens = 1000000;
    u.outputTokens = 500000;
    // One million input tokens at 3 give 3, and half a million output tokens at 15 give 7.5.
    EXPECT_DOUBLE_EQ(modelCallCost(priced("m", 3, 15), u), 10.5);

    u.cacheReadInputTokens = 2000000;
    u.cacheCreationInputTokens = 1000000;
    EXPECT_DOUBLE_EQ(modelCallCost(priced("m", 3, 15, 0.3, 3.75), u), 10.5 + 0.6 + 3.75);
}

TEST(ModelCost, CallsAccumulatePerProviderModel) {
    SessionCostAccumulator sink;
    UsageSnapshot u;
    u.inputTokens = 100;
    u.outputTokens = 10;
    u.cacheReadInputTokens = 5;
    u.webSearchRequests = 1;
    accountModelCall(sink, priced("alpha", 3, 15), u, 120);
    accountModelCall(sink, priced("alpha", 3, 15), u, 80);
    accountModelCall(sink, priced("beta", 1, 2), u, 10);

    ASSERT_EQ(sink.modelUsage().size(), 2u);
    EXPECT_EQ(sink.modelUsage().at("alpha").inputTokens, 200);
    EXPECT_EQ(sink.modelUsage().at("alpha").cacheReadTokens, 10);
    EXPECT_EQ(sink.modelUsage().at("alpha").webSearchRequests, 2);
    // Two calls give 200 input and 20 output tokens: (600 + 300) / 1e6 = 0.0009. The cache reads
    // have price zero and the web searches add no cost here.
    EXPECT_NEAR(sink.modelUsage().at("alpha").costUSD, 2 * (100 * 3 + 10 * 15) / 1e6, 1e-12);
    EXPECT_EQ(sink.modelUsage().at("beta").outputTokens, 10);
    EXPECT_EQ(sink.totalInputTokens, 300);
    EXPECT_EQ(sink.totalCacheReadTokens, 15);
    EXPECT_DOUBLE_EQ(sink.totalAPIDuration, 210);
    EXPECT_NEAR(sink.totalCostUSD, sink.modelUsage().at("alpha").costUSD + sink.modelUsage().at("beta").costUSD, 1e-12);
}

TEST(ModelCost, RatioLabelUsesTheChatInputPrice) {
    const struct {
        double price;
        const char *label;
    } cases[] = {{3, "1.20x"}, {0, "0.00x"}, {2.5, "1.00x"}, {15, "6.00x"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        AiModel m;
        m.mode = CompositeMode::multi;
        m.children["chat_tools"] = priced("c", c.price, 0);
        // The high price is a decoy: a label taken from this child would read 39.60x in every row.
        // The expected labels are the chat price divided by 2.5, for example 3 / 2.5 = 1.20.
        m.children["vision"] = priced("v", 99, 0);
        EXPECT_EQ(modelCostRatioLabel(m), c.label);
    }
}

TEST(UsageSnapshotRead, BothProtocolsAndNone) {
    auto messages = UsageSnapshot::fromRawUsage(Json::parse(
        R"({"input_tokens":10,"output_tokens":4,"cache_creation_input_tokens":3,"cache_read_input_tokens":2,
            "server_tool_use":{"web_search_requests":1}})"));
    ASSERT_TRUE(messages);
    // The positional order is input, output, cache creation, cache read, web searches; distinct
    // values expose a swapped pair.
    EXPECT_EQ(*messages, (UsageSnapshot{10, 4, 3, 2, 1}));

    auto openAi = UsageSnapshot::fromRawUsage(Json::parse(
        R"({"prompt_tokens":100,"completion_tokens":7,"prompt_tokens_details":{"cached_tokens":40}})"));
    ASSERT_TRUE(openAi);
    // Here the prompt count includes the cached tokens, so they are taken out of the input: 100 -
    // 40 = 60. Otherwise they would be charged twice, once at each price.
    EXPECT_EQ(*openAi, (UsageSnapshot{60, 7, 0, 40, 0}));

    auto hitTokens = UsageSnapshot::fromRawUsage(Json::parse(R"({"prompt_tokens":100,"prompt_cache_hit_tokens":30})"));
    ASSERT_TRUE(hitTokens);
    EXPECT_EQ(hitTokens->inputTokens, 70);
    EXPECT_EQ(hitTokens->cacheReadInputTokens, 30);

    // A total alone cannot be split into input and output, so it yields no snapshot rather than
    // one full of zeros.
    EXPECT_FALSE(UsageSnapshot::fromRawUsage(Json::parse(R"({"total_tokens":5})")));
    EXPECT_FALSE(UsageSnapshot::fromRawUsage(Json::parse(R"([1])")));
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl
