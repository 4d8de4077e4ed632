// Compaction from the session notes: which tail is kept, the notes as the summary, and when
// the method gives nothing so that the caller falls through to a full compaction.
#include "services/compact/session_memory_compaction.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include "services/compact/token_estimator.h"
#include "services/session_memory/session_memory.h"
#include "support/coro_test.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// The tests first check the pure helpers on plain strings and message lists, then run the whole
// compaction against a notes file in a temporary folder. The fixture points the app data root at
// that folder and registers conversation s1, so the code under test finds its notes by session and
// project. A test writes notes, sets the recorded coverage in the shared state if it needs one,
// then compacts. Message sizes are built from the estimator itself: the cost of an empty entry is
// subtracted and the rest filled at four characters per token, so textOfTokens(2500) counts as
// about 2500 tokens.
MessagePtr textOfTokens(qint64 tokens) {
    auto message = std::make_shared<UserMessage>();
    const qint64 overhead = TokenEstimator().roughTokenCountForEntry(*message);
    message->content = QString(qsizetype(std::max<qint64>(0, tokens - overhead) * 4), 'x');
    return message;
}

// One assistant message carries a tool call per id, so two results can depend on the same message.
MessagePtr callsOf(const QStringList &ids) {
    std::vector<ContentBlock> blocks;
    for (const QString &id : ids) {
        ToolUseBlock use;
        use.toolCallId = id;
        use.toolName = QStringLiteral("Read");
        blocks.emplace_back(use);
    }
    return std::make_shared<AssistantMessage>(std::move(blocks));
}

MessagePtr resultOf(const QString &id, qint64 tokens = 50) {
    auto message = std::make_shared<UserMessage>(QString(qsizetype(tokens * 4), 'r'));
    message->toolCallId = id;
    message->toolName = QStringLiteral("Read");
    return message;
}

class SessionMemoryCompactionTest : public ::testing::Test {
protected:
    // The runner is left empty because no test here starts a notes update. The user and project
    // come from callbacks, and project p1 must match the one that writeNotes and tryCompact pass,
    // or the notes would not be found.
    void SetUp() override {
        ASSERT_TRUE(_root.isValid());
        FileToolsSandbox::setAppDataRootForTesting(_root.path());
        memory->registerConversation("s1", {{}, [] { return QStringLiteral("u1"); }, [] { return QStringLiteral("p1"); }});
    }
    // The root override outlives the fixture object, so it is reset here; otherwise later tests
    // would point at a deleted temporary folder.
    void TearDown() override {
        FileToolsSandbox::setAppDataRootForTesting(QString());
    }
    // WriteOnly truncates, so a second call replaces the earlier notes. The file is closed when
    // the helper returns, which puts the text on disk before the next compaction reads it.
    void writeNotes(const QString &text) {
        QDir().mkpath(getSessionMemoryDir(*memory, "s1", QStringLiteral("p1")));
        QFile file(getSessionMemoryPath(*memory, "s1", QStringLiteral("p1")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.toUtf8());
    }
    std::optional<CompactionResult> tryCompact(const MessageList &messages, std::optional<qint64> threshold = std::nullopt) {
        SessionMemoryCompactionOptions options;
        options.autoCompactThreshold = threshold;
        options.transcriptPath = QStringLiteral("/t/s1.jsonl");
        return test::runTask(trySessionMemoryCompaction(memory, nullptr, {}, messages, QStringLiteral("p1"), QStringLiteral("s1"),
                                                        QStringLiteral("auto"), options));
    }

    QTemporaryDir _root;
    std::shared_ptr<SessionMemory> memory = std::make_shared<SessionMemory>();
};

// The one line added under a header is the whole difference from the template, and it is enough
// for the notes to count as filled.
QString filledNotes() {
    return loadSessionMemoryTemplate().replace("# Current State\n", "# Current State\nFixing the parser.\n");
}

}  // namespace

TEST(SessionMemoryCompactNotes, SectionsAreCutToTheirBudget) {
    QStringList lines;
    for (int i = 0; i < 90; ++i) lines << QString(99, QChar('a' + i % 26));  // 90 lines of 100 with the break
    const QString notes = "preamble\n# Worklog\n" + lines.join('\n') + "\n# Learnings\nshort";
    const auto [text, cut] = truncateSessionMemoryForCompact(notes);
    EXPECT_TRUE(cut);
    // 80 whole lines fit into 8000 characters; the marker follows after an empty line.
    EXPECT_EQ(text, "preamble\n# Worklog\n" + lines.mid(0, 80).join('\n') +
                        "\n\n[... section truncated for length ...]\n# Learnings\nshort");
    // The template has no section over the budget, so it comes back unchanged and the flag stays
    // false.
    const auto [same, notCut] = truncateSessionMemoryForCompact(loadSessionMemoryTemplate());
    EXPECT_FALSE(notCut);
    EXPECT_EQ(same, loadSessionMemoryTemplate());

    // Surrounding whitespace is ignored when notes are compared with the template.
    EXPECT_TRUE(isSessionMemoryEmpty("\n  " + loadSessionMemoryTemplate() + "\n\n"));
    EXPECT_FALSE(isSessionMemoryEmpty(filledNotes()));
}

TEST(SessionMemoryCompactTail, KeepsTheShortestTailWithEnoughTokensAndTextMessages) {
    // Ten messages of 2500 tokens: four reach 10000 tokens but only the fifth text message counts.
    MessageList messages;
    for (int i = 0; i < 10; ++i) messages.push_back(textOfTokens(2500));
    // With index 9 covered nothing follows it, so the tail grows backwards: 9, 8, 7 and 6 give
    // 10000 tokens, and 5 adds the fifth text message.
    EXPECT_EQ(calculateMessagesToKeepIndex(messages, 9), 5u);
    // Covered up to index 3: the six messages after it are already enough.
    EXPECT_EQ(calculateMessagesToKeepIndex(messages, 3), 4u);
    // 40000 tokens are enough whatever the count of text messages.
    const MessageList big = {textOfTokens(100), textOfTokens(25000), textOfTokens(25000)};
    // Index 2 alone gives 25000 tokens; adding index 1 makes 50000, which passes 40000 with just
    // two text messages, so index 0 is left out.
    EXPECT_EQ(calculateMessagesToKeepIndex(big, 2), 1u);
    // Never back past the last compact boundary.
    MessageList bounded = {textOfTokens(2500), std::make_shared<SystemMessage>(SystemSubtype::compactBoundary),
                           textOfTokens(100), textOfTokens(100)};
    // The walk back stops at index 2, right after the boundary, although two messages of 100
    // tokens meet neither minimum.
    EXPECT_EQ(calculateMessagesToKeepIndex(bounded, 3), 2u);
    EXPECT_EQ(calculateMessagesToKeepIndex({}, -1), 0u);
}

TEST(SessionMemoryCompactTail, KeptToolResultsKeepTheCallThatAskedForThem) {
    // The API refuses a tool result whose call is absent. Starting at 3 would keep the result of b
    // without its call at 1. Going back to 1 also takes in the result of a, since both calls sit
    // in one message.
    const MessageList messages = {textOfTokens(100), callsOf({"a", "b"}), resultOf("a"), resultOf("b"), textOfTokens(100)};
    // A start between the call and its results moves back to the call.
    EXPECT_EQ(adjustIndexToPreserveApiInvariants(messages, 3), 1u);
    // Index 4 lies behind both results, so no kept message needs the call and the start stays
    // where it is.
    EXPECT_EQ(adjustIndexToPreserveApiInvariants(messages, 4), 4u);
    EXPECT_EQ(adjustIndexToPreserveApiInvariants(messages, 0), 0u);
}

TEST_F(SessionMemoryCompactionTest, GivesNothingWithoutUsableNotes) {
    const MessageList messages = {textOfTokens(100), textOfTokens(100)};
    EXPECT_FALSE(tryCompact(messages));  // no notes file
    writeNotes("  " + loadSessionMemoryTemplate() + "\n");
    EXPECT_FALSE(tryCompact(messages));  // only the template
    // From here on the notes are usable, so the remaining refusals come from the other inputs: an
    // empty list, a null table and an unknown coverage id.
    writeNotes(filledNotes());
    EXPECT_FALSE(tryCompact({}));
    // A conversation composed without the signed-in user's notes table.
    EXPECT_FALSE(test::runTask(trySessionMemoryCompaction(nullptr, nullptr, {}, messages, QStringLiteral("p1"),
                                                          QStringLiteral("s1"), QStringLiteral("auto"))));
    // A recorded coverage that is not among the messages.
    memory->state("s1").lastSummarizedMessageId = QStringLiteral("gone");
    EXPECT_FALSE(tryCompact(messages));
}

TEST_F(SessionMemoryCompactionTest, NotesStandInForTheSummaryAndTheTailIsPreserved) {
    writeNotes(filledNotes());
    MessageList messages;
    for (int i = 0; i < 10; ++i) messages.push_back(textOfTokens(2500));
    // The recorded id marks the last message the notes already cover, here index 6, so the tail
    // starts from 7, 8 and 9.
    memory->state("s1").lastSummarizedMessageId = messages[6]->uuid;
    const auto result = tryCompact(messages);
    ASSERT_TRUE(result);
    // Covered up to 6: three messages follow (7500 tokens), so two more are kept.
    ASSERT_EQ(result->preservedMessages.size(), 5u);
    // The pointers are compared, so the kept message must be the same object and not a copy.
    EXPECT_EQ(result->preservedMessages.front(), messages[5]);
    // The count covers indexes 0 to 4, the messages dropped from the conversation. Messages 5 and
    // 6 are covered by the notes too but are kept, so they don't count.
    EXPECT_EQ(result->messagesSummarized, 5);
    EXPECT_EQ(result->preTokens, TokenEstimator().roughTokenCountForMany(messages));
    EXPECT_EQ(result->boundaryMessage->payload["trigger"], "auto");
    EXPECT_EQ(result->boundaryMessage->payload["messages_summarized"], 5);
    ASSERT_TRUE(result->boundaryMessage->preservedSegment);
    // The segment links the summary to the first and last kept messages by uuid, which must match
    // indexes 5 and 9.
    EXPECT_EQ(*result->boundaryMessage->preservedSegment,
              (PreservedSegment{result->summaryMessage->uuid, messages[5]->uuid, messages[9]->uuid}));
    const QString summary = result->summaryMessage->content;
    EXPECT_TRUE(summary.contains("\n\n" + filledNotes().trimmed()));
    EXPECT_TRUE(summary.contains("read the full transcript at: /t/s1.jsonl\n\nRecent messages are preserved verbatim.\n"
                                 "Continue the conversation from where it left off"));
    EXPECT_TRUE(result->summaryMessage->isCompactSummary);
    EXPECT_TRUE(result->fileAttachments.empty());
    EXPECT_FALSE(result->invokedSkillsEntry);

    // Cut notes say so at the end.
    writeNotes(filledNotes() + "\n# Extra\n" + QString(9000, 'z'));
    const auto cut = tryCompact(messages);
    ASSERT_TRUE(cut);
    // The remark has to be the very end of the summary, after the sentence about continuing the
    // conversation.
    EXPECT_TRUE(cut->summaryMessage->content.endsWith("\n\nSome session memory sections were truncated for length."));
}

TEST_F(SessionMemoryCompactionTest, ANotesCompactionThatStaysAboveTheThresholdIsNotUsed) {
    writeNotes(filledNotes());
    MessageList messages;
    for (int i = 0; i < 12; ++i) messages.push_back(textOfTokens(4000));
    // No coverage recorded: the tail is the five newest messages (20000 tokens) plus the notes.
    const auto fits = tryCompact(messages, 50000);
    ASSERT_TRUE(fits);
    // Three messages of 4000 tokens would already pass 10000; the need for five text messages
    // stretches the tail to 20000.
    EXPECT_EQ(fits->preservedMessages.size(), 5u);
    // The tail alone is 20000 tokens, above 15000 before the notes are added, so the result is
    // refused.
    EXPECT_FALSE(tryCompact(messages, 15000));
}

TEST_F(SessionMemoryCompactionTest, WaitsForARunningNotesUpdateButNotForAStuckOne) {
    SessionMemoryState &state = memory->state("s1");
    state.extractionInProgress = true;
    state.extractionStartedAt = QDateTime::currentMSecsSinceEpoch() - 70000;
    // A QCoro task runs as soon as it is called, up to its first suspension. Being ready here
    // means that it returned without waiting at all.
    QCoro::Task<void> stuck = waitForSessionMemoryExtraction(memory, "s1");
    EXPECT_TRUE(stuck.isReady()) << "a stuck update was waited for";
    test::runTask(std::move(stuck));

    state.extractionStartedAt = QDateTime::currentMSecsSinceEpoch() - 5000;
    // The timer fires inside the event loop that runTask drives, so the flag is cleared while the
    // wait is under way.
    QTimer::singleShot(1200, [this] { memory->state("s1").extractionInProgress = false; });
    QElapsedTimer timer;
    timer.start();
    test::runTask(waitForSessionMemoryExtraction(memory, "s1"));
    // The lower bound leaves 200 ms of slack below the timer's 1200 ms and still proves that the
    // call waited.
    EXPECT_GE(timer.elapsed(), 1000);
    EXPECT_LT(timer.elapsed(), 4000 * tl::test::kSlowBuildFactor);
}

}  // namespace TL_UNITY_ID
