// The conversation's view state: which fields a copy keeps, replaces or clears.
#include <gtest/gtest.h>

#include "chat_session/cc_chat_state.h"
#include "chat_session/cc_unresolved_tool_uses.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace tl;

namespace {

// Checks two rules of the conversation's view state: what copyWith does to each field of a
// ChatState, and which messages filterUnresolvedToolUses leaves out. busyState() fills the fields
// that the copies are checked on, so a kept value can be told from a cleared one. The filter test
// builds its lists from answerWithCalls() and resultFor(), which are tied together by call ids
// alone.
ChatState busyState() {
    ChatState s;
    s.isBusy = true;
    s.error = ChatError{"boom", "Error"};
    s.pendingPermission = std::make_shared<PendingConfirmPermission>();
    s.bashModeInput = "ls";
    s.bashModeCwd = "/tmp";
    s.streamingText = "partial";
    s.streamingThinking = "hmm";
    s.liveBudgetTokens = 10;
    s.liveBudgetLimit = 500000;
    s.hookPrompt = std::make_shared<HookPromptRequest>();
    return s;
}

}  // namespace

TEST(ChatState, CopyKeepsReplacesAndClearsByTheFieldsRules) {
    const ChatState s = busyState();

    // Nothing given: everything is kept.
    const ChatState same = s.copyWith({});
    EXPECT_TRUE(same.isBusy);
    EXPECT_EQ(same.error, s.error);
    // Shared pointers compare by address, so this holds only if the copy points at the very same
    // request object.
    EXPECT_EQ(same.pendingPermission, s.pendingPermission);
    EXPECT_EQ(same.streamingText, QString("partial"));
    EXPECT_EQ(same.hookPrompt, s.hookPrompt);

    // A given none of the streaming texts, budget and hook prompt is stored.
    const ChatState blanked = s.copyWith({.streamingText = std::optional<QString>(),
                                          .liveBudgetTokens = std::optional<qint64>(),
                                          .hookPrompt = HookPromptPtr()});
    // A typed empty optional counts as a given value here, so the old text is replaced by none
    // instead of being kept.
    EXPECT_EQ(blanked.streamingText, std::nullopt);
    EXPECT_EQ(blanked.streamingThinking, QString("hmm")) << "only the given streaming text changes";
    EXPECT_EQ(blanked.liveBudgetTokens, std::nullopt);
    EXPECT_EQ(blanked.liveBudgetLimit, 500000);
    EXPECT_EQ(blanked.hookPrompt, nullptr);

    // Error and pending permission: none keeps, only the flag clears.
    const ChatState kept = s.copyWith({.error = std::nullopt, .pendingPermission = nullptr});
    // For these two fields an empty value means the same as leaving the field out, so removing
    // them takes clearError or clearPendingPermission.
    EXPECT_EQ(kept.error, s.error);
    EXPECT_EQ(kept.pendingPermission, s.pendingPermission);

    // The clearing flags win over values given with them.
    const ChatState cleared = s.copyWith({.error = ChatError{"new", "Error"},
                                          .bashModeInput = QString("pwd"),
                                          .streamingText = QString("more"),
                                          .clearError = true,
                                          .clearPendingPermission = true,
                                          .clearBashMode = true,
                                          .clearStreaming = true,
                                          .clearLiveBudget = true,
                                          .clearHookPrompt = true});
    EXPECT_EQ(cleared.error, std::nullopt);
    EXPECT_EQ(cleared.pendingPermission, nullptr);
    EXPECT_EQ(cleared.bashModeInput, std::nullopt);
    // One flag covers a whole group: the working directory goes although the call names only the
    // input, just as clearStreaming also drops the thinking text.
    EXPECT_EQ(cleared.bashModeCwd, std::nullopt);
    EXPECT_EQ(cleared.streamingText, std::nullopt);
    EXPECT_EQ(cleared.streamingThinking, std::nullopt);
    EXPECT_EQ(cleared.liveBudgetLimit, std::nullopt);
    EXPECT_EQ(cleared.hookPrompt, nullptr);
    // None of the clearing flags touches isBusy, so ending the busy state needs its own change.
    EXPECT_TRUE(cleared.isBusy);
    EXPECT_EQ(ChatState().loadedLimit, 50);
}

namespace {

// Puts the text block first, then one Bash call per id in the given order. Empty text adds no
// block, and an empty id list gives an answer without calls.
MessagePtr answerWithCalls(const QString &text, const QStringList &ids) {
    std::vector<ContentBlock> blocks;
    if (!text.isEmpty()) blocks.emplace_back(TextBlock{text});
    for (const QString &id : ids) blocks.emplace_back(ToolUseBlock{id, "Bash", Json::object()});
    return std::make_shared<AssistantMessage>(std::move(blocks));
}

// The filter can match this result to its call only through toolCallId, so the id must equal one
// given to answerWithCalls().
MessagePtr resultFor(const QString &id) {
    auto m = std::make_shared<UserMessage>("out");
    m->toolCallId = id;
    return m;
}

}  // namespace

TEST(UnresolvedToolUses, AnswersWhoseCallsAllLackAResultAreLeftOut) {
    const MessagePtr prompt = std::make_shared<UserMessage>("hi");
    const MessagePtr plain = answerWithCalls("just text", {});
    const MessagePtr answered = answerWithCalls("a", {"c1"});
    const MessagePtr halfAnswered = answerWithCalls("b", {"c2", "c3"});
    const MessagePtr unanswered = answerWithCalls("running", {"c4", "c5"});
    // c1 has its result, c2 has one while c3 does not, and c4 and c5 have none. Only the last
    // answer therefore lacks every result.
    const MessageList all = {prompt, plain, answered, resultFor("c1"), halfAnswered, resultFor("c2"), unanswered};
    const MessageList kept = filterUnresolvedToolUses(all);
    // A single result keeps the whole answer, open call c3 included. The expected list reuses
    // all[3] and all[5] because messages compare as pointers: a fresh resultFor("c1") would not be
    // equal.
    EXPECT_EQ(kept, MessageList({prompt, plain, answered, all[3], halfAnswered, all[5]}));

    const MessageList complete = {prompt, answered, resultFor("c1")};
    EXPECT_EQ(filterUnresolvedToolUses(complete), complete) << "every call answered: unchanged";
    EXPECT_TRUE(filterUnresolvedToolUses({}).empty());
}

}  // namespace TL_UNITY_ID
