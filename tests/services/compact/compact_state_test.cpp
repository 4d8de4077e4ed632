#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "models/ai_model.h"
#include "services/compact/auto_compact_tracking_state.h"
#include "services/compact/auto_compactor.h"
#include "services/compact/snip_nudge_state.h"
#include "services/compact/token_estimator.h"
#include "services/sync/session_store/session_transcript_io.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

MessagePtr userText(qsizetype length) { return std::make_shared<UserMessage>(QString(length, QLatin1Char('x'))); }

MessagePtr assistantCall(const QString &text, const QString &tool, const Json &args) {
    ToolUseBlock use;
    use.toolCallId = "c1";
    use.toolName = tool;
    use.arguments = args;
    return std::make_shared<AssistantMessage>(std::vector<ContentBlock>{TextBlock{text}, use});
}

struct EnvGuard {
    explicit EnvGuard(const char *value) {
        if (value) qputenv(AutoCompactor::kThresholdEnvVar, value);
        else qunsetenv(AutoCompactor::kThresholdEnvVar);
    }
    ~EnvGuard() { qunsetenv(AutoCompactor::kThresholdEnvVar); }
};

}  // namespace

TEST(CompactTokenEstimator, CountsTextAndToolCallsThenRounds) {
    const TokenEstimator estimator;
    // "abc" + "Read" + {"p":"x"} (9) = 3 + 4 + 9 = 16 characters; a system note of 2.
    auto note = std::make_shared<SystemMessage>(SystemSubtype::informational);
    note->content = "ab";
    const MessageList messages = {assistantCall("abc", "Read", Json{{"p", "x"}}), note};
    EXPECT_EQ(TokenEstimator::countCharacters(messages), 18);
    EXPECT_EQ(estimator.estimateMessages(messages), 5);  // 4.5 rounds up
    EXPECT_EQ(estimator.estimateText(QString(5, 'a')), 1);  // 1.25
    EXPECT_EQ(estimator.estimateText(QString(6, 'a')), 2);  // 1.5
    // Lengths are UTF-16 units: one emoji is two.
    EXPECT_EQ(TokenEstimator::countCharacters({std::make_shared<UserMessage>(QString::fromUtf8("\xF0\x9F\x98\x80"))}), 2);
    // Also in a call's arguments: {"p":"中😀"} is 6 + 1 + 2 + 2 units, after "ab" and "Read".
    EXPECT_EQ(TokenEstimator::countCharacters({assistantCall("ab", "Read", Json{{"p", "\xE4\xB8\xAD\xF0\x9F\x98\x80"}})}), 17);
    // A message is measured once; a copy changed before it is shared is measured as it now is.
    auto changed = std::make_shared<AssistantMessage>(static_cast<const AssistantMessage &>(*messages[0]));
    changed->contentBlocks.push_back(TextBlock{"defg"});
    EXPECT_EQ(TokenEstimator::countCharacters({messages[0], changed}), 16 + 20);
}

TEST(CompactTokenEstimator, ArgumentsCountAsTheLengthOfTheirCompactJsonText) {
    // Measured without writing them out: every kind of value, escapes, nesting, characters past
    // the Basic Multilingual Plane, and text that is not UTF-8 (the writer replaces it).
    const Json cases[] = {
        Json::object(),
        Json{{"file_path", "/a \"b\" \\ \t\n\u0001\u001f\u007f/c"}},
        Json{{"n", Json::array({1.5, -2, 1e300, 0.1 + 0.2, nullptr, true, false, 18446744073709551615ULL})}, {"e", Json::array()}},
        Json{{"中😀", Json{{"é", Json::object()}, {"x", Json::array({Json::array({"y"})})}}}},
        Json{{"bad", std::string("a\xff b")}},
        Json{{std::string("k\xc3"), 1}},
    };
    for (const Json &arguments : cases) {
        SCOPED_TRACE(arguments.dump(-1, ' ', false, Json::error_handler_t::replace));
        const qint64 expected =
            4 + QString::fromStdString(arguments.dump(-1, ' ', false, Json::error_handler_t::replace)).size();
        EXPECT_EQ(TokenEstimator::countCharacters({assistantCall("", "Read", arguments)}), expected);
    }
}

TEST(CompactTokenEstimator, EntriesAreTheirTranscriptLineWithImagesAtAFlatPrice) {
    const TokenEstimator estimator;
    const struct {
        int length;
        qint64 tokens;
    } strings[] = {{0, 0}, {2, 1}, {3, 1}, {6, 2}, {10, 3}};
    for (const auto &c : strings) EXPECT_EQ(estimator.roughTokenCountForString(QString(c.length, 'a')), c.tokens) << c.length;
    // The quotient rounded half away from zero, whatever the characters per token.
    for (const int perToken : {1, 2, 3, 4, 5, 7}) {
        const TokenEstimator rate(perToken);
        for (const qint64 characters : {qint64(0), qint64(1), qint64(2), qint64(3), qint64(5), qint64(6), qint64(7), qint64(9),
                                        qint64(10), qint64(14), qint64(35), qint64(1'000'003), qint64(1) << 40, (qint64(1) << 52) + 2})
            EXPECT_EQ(rate.tokensForCharacters(characters), std::llround(double(characters) / perToken))
                << characters << " at " << perToken;
    }

    auto photos = std::make_shared<UserMessage>(QStringLiteral("look"));
    photos->photoRefs = std::vector<ChatImageRef>{{1, QStringLiteral("file:///a.png"), std::nullopt},
                                                  {2, QStringLiteral("file:///b.png"), std::nullopt}};
    const qint64 line = estimator.roughTokenCountForString(photos->toJsonLine());
    EXPECT_EQ(estimator.roughTokenCountForEntry(*photos), line + 4000);

    // A preview is not counted as text: that reference adds 2000 - 1000.
    auto withPreview = std::make_shared<UserMessage>(*photos);
    (*withPreview->photoRefs)[0].thumbnailB64 = QString(4000, 'Q');
    const qint64 previewLine = estimator.roughTokenCountForString(withPreview->toJsonLine());
    EXPECT_EQ(estimator.roughTokenCountForEntry(*withPreview), previewLine - 1000 + 4000);

    const MessageList both = {photos, withPreview};
    EXPECT_EQ(estimator.roughTokenCountForMany(both),
              estimator.roughTokenCountForEntry(*photos) + estimator.roughTokenCountForEntry(*withPreview));
}

TEST(CompactTokenEstimator, KeptRunningTotalsGiveWhatAFreshSumGives) {
    // The estimate of a list reuses the totals of the list summed before it, so each step below
    // starts from the list the step before left, and must still give the sum of every entry
    // counted afresh.
    auto photo = [](qsizetype previewLength) {
        auto message = std::make_shared<UserMessage>(QStringLiteral("look"));
        message->photoRefs = std::vector<ChatImageRef>{{1, QStringLiteral("file:///a.png"), QString(previewLength, 'Q')}};
        return MessagePtr(message);
    };
    auto conversation = [&](int count, int seed) {
        MessageList list;
        for (int i = 0; i < count; ++i) {
            const int size = 7 * i + seed;
            if (i % 5 == 4) list.push_back(photo(40 * size));
            else if (i % 3 == 2) list.push_back(assistantCall(QString(size, 'a'), "Read", Json{{"p", size}}));
            else list.push_back(userText(size));
        }
        return list;
    };
    const MessageList first = conversation(12, 3);
    const struct {
        const char *step;
        int charsPerToken;
        std::function<void(MessageList &)> edit;
    } steps[] = {
        {"a whole conversation", 4, [&](MessageList &list) { list = first; }},
        {"the same list again", 4, [](MessageList &) {}},
        {"grown by a turn", 4, [&](MessageList &list) { list.insert(list.end(), {userText(41), assistantCall("ok", "Grep", Json{{"q", "x"}})}); }},
        {"shortened", 4, [](MessageList &list) { list.resize(7); }},
        {"a middle message replaced, same length of list", 4, [](MessageList &list) { list[3] = userText(501); }},
        {"the first message replaced", 4, [&](MessageList &list) { list[0] = photo(9000); }},
        {"the last message replaced by a new one", 4, [](MessageList &list) { list.back() = userText(2); }},
        {"rewound and continued", 4, [](MessageList &list) { list.resize(2); list.push_back(userText(333)); }},
        {"three characters per token", 3, [](MessageList &) {}},
        {"grown at three characters per token", 3, [](MessageList &list) { list.push_back(userText(95)); }},
        {"back to four characters per token", 4, [](MessageList &) {}},
        {"another conversation", 4, [&](MessageList &list) { list = conversation(9, 11); }},
        {"the first conversation again, grown", 4, [&](MessageList &list) { list = first; list.push_back(userText(17)); }},
        {"emptied", 4, [](MessageList &list) { list.clear(); }},
    };
    MessageList list;
    for (const auto &c : steps) {
        SCOPED_TRACE(c.step);
        c.edit(list);
        const TokenEstimator estimator(c.charsPerToken);
        qint64 fresh = 0;
        // Each entry counted on a new object, which has not measured its line yet.
        for (const MessagePtr &message : list)
            fresh += estimator.roughTokenCountForEntry(*Message::fromJsonLine(message->toJsonLine()));
        EXPECT_EQ(estimator.roughTokenCountForMany(list), fresh);
    }
}

/// Counts the blocks it has handed out and not taken back.
template <typename T>
struct CountingAllocator {
    using value_type = T;
    int *live;
    explicit CountingAllocator(int *live) : live(live) {}
    template <typename U>
    CountingAllocator(const CountingAllocator<U> &other) : live(other.live) {}  // NOLINT: rebinding
    T *allocate(std::size_t n) {
        ++*live;
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T *p, std::size_t n) {
        --*live;
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U>
    bool operator==(const CountingAllocator<U> &other) const { return live == other.live; }
};

TEST(CompactTokenEstimator, ASummedConversationsMemoryGoesWithIt) {
    // Summing a conversation must not hold on to its messages' memory once the conversation is
    // let go (a long one closed after its estimate would otherwise stay in memory).
    int live = 0;
    qint64 expected = 0;
    {
        MessageList conversation;
        for (int i = 0; i < 50; ++i)
            conversation.push_back(std::allocate_shared<UserMessage>(CountingAllocator<UserMessage>(&live), QString(40 + i, u'x')));
        const TokenEstimator estimator;
        for (const MessagePtr &message : conversation) expected += estimator.roughTokenCountForEntry(*message);
        EXPECT_EQ(estimator.roughTokenCountForMany(conversation), expected);
        EXPECT_EQ(estimator.roughTokenCountForMany(conversation), expected);
        EXPECT_EQ(live, 50);
    }
    EXPECT_EQ(live, 0);
}

TEST(CompactTokenEstimator, AConversationReadFromItsTranscriptCountsAsTheOneWritten) {
    // Lines read back note their length for the estimate; it must be the length of the
    // message's own line, also for text past the Basic Multilingual Plane and for escapes, and
    // in a transcript long enough to be read on several threads.
    MessageList written;
    for (int i = 0; i < 400; ++i) {
        written.push_back(std::make_shared<UserMessage>(QString::fromUtf8("第%1问 😀 \"引号\"\n\t").arg(i) + QString(3000, QChar(0x4E2D))));
        written.push_back(assistantCall(QStringLiteral("读 %1").arg(i), "Read", Json{{"file_path", "/tmp/文件😀.txt"}}));
    }
    auto note = std::make_shared<SystemMessage>(SystemSubtype::informational);
    note->content = "ab";
    written.push_back(note);
    QByteArray bytes;
    for (const MessagePtr &message : written) bytes += message->toJsonLine().toUtf8() + '\n';
    ASSERT_GT(bytes.size(), 2 << 20);

    MessageList read;
    for (const ParsedLine &line : parseTranscriptBytes(bytes, QStringLiteral("s"))) read.push_back(line.message);
    ASSERT_EQ(read.size(), written.size());
    for (size_t i = 0; i < read.size(); ++i)
        ASSERT_EQ(read[i]->transcriptLineLength.get(), written[i]->toJsonLine().size()) << i;
    const TokenEstimator estimator;
    qint64 fresh = 0;
    for (const MessagePtr &message : written) fresh += estimator.roughTokenCountForEntry(*message);
    EXPECT_EQ(estimator.roughTokenCountForMany(read), fresh);
}

TEST(CompactSnipNudge, NudgesOncePerStepOfGrowth) {
    SnipNudgeState state;
    MessageList messages = {userText(39996)};  // 9999 tokens
    EXPECT_FALSE(state.shouldNudgeForSnips(messages));
    EXPECT_EQ(state.anchor(), 0);
    messages.push_back(userText(4));  // 10000 tokens
    EXPECT_TRUE(state.shouldNudgeForSnips(messages));
    EXPECT_EQ(state.anchor(), 10000);
    EXPECT_FALSE(state.shouldNudgeForSnips(messages));
    messages.push_back(userText(39996));  // 19999
    EXPECT_FALSE(state.shouldNudgeForSnips(messages));
    messages.push_back(userText(4));  // 20000
    EXPECT_TRUE(state.shouldNudgeForSnips(messages));
    EXPECT_EQ(state.anchor(), 20000);

    // After a snip the anchor follows the smaller conversation.
    const MessageList snipped = {userText(8000)};
    state.resetAnchor(snipped);
    EXPECT_EQ(state.anchor(), 2000);
    EXPECT_FALSE(state.shouldNudgeForSnips({userText(8000), userText(39996)}));
    EXPECT_TRUE(state.shouldNudgeForSnips({userText(8000), userText(40000)}));
}

TEST(CompactTrackingState, CountsConsecutiveFailuresUntilReset) {
    AutoCompactTrackingState state;
    EXPECT_EQ(state.consecutiveFailures(), 0);
    state.noteFailure();
    state.noteFailure();
    EXPECT_TRUE(state.canTry());
    state.noteFailure();
    EXPECT_EQ(state.consecutiveFailures(), 3);
    EXPECT_FALSE(state.canTry());
    state.reset();
    EXPECT_EQ(state.consecutiveFailures(), 0);
    EXPECT_TRUE(state.canTry());
}

TEST(CompactThreshold, FromModelLimitsOrEnvironment) {
    AiModel model;
    model.contextWindow = 200000;
    model.maxOutputTokens = 32000;
    const AutoCompactor compactor;
    const struct {
        const char *env;
        qint64 maxOutput;
        qint64 expected;
    } cases[] = {
        {nullptr, 32000, 200000 - 20000 - 13000},  // output reserve capped at 20000
        {nullptr, 8192, 200000 - 8192 - 13000},
        {"50000", 8192, 50000},
        {" 1234 ", 8192, 1234},
        {"", 8192, 200000 - 8192 - 13000},
        {"0", 8192, 200000 - 8192 - 13000},
        {"-5", 8192, 200000 - 8192 - 13000},
        {"12k", 8192, 200000 - 8192 - 13000},
        {"1.5", 8192, 200000 - 8192 - 13000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        EnvGuard env(c.env);
        model.maxOutputTokens = c.maxOutput;
        EXPECT_EQ(compactor.autoCompactThreshold(model), c.expected);
    }
}

}  // namespace TL_UNITY_ID
