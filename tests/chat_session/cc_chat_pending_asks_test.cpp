// The questions a conversation holds: the turn's asks in order, the one answer a sub-agent
// waits for, and the cards asks become.
#include <gtest/gtest.h>

#include "chat_session/cc_chat_pending_asks.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Exercises the two separate holders inside ChatPendingAsks, a queue of asks matched by toolUseId
// and a single slot for a sub-agent's callback, and then pendingCardOf, which turns an ask event
// and the call's input JSON into a card. The queue tests build asks that carry an id and nothing
// else, and flatten the queue to its ids so that content and order are compared in one step.
PendingPermissionPtr askOf(const char *id) {
    auto p = std::make_shared<PendingChoicePermission>();
    p->toolUseId = QString::fromLatin1(id);
    return p;
}

QStringList ids(const std::deque<PendingPermissionPtr> &queue) {
    QStringList out;
    for (const PendingPermissionPtr &p : queue) out << p->toolUseId;
    return out;
}

}  // namespace

TEST(ChatPendingAsks, TheTurnsAsksWaitInOrderAndLeaveByTheirCall) {
    ChatPendingAsks asks;
    EXPECT_FALSE(asks.front());
    asks.push(askOf("a"));
    asks.push(askOf("b"));
    asks.push(askOf("c"));
    EXPECT_EQ(asks.front()->toolUseId, u"a"_qs);
    // The pointer passed in was never pushed, so removal has to compare toolUseId and not pointer
    // identity: a, b, c becomes a, c.
    asks.remove(askOf("b"));  // another copy of the same call's ask
    EXPECT_EQ(ids(asks.queue()), QStringList({u"a"_qs, u"c"_qs}));
    const std::vector<PendingPermissionPtr> all = asks.takeAll();
    // Asserted rather than expected, because all[1] below would read past the end of a shorter
    // vector.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1]->toolUseId, u"c"_qs);
    EXPECT_TRUE(asks.empty());
}

TEST(ChatPendingAsks, ASubAgentWaitsForOneAnswerAndAnEarlierOneIsRefused) {
    ChatPendingAsks asks;
    EXPECT_FALSE(asks.answerSubagent(true)) << "nobody waits";
    QList<bool> first, second;
    asks.awaitSubagent([&](bool allowed) { first << allowed; });
    // Registering a second callback calls the first with false at once, before any answer arrives;
    // the second stays uncalled until answerSubagent passes it true.
    asks.awaitSubagent([&](bool allowed) { second << allowed; });
    EXPECT_EQ(first, QList<bool>({false})) << "the earlier ask is refused, not left hanging";
    EXPECT_TRUE(asks.answerSubagent(true));
    EXPECT_EQ(second, QList<bool>({true}));
    EXPECT_FALSE(asks.answerSubagent(true)) << "an answer is given once";
    asks.awaitSubagent([&](bool allowed) { second << allowed; });
    // Taking the callback empties the slot, so the answer that follows finds nobody and returns
    // false.
    std::function<void(bool)> taken = asks.takeSubagent();
    ASSERT_TRUE(taken);
    EXPECT_FALSE(asks.answerSubagent(false));
}

TEST(ChatPendingAsks, AnAskBecomesTheCardTheChatShows) {
    PermissionAskConfirm confirm;
    confirm.title = u"Run it?"_qs;
    confirm.message = u"changes files"_qs;
    confirm.toolDescription = u"Delete build output"_qs;
    confirm.destructive = true;
    confirm.planFilePath = u"/p/plan.md"_qs;
    PermissionExplanation explanation;
    explanation.level = RiskLevel::high;
    explanation.reason = u"deletes"_qs;
    // The event is filled by position: the last value comes out as the card's
    // suggestedRuleContent, and the explanation is split into riskLevel and explanation.
    const AgentPermissionAskEvent event{u"c1"_qs, u"Bash"_qs, PermissionAsk(confirm), explanation, u"rm -rf build"_qs};

    // The cast checks that a confirm ask yields a confirm card. Its inputJson comes from the
    // second argument, not from the event.
    const auto card = std::dynamic_pointer_cast<const PendingConfirmPermission>(pendingCardOf(event, u"{\"command\":\"rm\"}"_qs));
    ASSERT_TRUE(card);
    EXPECT_EQ(card->toolUseId, u"c1"_qs);
    EXPECT_EQ(card->inputJson, u"{\"command\":\"rm\"}"_qs);
    EXPECT_EQ(card->title, u"Run it?"_qs);
    EXPECT_EQ(card->description, u"changes files"_qs);
    EXPECT_EQ(card->toolDescription, u"Delete build output"_qs);
    EXPECT_TRUE(card->destructive);
    EXPECT_EQ(card->riskLevel, u"high"_qs);
    EXPECT_EQ(card->explanation, u"deletes"_qs);
    EXPECT_EQ(card->suggestedRuleContent, u"rm -rf build"_qs);
    EXPECT_EQ(card->planFilePath, u"/p/plan.md"_qs);

    PermissionAskChoice choice;
    choice.questions = Json::array({Json{{"question", "Which?"}}});
    const AgentPermissionAskEvent asked{u"q1"_qs, u"AskUserQuestion"_qs, PermissionAsk(choice), std::nullopt, std::nullopt};
    // A choice ask selects the other card type. With no input given, inputJson falls back to an
    // empty JSON object instead of empty text.
    const auto questions = std::dynamic_pointer_cast<const PendingChoicePermission>(pendingCardOf(asked, std::nullopt));
    ASSERT_TRUE(questions);
    EXPECT_EQ(questions->inputJson, u"{}"_qs) << "a call that was not found";
    EXPECT_EQ(questions->questions, choice.questions);
}

}  // namespace TL_UNITY_ID
