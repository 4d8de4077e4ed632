// The rough token estimate of a 50,000-message conversation, as compaction, session notes and
// the context report compute it on every turn: each message's transcript line length divided by
// four, photos at a flat price (with the line lengths kept, and with every line written anew);
// and the cheaper digest estimate of the trigger (with the digest lengths kept, and made anew).
#include <benchmark/benchmark.h>

#include "services/compact/context_estimate.h"
#include "services/compact/token_estimator.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

namespace {

using namespace tl;

constexpr int kMessages = 50000;

MessageList longConversation() {
    MessageList out;
    out.reserve(kMessages);
    for (int i = 0; out.size() < std::size_t(kMessages); ++i) {
        auto prompt = std::make_shared<UserMessage>(QStringLiteral("第 %1 个问题：解析器为什么在这里失败？").arg(i));
        if (i % 50 == 0) prompt->photoRefs = std::vector<ChatImageRef>{{1, QStringLiteral("file:///p.png"), QString(2000, 'Q')}};
        out.push_back(prompt);
        ToolUseBlock read;
        read.toolCallId = QStringLiteral("call-%1").arg(i);
        read.toolName = QStringLiteral("Read");
        read.arguments = Json{{"file_path", "/home/demo/project/src/parser.cpp"}};
        out.push_back(std::make_shared<AssistantMessage>(std::vector<ContentBlock>{TextBlock{QStringLiteral("先读一下。")}, read}));
        auto result = std::make_shared<UserMessage>(QString(600, 'x'));
        result->toolCallId = read.toolCallId;
        result->toolName = read.toolName;
        out.push_back(result);
        out.push_back(std::make_shared<AssistantMessage>(std::vector<ContentBlock>{
            TextBlock{QStringLiteral("第 %1 行的分支漏掉了空输入，已经修好。").arg(i)}}));
    }
    out.resize(kMessages);
    return out;
}

const MessageList &conversation() {
    static const MessageList messages = longConversation();
    return messages;
}

void BM_RoughTokenCountForMany(benchmark::State &state) {
    const MessageList &messages = conversation();
    const TokenEstimator estimator;
    for (auto _ : state) benchmark::DoNotOptimize(estimator.roughTokenCountForMany(messages));
    state.SetItemsProcessed(state.iterations() * qint64(messages.size()));
    state.SetLabel("messages");
}
BENCHMARK(BM_RoughTokenCountForMany)->Unit(benchmark::kMillisecond);

// The same sum with every message's line written out again (the first count of messages made in
// this session; those read from a transcript know their line's length).
void BM_RoughTokenCountEveryLineWritten(benchmark::State &state) {
    const MessageList &messages = conversation();
    const TokenEstimator estimator;
    for (auto _ : state) {
        qint64 total = 0;
        for (const MessagePtr &m : messages) total += estimator.roughTokenCountForString(m->toJsonLine());
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * qint64(messages.size()));
    state.SetLabel("messages");
}
BENCHMARK(BM_RoughTokenCountEveryLineWritten)->Unit(benchmark::kMillisecond);

void BM_CompactionTriggerEstimate(benchmark::State &state) {
    const MessageList &messages = conversation();
    for (auto _ : state) benchmark::DoNotOptimize(estimateContextTokens(messages, std::nullopt, -1));
    state.SetItemsProcessed(state.iterations() * qint64(messages.size()));
    state.SetLabel("messages");
}
BENCHMARK(BM_CompactionTriggerEstimate)->Unit(benchmark::kMillisecond);

// The trigger's estimate the first time a conversation is counted: every digest made.
void BM_CompactionTriggerEstimateFirstCount(benchmark::State &state) {
    const MessageList &messages = conversation();
    for (auto _ : state) {
        qint64 total = 0;
        for (const MessagePtr &m : messages) total += summariseChatMessageForEstimate(*m).size();
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * qint64(messages.size()));
    state.SetLabel("messages");
}
BENCHMARK(BM_CompactionTriggerEstimateFirstCount)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace TL_UNITY_ID
