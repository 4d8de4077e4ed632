#include "services/compact/compactor.h"

#include <gtest/gtest.h>

#include "services/api/llm_exceptions.h"
#include "services/compact/session_memory_compaction.h"
#include "support/coro_test.h"

using namespace tl;

namespace {

struct RecordingSummariser {
    std::vector<Json> requests;
    QString answer = QStringLiteral("  The user asked for a fix; it was applied.  ");
    bool fail = false;

    CompactSummariser function() {
        return [this](Json chatMessages) -> QCoro::Task<QString> {
            requests.push_back(chatMessages);
            if (fail) throw LlmHttpException(500, QStringLiteral("overloaded"));
            co_return answer;
        };
    }
};

CompactionResult compact(Compactor &compactor, const MessageList &messages, bool automatic = true,
                         CompactConversationOptions options = {}) {
    return test::runTask(compactor.compactConversation(messages, nullptr, {}, automatic, 4321, nullptr,
                                                       QStringLiteral("s1"), nullptr, options));
}

MessageList sampleConversation() {
    auto earlier = std::make_shared<UserMessage>("old question");
    auto oldBoundary = std::make_shared<SystemMessage>(SystemSubtype::compactBoundary);
    auto prompt = std::make_shared<UserMessage>("fix the bug");
    ToolUseBlock use;
    use.toolCallId = "c1";
    use.toolName = "Read";
    use.arguments = Json{{"path", "/src/a.cpp"}};
    auto reply = std::make_shared<AssistantMessage>(std::vector<ContentBlock>{TextBlock{"Reading."}, use});
    auto toolResult = std::make_shared<UserMessage>("int main() {}");
    toolResult->toolCallId = "c1";
    toolResult->toolName = "Read";
    auto note = std::make_shared<SystemMessage>(SystemSubtype::informational);
    note->content = "internal note";
    return {earlier, oldBoundary, prompt, reply, toolResult, note};
}

}  // namespace

TEST(CompactCompactor, SummarisesSinceTheNewestBoundary) {
    RecordingSummariser summariser;
    Compactor compactor(summariser.function());
    const CompactionResult result = compact(compactor, sampleConversation());

    ASSERT_EQ(summariser.requests.size(), 1u);
    const Json &request = summariser.requests[0];
    ASSERT_EQ(request.size(), 2u);
    EXPECT_EQ(request[0]["role"], "system");
    EXPECT_EQ(request[1]["role"], "user");
    const QString text = QString::fromStdString(request[1]["content"].get<std::string>());
    EXPECT_TRUE(text.contains("fix the bug"));
    EXPECT_TRUE(text.contains("Reading."));
    EXPECT_TRUE(text.contains(R"([called tool Read with arguments {"path":"/src/a.cpp"}])"));
    EXPECT_TRUE(text.contains("Tool result (Read):\nint main() {}"));
    EXPECT_TRUE(text.endsWith(Compactor::kSummaryInstructions));
    EXPECT_FALSE(text.contains("old question"));   // before the newest boundary
    EXPECT_FALSE(text.contains("internal note"));  // system entries are not the conversation

    ASSERT_TRUE(result.boundaryMarker);
    EXPECT_EQ(result.boundaryMarker->subtype, SystemSubtype::compactBoundary);
    EXPECT_EQ(result.boundaryMarker->content, QStringLiteral("Conversation compacted"));
    EXPECT_EQ(result.boundaryMarker->payload,
              Json::parse(R"({"trigger":"auto","pre_tokens":4321,"messages_summarized":3})"));

    ASSERT_TRUE(result.summaryMessage);
    EXPECT_TRUE(result.summaryMessage->isCompactSummary);
    EXPECT_TRUE(result.summaryMessage->isVisibleInTranscriptOnly);
    EXPECT_FALSE(result.summaryMessage->toolCallId);
    EXPECT_EQ(result.summaryMessage->content, Compactor::kSummaryPreamble + "The user asked for a fix; it was applied.");

    EXPECT_TRUE(result.messagesToKeep.empty());
    EXPECT_FALSE(result.invokedSkillsMessage);
    EXPECT_TRUE(result.attachments.empty());
    EXPECT_TRUE(result.hookResults.empty());
    EXPECT_EQ(result.messagesInOrder(), (MessageList{result.boundaryMarker, result.summaryMessage}));
}

TEST(CompactCompactor, ManualTriggerAndNoFollowUpQuestions) {
    RecordingSummariser summariser;
    Compactor compactor(summariser.function());
    CompactConversationOptions options;
    options.suppressFollowUpQuestions = true;
    const CompactionResult result = compact(compactor, sampleConversation(), false, options);
    EXPECT_EQ(result.boundaryMarker->payload["trigger"], "manual");
    EXPECT_TRUE(result.summaryMessage->content.endsWith(Compactor::kContinueWithoutQuestions));
}

TEST(CompactCompactor, FailsWithoutASummary) {
    RecordingSummariser summariser;
    Compactor compactor(summariser.function());

    summariser.fail = true;
    EXPECT_THROW(compact(compactor, sampleConversation()), LlmHttpException);

    summariser.fail = false;
    summariser.answer = QStringLiteral(" \n ");
    EXPECT_THROW(compact(compactor, sampleConversation()), CompactionError);

    // Nothing after the newest boundary: the model is not even asked.
    const std::size_t asked = summariser.requests.size();
    MessageList onlyOld = sampleConversation();
    onlyOld.resize(2);
    EXPECT_THROW(compact(compactor, onlyOld), CompactionError);
    EXPECT_EQ(summariser.requests.size(), asked);

    Compactor withoutSummariser{CompactSummariser()};
    EXPECT_THROW(compact(withoutSummariser, sampleConversation()), CompactionError);
}

TEST(CompactCompactor, PlanModeAttachmentCarriesTheFullReminder) {
    const auto message = Compactor::buildPlanModeAttachment(true, QStringLiteral("/home/u/.plans/p.md"));
    ASSERT_TRUE(message);
    const auto *plan = message->attachment.as<PlanModeAttachment>();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->reminderType, "full");
    EXPECT_EQ(plan->planFilePath, "/home/u/.plans/p.md");
    EXPECT_TRUE(plan->planExists);
    EXPECT_EQ(message->attachment.type(), "plan_mode");
    EXPECT_FALSE(Compactor::buildPlanModeAttachment(false, "x")->attachment.as<PlanModeAttachment>()->planExists);
}

TEST(CompactSessionMemory, GivesNothingWithoutSessionMemory) {
    SessionMemoryCompactionOptions options;
    options.autoCompactThreshold = 1000;
    const auto result = test::runTask(trySessionMemoryCompaction(nullptr, {}, sampleConversation(), std::nullopt,
                                                                 QStringLiteral("s1"), QStringLiteral("auto"), options));
    EXPECT_FALSE(result);
}

TEST(CompactSplice, AppendsThePartsInOrderAndMovesKeptMessages) {
    auto first = std::make_shared<UserMessage>("first");
    auto keptOld = std::make_shared<UserMessage>("recent question");
    auto last = std::make_shared<AssistantMessage>(std::vector<ContentBlock>{TextBlock{"recent answer"}});
    MessageList messages = {first, keptOld, last};

    CompactionResult result;
    result.boundaryMarker = std::make_shared<SystemMessage>(SystemSubtype::compactBoundary);
    result.summaryMessage = std::make_shared<UserMessage>("summary");
    // The kept copy may be a different object with the same uuid.
    auto keptCopy = std::make_shared<UserMessage>(*keptOld);
    result.messagesToKeep = {keptCopy, last};
    result.invokedSkillsMessage = std::make_shared<UserMessage>("skills");
    auto restored = std::make_shared<AttachmentMessage>();
    result.attachments = {restored};
    auto hookMessage = std::make_shared<UserMessage>("hook says hi");
    result.hookResults = {hookMessage};
    const auto plan = Compactor::buildPlanModeAttachment(false, "/p.md");

    spliceCompactionResult(messages, result, plan);

    const MessageList expected = {first, result.boundaryMarker, result.summaryMessage, keptCopy, last,
                                  result.invokedSkillsMessage, restored, hookMessage, plan};
    EXPECT_EQ(messages, expected);

    // Without kept messages nothing old moves.
    MessageList plain = {first, last};
    CompactionResult minimal;
    minimal.boundaryMarker = result.boundaryMarker;
    minimal.summaryMessage = result.summaryMessage;
    spliceCompactionResult(plain, minimal);
    EXPECT_EQ(plain, (MessageList{first, last, minimal.boundaryMarker, minimal.summaryMessage}));
}
