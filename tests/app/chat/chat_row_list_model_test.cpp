// The transcript's row model: keyed diffs that keep a streaming row in place, the row kinds the
// renderer draws, and the small text helpers the rows use.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextDocument>

#include "app/chat/cc_chat_error_body.h"
#include "app/chat/cc_chat_row_text.h"
#include "app/chat/cc_message_bubble.h"
#include "app/chat/chat_row_list_model.h"
#include "services/compact/context_usage.h"
#include "app/chat/chat_views.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// The uuid is set by hand because the model builds row keys from it: a prompt with uuid p1 gives
// the rows p1 and p1:turn-avatar, which the tests compare literally.
std::shared_ptr<UserMessage> userMsg(const QString &id, const QString &text) {
    auto m = std::make_shared<UserMessage>(text);
    m->uuid = id;
    return m;
}
// A block's row key is the answer's uuid and the block's index in it, so the second block of a2
// has the key a2:1. Calling this again with the same id makes a new object that still maps to the
// same rows.
std::shared_ptr<AssistantMessage> answerMsg(const QString &id, std::vector<ContentBlock> blocks) {
    auto m = std::make_shared<AssistantMessage>(std::move(blocks));
    m->uuid = id;
    return m;
}
// The id is what ties the call to its result: a later user message carrying the same toolCallId is
// taken as this call's output. The arguments are the same for every call, so tests can tell calls
// apart by name and id alone.
ToolUseBlock toolBlock(const QString &name, const QString &id) {
    ToolUseBlock b;
    b.toolName = name;
    b.toolCallId = id;
    b.arguments = Json::object({{"description", "look around"}});
    return b;
}

// A model with its observers attached from the start, so that the very first fill is counted too.
// The model must stay the first member: the tester and the spies take its address while they are
// built, and members are destroyed in reverse order, so the observers go before what they watch.
struct ModelHarness {
    ChatRowListModel model;
    // In Fatal mode a breach of the item model contract, such as a row count that disagrees with
    // the rowsInserted signals, aborts the run at once, even where a test has no expectation on
    // it.
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
    QSignalSpy inserted{&model, &QAbstractItemModel::rowsInserted};
    QSignalSpy removed{&model, &QAbstractItemModel::rowsRemoved};
    QSignalSpy moved{&model, &QAbstractItemModel::rowsMoved};
    QSignalSpy changed{&model, &QAbstractItemModel::dataChanged};
    QSignalSpy reset{&model, &QAbstractItemModel::modelReset};
    QSignalSpy tail{&model, &ChatRowListModel::tailAppended};
    QSignalSpy prompt{&model, &ChatRowListModel::userPromptAppended};
    QSignalSpy hydrated{&model, &ChatRowListModel::hydrated};
    MessageList messages;
    bool busy = false;

    // Normalises the whole message list and hands the model complete rows, leaving it to find the
    // difference by key. The incremental way in, setMessages, is exercised by a separate test
    // below.
    void push() { model.setRows(normalizeMessages(busy, messages, ChatDisplayMode::normal)); }
    // Spies add up over the whole life of the harness, so a test calls this before a step whose
    // signals it wants to count alone.
    void clearSpies() {
        for (QSignalSpy *s : {&inserted, &removed, &moved, &changed, &reset, &tail, &prompt, &hydrated}) s->clear();
    }
    // Reads the keys through data() and the role, as a view would, so a wrong role mapping shows
    // up here as well as a wrong order.
    QStringList keys() const {
        QStringList out;
        for (int i = 0; i < model.rowCount(); ++i) out << model.data(model.index(i), ChatRowListModel::KeyRole).toString();
        return out;
    }
    QVariant role(int row, int role) const { return model.data(model.index(row), role); }
};

}  // namespace

// The steps form one conversation and build on each other: later row numbers depend on the rows
// left by earlier steps, so a step cannot be removed or reordered alone.
TEST(ChatRowListModel, DiffsByKeyAndKeepsAStreamingRowInPlace) {
    ModelHarness h;
    h.messages = {userMsg("p1", "hello"), answerMsg("a1", {TextBlock{"Hi"}})};
    h.push();
    // Two messages make three rows. The avatar row is keyed by the prompt and not by the answer,
    // which lets it exist before the answer does and stay put when the answer arrives.
    EXPECT_EQ(h.keys(), (QStringList{"p1", "p1:turn-avatar", "a1:0"}));
    EXPECT_EQ(h.hydrated.count(), 1);
    EXPECT_EQ(h.tail.count(), 0) << "a first fill is a hydration, not a tail append";

    // The user sends again: the prompt, its answer's avatar and the waiting row are appended.
    h.clearSpies();
    h.busy = true;
    h.messages.push_back(userMsg("p2", "more"));
    h.push();
    EXPECT_EQ(h.keys(), (QStringList{"p1", "p1:turn-avatar", "a1:0", "p2", "p2:turn-avatar", "waiting"}));
    // Three rows came in at the end, yet the tail is reported once; the prompt has its own signal,
    // whose first argument is the key of the new prompt.
    EXPECT_EQ(h.tail.count(), 1);
    ASSERT_EQ(h.prompt.count(), 1);
    EXPECT_EQ(h.prompt.first().first().toString(), "p2");
    EXPECT_EQ(h.removed.count(), 0);

    // The answer starts streaming: the waiting row leaves, the answer's rows come in under the
    // avatar that stays.
    h.clearSpies();
    h.messages.push_back(answerMsg("a2", {TextBlock{"Su"}}));
    h.push();
    EXPECT_EQ(h.keys(), (QStringList{"p1", "p1:turn-avatar", "a1:0", "p2", "p2:turn-avatar", "a2:0"}));
    // The waiting row has a key of its own, so it cannot turn into the answer's row: it is removed
    // and a2:0 is inserted. No prompt is signalled, since the new message is an answer.
    EXPECT_EQ(h.removed.count(), 1);
    EXPECT_EQ(h.prompt.count(), 0);

    // More text of the same block: one dataChanged for that row, nothing inserted or removed.
    h.clearSpies();
    // The last message is replaced by a new object with the same uuid. The row is matched by its
    // key, so the view can keep its delegate while the text grows.
    h.messages.back() = answerMsg("a2", {TextBlock{"Sure, here it is"}});
    h.push();
    EXPECT_EQ(h.inserted.count() + h.removed.count() + h.moved.count() + h.reset.count(), 0);
    ASSERT_EQ(h.changed.count(), 1);
    // Row 5 is a2:0, after p1, p1:turn-avatar, a1:0, p2 and p2:turn-avatar.
    EXPECT_EQ(h.changed.first().first().toModelIndex().row(), 5);
    EXPECT_EQ(h.role(5, ChatRowListModel::TextRole).toString(), "Sure, here it is");

    // An identical pass reports nothing at all.
    h.clearSpies();
    h.push();
    EXPECT_EQ(h.inserted.count() + h.removed.count() + h.moved.count() + h.changed.count(), 0);

    // The turn ends: the last row becomes the turn end (in place).
    h.clearSpies();
    h.busy = false;
    // The messages are unchanged here; clearing busy is enough to mark the last row as the turn's
    // end and to give it the text of the turn.
    h.push();
    EXPECT_EQ(h.inserted.count() + h.removed.count(), 0);
    EXPECT_TRUE(h.role(5, ChatRowListModel::TurnEndRole).toBool());
    EXPECT_EQ(h.role(5, ChatRowListModel::TurnTextRole).toString(), "Sure, here it is");

    // An older page arrives in front: rows are inserted at the top, nothing else moves.
    h.clearSpies();
    h.messages.insert(h.messages.begin(), {userMsg("p0", "older"), answerMsg("a0", {TextBlock{"old answer"}})});
    h.push();
    EXPECT_EQ(h.keys().mid(0, 4), (QStringList{"p0", "p0:turn-avatar", "a0:0", "p1"}));
    EXPECT_EQ(h.removed.count(), 0);
    // Rows inserted in front must not count as a tail append, although the list grew just as it
    // does for a new message.
    EXPECT_EQ(h.tail.count(), 0);

    // A streaming waiting row stays out while text is shown live.
    h.clearSpies();
    h.busy = true;
    h.messages.push_back(userMsg("p3", "again"));
    h.push();
    EXPECT_EQ(h.keys().last(), "waiting");
    // The switch takes effect at once, without another push, and is undone the same way below: the
    // model has to keep what it needs to bring the waiting row back.
    h.model.setSuppressWaiting(true);
    EXPECT_EQ(h.keys().last(), "p3:turn-avatar") << "the streaming answer keeps its avatar";
    h.model.setSuppressWaiting(false);
    EXPECT_EQ(h.keys().last(), "waiting");
}

// Covers the changes where a row's key disappears or its place shifts, which a diff that merely
// appends and updates would get wrong.
TEST(ChatRowListModel, ReordersAndRegroupsWithoutLosingRows) {
    ModelHarness h;
    h.busy = true;
    h.messages = {userMsg("p1", "q"), answerMsg("a1", {ThinkingBlock{"hmm"}})};
    h.push();
    EXPECT_EQ(h.keys(), (QStringList{"p1", "p1:turn-avatar", "a1:0"}));
    EXPECT_FALSE(h.role(2, ChatRowListModel::FrozenRole).toBool()) << "the newest thinking is live";

    // A second thinking step folds both into a group: the lone row gives way to the group row.
    h.messages.push_back(answerMsg("a2", {ThinkingBlock{"more"}, TextBlock{"done"}}));
    h.push();
    // The group is keyed by its first child, a1:0, so further steps joining the group leave its
    // key alone. The text is the second block of a2, hence a2:1; the thinking block a2:0 lives on
    // as a child of the group and has no row.
    EXPECT_EQ(h.keys(), (QStringList{"p1", "p1:turn-avatar", "group-a1:0", "a2:1"}));
    EXPECT_EQ(h.role(2, ChatRowListModel::KindRole).toString(), "group");
    const QVariantList children = h.role(2, ChatRowListModel::GroupChildrenRole).toList();
    ASSERT_EQ(children.size(), 2);
    EXPECT_EQ(children[0].toMap().value("kind").toString(), "thinking");

    // Expanding a group touches that row only.
    h.clearSpies();
    h.model.toggleGroup("group-a1:0");
    EXPECT_TRUE(h.role(2, ChatRowListModel::ExpandedRole).toBool());
    EXPECT_EQ(h.changed.count(), 1);
    // The rows are made anew from the messages, which know nothing of the expansion, so the model
    // has to carry that state over by the group's key.
    h.push();
    EXPECT_TRUE(h.role(2, ChatRowListModel::ExpandedRole).toBool()) << "expansion survives new rows";

    // A system line arriving after a lone thinking step goes in before it; nothing is rebuilt.
    ModelHarness m;
    m.busy = true;
    m.messages = {userMsg("p1", "q"), answerMsg("a1", {ThinkingBlock{"x"}})};
    m.push();
    auto info = std::make_shared<SystemMessage>(SystemSubtype::memorySaved);
    info->uuid = "s1";
    m.messages.push_back(info);
    m.messages.push_back(answerMsg("a2", {TextBlock{"t"}}));
    m.push();
    // The system line follows a1 in the message list, but its row comes before a1:0. The expected
    // order is therefore not simply that of the messages.
    EXPECT_EQ(m.keys(), (QStringList{"p1", "p1:turn-avatar", "s1", "a1:0", "a2:0"}));
    // Row 3 is a1:0, moved down one place by s1. It is frozen although the turn is still busy,
    // because a2 now follows it.
    EXPECT_TRUE(m.role(3, ChatRowListModel::FrozenRole).toBool()) << "a later block freezes the thinking";
}

// Checks the incremental path, setMessages, against the full one, setRows: after a step both must
// show the same rows, while the signals show how little was touched on the way.
TEST(ChatRowListModel, MessagesUpdateOnlyTheRowsTheyTouch) {
    ModelHarness h;
    for (int i = 0; i < 50; ++i) {
        const QString n = QString::number(i);
        h.messages.push_back(userMsg("p" + n, "question"));
        // A turn is four messages: the prompt, a thinking block with a Read call, the result of
        // that call and the closing answer. Fifty turns give 200 messages, and the counts cut off
        // further down rely on this size.
        h.messages.push_back(answerMsg("c" + n, {ThinkingBlock{"hmm"}, toolBlock("Read", "r" + n)}));
        auto result = userMsg("r" + n + "-result", "ok");
        // Without the matching id the message would stand for something the user wrote, not for
        // the output of the Read call.
        result->toolCallId = "r" + n;
        h.messages.push_back(result);
        h.messages.push_back(answerMsg("t" + n, {TextBlock{"answer"}}));
    }
    // Each step feeds the messages as the session does and checks the list against a model
    // given the whole normalisation.
    const auto feed = [&h] {
        h.model.setMessages(h.busy, h.messages, ChatDisplayMode::normal);
        ChatRowListModel whole;
        // The reference model starts with the flag at its default, so it is copied over; otherwise
        // the two lists could differ by the waiting row alone.
        whole.setSuppressWaiting(h.model.suppressWaiting());
        whole.setRows(normalizeMessages(h.busy, h.messages, ChatDisplayMode::normal));
        // A failed assertion inside the lambda returns from the lambda and not from the test, so
        // the steps after it still run and may report further failures. The row counts have to
        // agree before rows are compared by index.
        ASSERT_EQ(h.model.rowCount(), whole.rowCount());
        for (int i = 0; i < whole.rowCount(); ++i) {
            SCOPED_TRACE(i);
            for (int role : {ChatRowListModel::KeyRole, ChatRowListModel::KindRole, ChatRowListModel::TextRole,
                             ChatRowListModel::FrozenRole, ChatRowListModel::TurnEndRole, ChatRowListModel::GroupSummaryRole})
                ASSERT_EQ(h.role(i, role), whole.data(whole.index(i), role));
        }
    };
    feed();
    // The whole transcript arrives in one call and counts as a single hydration, not as one for
    // each turn.
    EXPECT_EQ(h.hydrated.count(), 1);

    // A new prompt: appended at the tail with the waiting row.
    h.clearSpies();
    h.busy = true;
    h.messages.push_back(userMsg("next", "more"));
    feed();
    EXPECT_EQ(h.tail.count(), 1);
    EXPECT_EQ(h.prompt.count(), 1);
    EXPECT_EQ(h.removed.count() + h.moved.count(), 0);

    // The answer streams: after its first rows, each update changes its one row in place.
    h.messages.push_back(answerMsg("s", {TextBlock{"Su"}}));
    feed();
    h.model.setSuppressWaiting(true);
    // Taken after the waiting row has given way to the answer, so the number stays right for the
    // updates in the loop.
    const int streamingRow = h.model.rowCount() - 1;
    for (const char *text : {"Sure", "Sure, here", "Sure, here it is"}) {
        h.clearSpies();
        h.messages.back() = answerMsg("s", {TextBlock{text}});
        feed();
        // The list holds more than fifty turns by now, and a longer text must still cost no more
        // than one dataChanged, on the last row.
        EXPECT_EQ(h.inserted.count() + h.removed.count() + h.moved.count() + h.reset.count(), 0);
        ASSERT_EQ(h.changed.count(), 1);
        EXPECT_EQ(h.changed.first().first().toModelIndex().row(), streamingRow);
    }
    // The same messages again (the state changed elsewhere): nothing is reported.
    h.clearSpies();
    feed();
    EXPECT_EQ(h.inserted.count() + h.removed.count() + h.moved.count() + h.changed.count(), 0);

    // The turn ends, then a rewind drops the last two turns and a compaction the first one.
    h.busy = false;
    feed();
    h.clearSpies();
    // The six messages are the prompt "next" with its answer "s", which make two, and the four of
    // turn 49. Of the 202 messages 196 remain.
    h.messages.resize(h.messages.size() - 6);
    feed();
    EXPECT_GT(h.removed.count(), 0);
    // The first four messages are the whole of turn 0, so p1 becomes the first key. Cutting at the
    // front shifts the index of every message left, which a model that remembers positions has to
    // cope with.
    h.messages.erase(h.messages.begin(), h.messages.begin() + 4);
    feed();
    EXPECT_EQ(h.keys().first(), "p1");
}

// One transcript with a message for nearly each kind of row; the table below lists the expected
// rows in order, and the later checks address them by index.
TEST(ChatRowListModel, RowKindsAndInsets) {
    auto delivery = userMsg("d1", "<bash-stdout>looks like a terminal</bash-stdout>");
    // The text looks like shell output on purpose: the flag has to win over it, so that the row is
    // a file delivery and not a terminal.
    delivery->isToolDelivery = true;
    auto localMd = userMsg("l1", "<local-command-stdout># Title</local-command-stdout>");
    localMd->renderAsMarkdown = true;
    auto bash = userMsg("b1", "<bash-input>ls</bash-input>");
    // The output is a message of its own but gets no row: it is joined to the bash input before it
    // and read through BashOutputRole.
    auto bashOut = userMsg("b2", "<bash-stdout>a.txt</bash-stdout>");
    auto compact = std::make_shared<SystemMessage>(SystemSubtype::compactBoundary);
    auto saved = std::make_shared<SystemMessage>(SystemSubtype::memorySaved);
    saved->payload = Json::object({{"written_paths", Json::array({"a", "b", "c"})}, {"verb", "Updated"}});
    auto away = std::make_shared<SystemMessage>(SystemSubtype::awaySummary);
    away->content = QStringLiteral("You were fixing the build.");
    auto notice = std::make_shared<SystemMessage>(SystemSubtype::informational);
    notice->content = QStringLiteral("另一台设备先修改了 INSTRUCTIONS.md");
    // A subtype the renderer has no view for still takes up a row, of the kind empty, so that rows
    // and messages stay in step.
    auto other = std::make_shared<SystemMessage>(SystemSubtype::unknown);
    auto agentResult = userMsg("r1", R"({"data":{"status":"completed","tokens":12}})");
    // Joins this result to the Agent call in a1. It then shows as part of the subagent row and
    // adds none itself.
    agentResult->toolCallId = QStringLiteral("ag1");

    MessageList messages = {userMsg("p1", "hi"),
                            answerMsg("a1", {ThinkingBlock{"t"}, TextBlock{"x"}, toolBlock("Agent", "ag1"), toolBlock("Write", "w1")}),
                            agentResult, delivery, localMd, bash, bashOut, compact, saved, away, notice, other};
    const NormalizedRows rows = normalizeMessages(false, messages, ChatDisplayMode::normal);
    ChatRowListModel model;
    model.setRows(rows);
    struct Expect { const char *kind; bool inset; };
    const Expect expected[] = {
        {"userBubble", false}, {"turnAvatar", true}, {"thinking", true}, {"text", true}, {"subagent", true},
        {"toolCall", true}, {"fileDelivery", true}, {"localCommandMarkdown", true}, {"bashTerminal", true},
        {"compactBoundary", true}, {"memorySaved", true}, {"awaySummary", true}, {"notice", true}, {"empty", true},
    };
    // Twelve messages make fourteen rows: the prompt adds an avatar and a1 has four blocks, while
    // the agent's result and the bash output are folded into other rows. The count is asserted
    // first because the loop indexes the table by row.
    ASSERT_EQ(model.rowCount(), int(std::size(expected)));
    for (int i = 0; i < model.rowCount(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(model.data(model.index(i), ChatRowListModel::KindRole).toString(), expected[i].kind);
        EXPECT_EQ(model.data(model.index(i), ChatRowListModel::InsetRole).toBool(), expected[i].inset);
    }
    // The result's JSON wraps its fields in "data"; the role hands out the inner object, so the
    // status is found at the top level.
    EXPECT_EQ(model.data(model.index(4), ChatRowListModel::AgentResultRole).toMap().value("status").toString(), "completed");
    EXPECT_EQ(model.data(model.index(5), ChatRowListModel::BlockRole).toMap().value("tool_name").toString(), "Write");
    EXPECT_TRUE(model.data(model.index(5), ChatRowListModel::ToolResultRole).isNull()) << "no result yet";
    // The output keeps its tags here; the role passes the message text on as it is.
    EXPECT_EQ(model.data(model.index(8), ChatRowListModel::BashOutputRole).toString(), "<bash-stdout>a.txt</bash-stdout>");
    EXPECT_EQ(model.data(model.index(10), ChatRowListModel::TextRole).toString(), "Updated 3 memories");
    EXPECT_EQ(model.data(model.index(11), ChatRowListModel::TextRole).toString(), "You were fixing the build.");
    EXPECT_EQ(model.data(model.index(12), ChatRowListModel::TextRole).toString(), "另一台设备先修改了 INSTRUCTIONS.md");

    // In verbose mode a group row has no group view.
    NormalizedRow group;
    // Built by hand, since the display mode is an argument of chatRowKind and the same group can
    // be asked for in both modes.
    group.key = "group-x";
    group.isIterationGroup = true;
    group.groupChildren.push_back(rows[2]);
    EXPECT_EQ(chatRowKind(group, ChatDisplayMode::normal), ChatRowKind::group);
    EXPECT_EQ(chatRowKind(group, ChatDisplayMode::verbose), ChatRowKind::empty);
}

// The message's text is an empty output wrapper, so the attached usage data is what must make the
// row a contextUsage card. It is also the sole row: a report is no prompt and gets no avatar.
TEST(ChatRowListModel, AContextReportReachesItsCardAsTheUsageMap) {
    auto report = userMsg("c1", "<local-command-stdout></local-command-stdout>");
    auto data = std::make_shared<ContextUsageData>();
    data->modelName = QStringLiteral("m-1");
    data->totalTokens = 1200;
    data->contextWindow = 200000;
    report->contextUsageData = data;
    ChatRowListModel model;
    model.setRows(normalizeMessages(false, MessageList{report}, ChatDisplayMode::normal));
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.data(model.index(0), ChatRowListModel::KindRole).toString(), "contextUsage");
    const QVariantMap usage = model.data(model.index(0), ChatRowListModel::ContextUsageRole).toMap();
    EXPECT_EQ(usage.value("modelName").toString(), "m-1");
    EXPECT_EQ(usage.value("contextWindow").toLongLong(), 200000);
}

// The finish reason belongs to the whole message, while the mark goes on its text row: the
// thinking row of a1 stays unmarked although its answer was interrupted.
TEST(ChatRowListModel, OnlyTheTextOfAnAnswerCutOffFailedOrLostIsMarked) {
    auto cut = answerMsg("a1", {ThinkingBlock{"t"}, TextBlock{"half of it"}});
    cut->finishReason = QStringLiteral("interrupted");
    auto whole = answerMsg("a2", {TextBlock{"all of it"}});
    whole->finishReason = QStringLiteral("stop");
    auto failed = answerMsg("a3", {TextBlock{"Connection refused"}});
    failed->finishReason = QStringLiteral("error");
    // An answer whose text is empty must still have a text row, or there would be nowhere to show
    // that it was lost. It appears below as "unsaved: " with nothing after it.
    auto lost = answerMsg("a4", {TextBlock{""}});
    lost->finishReason = QStringLiteral("unsaved");
    ChatRowListModel model;
    model.setRows(normalizeMessages(false, MessageList{userMsg("p1", "tell me"), cut, userMsg("p2", "go on"), whole,
                                                       userMsg("p3", "and then"), failed, userMsg("p4", "last"), lost},
                                    ChatDisplayMode::normal));
    QStringList marked;
    for (int i = 0; i < model.rowCount(); ++i)
        if (const QString mark = model.data(model.index(i), ChatRowListModel::AnswerMarkRole).toString(); !mark.isEmpty())
            marked << mark + ": " + model.data(model.index(i), ChatRowListModel::TextRole).toString();
    EXPECT_EQ(marked, QStringList({"interrupted: half of it", "error: Connection refused", "unsaved: "}));
    // QML delegates reach a role by its name, so a role that data() answers but roleNames() leaves
    // out would not be visible to them.
    EXPECT_TRUE(model.roleNames().values().contains("answerMark"));
}

TEST(ChatRowHelpers, MemorySavedAndAgentResult) {
    // Without a payload the verb falls back to "Saved" and the count to 0, which takes the plural;
    // exactly one path takes the singular.
    const struct { Json payload; const char *text; } lines[] = {
        {Json::object(), "Saved 0 memories"},
        {Json::object({{"written_paths", Json::array({"a"})}}), "Saved 1 memory"},
        {Json::object({{"written_paths", Json::array({"a", "b", "c"})}, {"verb", "Updated"}}), "Updated 3 memories"},
    };
    for (const auto &l : lines) {
        SystemMessage m(SystemSubtype::memorySaved);
        m.payload = l.payload;
        EXPECT_EQ(memorySavedLineText(m), l.text);
    }
    // An absent status means that no data may come back: for text that is not JSON, for empty text
    // and for an array. If "data" holds an object, that object is used; if it holds a string, as
    // in the last case, the outer object is.
    const struct { const char *content; std::optional<const char *> status; } results[] = {
        {"not json", std::nullopt}, {"", std::nullopt}, {"[1,2]", std::nullopt},
        {R"({"status":"flat"})", "flat"}, {R"({"data":{"status":"nested"}})", "nested"},
        {R"({"data":"text","status":"outer"})", "outer"},
    };
    for (const auto &r : results) {
        SCOPED_TRACE(r.content);
        NormalizedRow row;
        row.message = userMsg("r", r.content);
        const auto data = agentResultData(&row);
        // Asserted before the block below, which dereferences both optionals.
        ASSERT_EQ(data.has_value(), r.status.has_value());
        if (data) { EXPECT_EQ(jsonString(*data, "status"), *r.status); }
    }
    EXPECT_FALSE(agentResultData(nullptr));
}

// The position leaves the label and moves into the link: "main.cpp:42:7" becomes line=42&col=7,
// with the path percent-encoded. Left as they are: a relative path without a leading "./", a path
// with a space, and an extension that is not recognised.
TEST(ChatRowText, LinkifiesFilePaths) {
    const struct { const char *in; const char *out; } cases[] = {
        {"/src/app/main.cpp:42:7 failed", "[/src/app/main.cpp](tl:///open_file?path=%2Fsrc%2Fapp%2Fmain.cpp&line=42&col=7) failed"},
        {"see (./lib/util.py) now", "see ([./lib/util.py](tl:///open_file?path=.%2Flib%2Futil.py)) now"},
        {"C:\\work\\cfg.json", "[C:\\work\\cfg.json](tl:///open_file?path=C%3A%5Cwork%5Ccfg.json)"},
        {"C:/work/cfg.json", "[C:/work/cfg.json](tl:///open_file?path=C%3A%2Fwork%2Fcfg.json)"},
        {"src/app/main.cpp stays", "src/app/main.cpp stays"},
        {"/a/my file.txt", "/a/my file.txt"},
        {"/a/archive.xyz", "/a/archive.xyz"},
        {"line one\n/etc/app.conf", "line one\n[/etc/app.conf](tl:///open_file?path=%2Fetc%2Fapp.conf)"},
        {"no paths here", "no paths here"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(linkifyFilePaths(QString::fromUtf8(c.in)), QString::fromUtf8(c.out));
    }
}

TEST(ChatRowText, LinksOpenOnlyWebPagesAndFiles) {
    ChatViews views{nullptr};
    using K = MarkdownLinkAction::Kind;
    // Links are accepted by scheme and, for tl, by action; what is not listed as openable ends as
    // none. A line that is no number is dropped and the file still opens, but a link without a
    // path does nothing.
    const struct { const char *href; K kind; const char *target; std::optional<int> line, col; } cases[] = {
        {"https://example.org/a?b=1", K::openUrl, "https://example.org/a?b=1", std::nullopt, std::nullopt},
        {"http://example.org", K::openUrl, "http://example.org", std::nullopt, std::nullopt},
        {"tl:///open_file?path=%2Fa%2Fb.cpp&line=42&col=7", K::openFile, "/a/b.cpp", 42, 7},
        {"tl:///open_file?path=%2Fa%2Fb.cpp&line=x", K::openFile, "/a/b.cpp", std::nullopt, std::nullopt},
        {"tl:///open_file?line=3", K::none, "", std::nullopt, std::nullopt},
        {"tl:///delete_everything?path=%2F", K::none, "", std::nullopt, std::nullopt},
        {"mailto:someone@example.org", K::none, "", std::nullopt, std::nullopt},
        {"file:///etc/passwd", K::none, "", std::nullopt, std::nullopt},
        {"javascript:alert(1)", K::none, "", std::nullopt, std::nullopt},
        {"", K::none, "", std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.href);
        const MarkdownLinkAction a = markdownLinkAction(QString::fromUtf8(c.href));
        EXPECT_EQ(a.kind, c.kind);
        if (c.kind == K::openUrl) { EXPECT_EQ(a.url, c.target); }
        if (c.kind == K::openFile) {
            EXPECT_EQ(a.path, c.target);
            EXPECT_EQ(a.line, c.line);
            EXPECT_EQ(a.column, c.col);
        }
    }
    // A linkified path round-trips through the handler.
    const QString md = linkifyFilePaths("/tmp/a b/x.md:3");
    EXPECT_EQ(md, "/tmp/a b/x.md:3") << "a path with a space is not linked";
    const QString linked = linkifyFilePaths("/tmp/a&b/x#1.md:3");
    EXPECT_EQ(linked, "/tmp/a&b/x#1.md:3") << "characters outside paths end the match";
    const QString ok = linkifyFilePaths("/tmp/q@2/x.md:3");
    // The Markdown has the form [path](link). Taking what follows the first "(" and dropping the
    // last character, the closing bracket, leaves the link alone; this works because the path has
    // no bracket in it.
    const MarkdownLinkAction a = markdownLinkAction(ok.section('(', 1).chopped(1));
    EXPECT_EQ(a.path, "/tmp/q@2/x.md");
    EXPECT_EQ(a.line, 3);

    QSignalSpy url(&views, &ChatViews::openUrlRequested);
    QSignalSpy file(&views, &ChatViews::openFileRequested);
    EXPECT_FALSE(views.openLink("mailto:x@y.z"));
    EXPECT_TRUE(views.openLink("tl:///open_file?path=%2Fa.cpp"));
    EXPECT_EQ(url.count(), 0);
    ASSERT_EQ(file.count(), 1);
    EXPECT_EQ(file.first().at(0).toString(), "/a.cpp");
    // A link without a line sends -1, since the signal carries a plain int and has no other way to
    // say "none".
    EXPECT_EQ(file.first().at(1).toInt(), -1);
}

TEST(ChatRowText, MarkdownRendersLinksInTheThemeColourAndDropsRawHtml) {
    ChatViews views{nullptr};
    // Paths are linkified first, so that the Markdown step sees them as ordinary links and gives
    // them the theme's colour along with any others.
    const QString html = views.markdownHtml(
        linkifyFilePaths("**bold** see /a/b.cpp:3 <img src=\"http://tracker.example/x.png\"><b>raw</b>"), "compact");
    // Both spellings of the ampersand mean the same link in HTML, so either is accepted.
    EXPECT_TRUE(html.contains("tl:///open_file?path=%2Fa%2Fb.cpp&amp;line=3") || html.contains("tl:///open_file?path=%2Fa%2Fb.cpp&line=3"));
    EXPECT_TRUE(html.contains("#16a34a", Qt::CaseInsensitive));
    EXPECT_FALSE(html.contains("<img")) << html.toStdString();
    EXPECT_FALSE(html.contains("<b>raw")) << "the model's own markup stays text at most";
}

TEST(ChatRowText, MarkdownImagesAreNeverFetchedAndWebOnesStayLinks) {
    // A picture in rich text is fetched as soon as the text is shown: an answer must not make the
    // machine call an address (a local one, or one that carries data out) without a click.
    ChatViews views{nullptr};
    const struct {
        const char *name;
        const char *markdown;
        const char *text;  // what shows in the image's place
        const char *href;  // the link it becomes ("" for none)
    } cases[] = {
        {"an address on the local network", "see ![router](http://192.168.1.1/reboot.png) now", "router", "http://192.168.1.1/reboot.png"},
        {"data carried out in the address", "![logo](https://tracker.example/p.png?d=secret)", "logo",
         "https://tracker.example/p.png?d=secret"},
        {"a local file", "![passwd](file:///etc/passwd)", "passwd", ""},
        {"a script address", "![x](javascript:alert(1))", "x", ""},
        {"inside a table cell", "| a |\n|---|\n| ![cell](http://10.0.0.1/c.png) |", "cell", "http://10.0.0.1/c.png"},
        {"two in one line", "![one](http://a.example/1.png) ![two](http://b.example/2.png)", "two", "http://b.example/2.png"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString html = views.markdownHtml(QString::fromUtf8(c.markdown), "compact");
        EXPECT_FALSE(html.contains("<img", Qt::CaseInsensitive)) << html.toStdString();
        QTextDocument doc;
        // Reading the HTML back into a document lets the test check the links and the visible text
        // themselves, independent of how the markup is written.
        doc.setHtml(html);
        EXPECT_TRUE(doc.toPlainText().contains(QString::fromUtf8(c.text))) << doc.toPlainText().toStdString();
        QStringList hrefs;
        // Walking from the first block by next() also reaches the blocks inside table cells. A
        // fragment is a run of text with one format, and a link shows as an anchor in that format.
        for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
            for (auto it = b.begin(); !it.atEnd(); ++it)
                if (it.fragment().charFormat().isAnchor()) hrefs << it.fragment().charFormat().anchorHref();
        // The first character of href is tested: an empty string means that the image must leave
        // no link at all, just its text.
        if (*c.href) { EXPECT_TRUE(hrefs.contains(QString::fromUtf8(c.href))) << hrefs.join(' ').toStdString(); }
        else { EXPECT_TRUE(hrefs.isEmpty()) << hrefs.join(' ').toStdString(); }
    }
}

TEST(ChatRowText, FencedCodeBlocksAreCutFromTheProse) {
    using K = MarkdownPiece::Kind;
    // A fence closes on a run of the same character at least as long as the opening one. In the
    // list item the fence is indented by three spaces, and as many are taken off its lines: "
    // -g x" has five and keeps two. Blank lines between two blocks make no prose piece of their
    // own.
    const struct {
        const char *name;
        const char *in;
        std::vector<MarkdownPiece> out;
    } cases[] = {
        {"prose, a block with its language, a table after it", "说明：\n\n```cpp\nint main() {\n  return 0;\n}\n```\n| a | b |\n|---|---|\n| 1 | 2 |",
         {{K::prose, "说明：", ""}, {K::code, "int main() {\n  return 0;\n}", "cpp"}, {K::prose, "| a | b |\n|---|---|\n| 1 | 2 |", ""}}},
        {"tildes, a longer closing run, words after the language", "~~~python title=x\nprint(1)\n~~~~",
         {{K::code, "print(1)", "python"}}},
        {"a shorter or other run inside does not close it", "````\n```\n~~~\n````",
         {{K::code, "```\n~~~", ""}}},
        {"a block still streaming runs to the end", "看：\n```js\nlet a = 1\nlet b",
         {{K::prose, "看：", ""}, {K::code, "let a = 1\nlet b", "js"}}},
        {"inline code on one line is no fence", "run ```ls``` now\n```ls``` too",
         {{K::prose, "run ```ls``` now\n```ls``` too", ""}}},
        {"a fence in a list item loses its indent", "1. 安装：\n   ```sh\n   npm i\n     -g x\n   ```\n2. 运行",
         {{K::prose, "1. 安装：", ""}, {K::code, "npm i\n  -g x", "sh"}, {K::prose, "2. 运行", ""}}},
        {"two blocks in a row and Windows line ends", "```a\r\n1\r\n```\r\n\r\n```b\r\n2\r\n```\r\n",
         {{K::code, "1", "a"}, {K::code, "2", "b"}}},
        {"an empty block", "```\n```", {{K::code, "", ""}}},
        {"no fences", "just **text**", {{K::prose, "just **text**", ""}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<MarkdownPiece> got = splitMarkdownCodeBlocks(QString::fromUtf8(c.in));
        // The sizes must agree before the loop, which indexes both lists.
        ASSERT_EQ(got.size(), c.out.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, c.out[i].kind) << i;
            EXPECT_EQ(got[i].text, c.out[i].text) << i;
            EXPECT_EQ(got[i].language, c.out[i].language) << i;
        }
    }
}

// The same path occurs in both parts: it has to become a link in the prose and stay plain in the
// code, both in the text to copy and in the HTML to show.
TEST(ChatRowText, TheTranscriptsMarkdownPiecesLinkPathsOnlyInTheProse) {
    ChatViews views{nullptr};
    const QVariantList pieces = views.markdownBlocks(
        "see /a/b.cpp:3\n\n```sh\ncat /a/b.cpp\n```", "compact", true);
    ASSERT_EQ(pieces.size(), 2);
    const QVariantMap prose = pieces[0].toMap(), code = pieces[1].toMap();
    EXPECT_EQ(prose.value("kind"), "prose");
    EXPECT_TRUE(prose.value("html").toString().contains("tl:///open_file")) << prose.value("html").toString().toStdString();
    EXPECT_EQ(code.value("kind"), "code");
    EXPECT_EQ(code.value("language"), "sh");
    EXPECT_EQ(code.value("code"), "cat /a/b.cpp") << "the code copies as written, without a link in it";
    EXPECT_FALSE(code.value("html").toString().contains("open_file"));
    // The code's rich text: monospace 11 px lines 16.5 px apart.
    QTextDocument doc;
    doc.setHtml(code.value("html").toString());
    const QTextBlock line = doc.begin();
    EXPECT_TRUE(line.begin().fragment().charFormat().fontFamilies().toStringList().contains("monospace"))
        << code.value("html").toString().toStdString();
    EXPECT_EQ(line.begin().fragment().charFormat().property(QTextFormat::FontPixelSize).toInt(), 11);
    // A minimum height lets a line with a taller glyph grow, where a fixed height would cut it.
    // The 16.5 px are 1.5 times the font's 11 px.
    EXPECT_EQ(line.blockFormat().lineHeightType(), QTextBlockFormat::MinimumHeight);
    EXPECT_DOUBLE_EQ(line.blockFormat().lineHeight(), 16.5);
}

// The output wrapper is removed, and a persisted-output wrapper inside it as well. Error output
// and text without a wrapper give an empty string, not the text itself.
TEST(ChatRowText, LocalCommandOutput) {
    EXPECT_EQ(localCommandMarkdownText("<local-command-stdout># Hi</local-command-stdout>"), "# Hi");
    EXPECT_EQ(localCommandMarkdownText("<local-command-stdout><persisted-output>saved</persisted-output></local-command-stdout>"), "saved");
    EXPECT_EQ(localCommandMarkdownText("<local-command-stderr>boom</local-command-stderr>"), "");
    EXPECT_EQ(localCommandMarkdownText("plain"), "");
}

TEST(MessageBubble, InlineChipsFollowTheMessagesReferences) {
    using K = BubbleSegment::Kind;
    auto kinds = [](const std::vector<BubbleSegment> &segs) {
        QString out;
        for (const auto &s : segs) out += s.kind == K::text ? "T(" + s.text + ")" : s.kind == K::image ? "I(" + s.text + ")" : "F(" + s.text + ")";
        return out;
    };
    const ChatImageRef image2{2, "file:///a.png", std::nullopt};
    const ChatImageRef image1{1, "file:///b.png", std::nullopt};
    EXPECT_EQ(kinds(userTextSegments("look [Image #2]", {image2}, {})), "T(look )I([Image #2])");
    // A marker becomes a chip if the message has an image with that number; the image here is
    // number 1, so "[Image #2]" remains text.
    EXPECT_EQ(kinds(userTextSegments("look [Image #2]", {image1}, {})), "T(look [Image #2])");
    const ChatFileRef ref{"/a.cpp", 3, 5};
    // One reference claims one occurrence. Two equal references therefore cover both places, and
    // in the next check the second finds nothing left and makes no chip.
    EXPECT_EQ(kinds(userTextSegments("/a.cpp:3-5 and /a.cpp:3-5", {}, {ref, ref})), "F(/a.cpp:3-5)T( and )F(/a.cpp:3-5)");
    EXPECT_EQ(kinds(userTextSegments("/a.cpp:3-5 once", {}, {ref, ref})), "F(/a.cpp:3-5)T( once)");
    EXPECT_EQ(kinds(userTextSegments("/a.cpp:3-5 [Image #2]", {image2}, {ref})), "F(/a.cpp:3-5)T( )I([Image #2])");
    // A file that the text does not mention makes no chip, and neither does an empty path, which
    // would otherwise match at every position.
    EXPECT_EQ(kinds(userTextSegments("nothing", {}, {ChatFileRef{"/b.cpp"}, ChatFileRef{""}})), "T(nothing)");

    // The width is held between 220 and 680. In between, 800 gives 560, which is 70 per cent; the
    // same share would be 70 for 100 and 1400 for 2000, and both are brought back to the limits.
    EXPECT_EQ(bubbleMaxWidth(100), 220);
    EXPECT_EQ(bubbleMaxWidth(800), 560);
    EXPECT_EQ(bubbleMaxWidth(2000), 680);
}

TEST(MessageBubble, MergedTimestamps) {
    // A fixed present keeps the results independent of the day the test runs. The 11th is six days
    // back and still shown by weekday; the 10th is seven days back and shown by date, and a time
    // in the future also takes the date form.
    const QDateTime now(QDate(2026, 12, 17), QTime(10, 0));  // a Thursday
    const struct { QDateTime time; const char *text; } cases[] = {
        {QDateTime(QDate(2026, 12, 17), QTime(8, 5)), "08:05"},
        {QDateTime(QDate(2026, 12, 16), QTime(23, 59)), "昨天 23:59"},
        {QDateTime(QDate(2026, 12, 11), QTime(9, 0)), "星期五 09:00"},
        {QDateTime(QDate(2026, 12, 10), QTime(9, 0)), "12月10日 09:00"},
        {QDateTime(QDate(2025, 3, 4), QTime(9, 0)), "2025年3月4日 09:00"},
        {QDateTime(QDate(2026, 12, 18), QTime(9, 0)), "12月18日 09:00"},
    };
    for (const auto &c : cases) EXPECT_EQ(formatMergedTimestamp(c.time, now), QString::fromUtf8(c.text));
    EXPECT_TRUE(shouldShowMergedTimestamp(now, std::nullopt));
    // The gap has to reach 300 seconds: 299 is too short. The last check swaps the direction, so
    // the distance counts and not which of the two times is earlier. With no second time the stamp
    // is shown.
    EXPECT_FALSE(shouldShowMergedTimestamp(now, now.addSecs(-299)));
    EXPECT_TRUE(shouldShowMergedTimestamp(now, now.addSecs(-300)));
    EXPECT_TRUE(shouldShowMergedTimestamp(now, now.addSecs(300)));
}

TEST(ChatErrorBody, SortsErrorsIntoThreeCards) {
    ChatViews views{nullptr};
    // The first text matches two categories, since it names the connection and the API key; the
    // network has to win.
    const struct { const char *text; ChatErrorCategory category; } cases[] = {
        {"ClientException: Connection closed while receiving data; API 密钥", ChatErrorCategory::networkRestriction},
        {"HandshakeException: WRONG_VERSION_NUMBER", ChatErrorCategory::networkRestriction},
        {"StateError: 模型的 API 密钥缺失", ChatErrorCategory::missingConfig},
        {"key REPLACE_ME in config", ChatErrorCategory::missingConfig},
        {"HTTP 500", ChatErrorCategory::unknown},
    };
    for (const auto &c : cases) EXPECT_EQ(classifyChatError(QString::fromUtf8(c.text)), c.category) << c.text;
    EXPECT_EQ(chatErrorMessage("StateError: 模型的 API 密钥缺失"), "模型的 API 密钥缺失");
    // Exactly the limit, so the text stays whole; one more character, 241, cuts it back to 240 and
    // adds the ellipsis.
    const QString exact(240, 'x');
    EXPECT_EQ(chatErrorRawText(exact), exact);
    EXPECT_EQ(chatErrorRawText(exact + "y"), exact + "…");
    EXPECT_EQ(views.humanizeSmallFastError("Bad state: no model"), "no model");
    // The prefix is removed at the start of the text and nowhere else.
    EXPECT_EQ(views.humanizeSmallFastError("Other: Bad state: x"), "Other: Bad state: x");
    EXPECT_TRUE(views.isCreditsError("HTTP 402 Payment Required", 0));
    // An unset QVariant converts to 0 as an int, so it must be told apart from a real 0 before
    // converting: an unknown value does not make this a credits error, while 0 does.
    EXPECT_FALSE(views.isCreditsError("HTTP 402 Payment Required", QVariant()));
    EXPECT_FALSE(views.isCreditsError("HTTP 402 Payment Required", 5));
}

TEST(PersonaMenu, OffersEnabledPersonasAndAStaleCurrentOneFirst) {
    // The order of this list is the order offered. The persona "general" carries alwaysEnabled, so
    // it appears below even where the enabled list leaves it out.
    const QVariantList registered = {
        QVariantMap{{"id", "general"}, {"alwaysEnabled", true}}, QVariantMap{{"id", "pomology"}},
        QVariantMap{{"id", "cooking"}}, QVariantMap{{"id", "dev"}}, QVariantMap{{"id", "office"}},
    };
    auto ids = [](const QVariantList &list) {
        QStringList out;
        for (const QVariant &v : list) out << v.toMap().value("id").toString() + (v.toMap().value("current").toBool() ? "*" : "");
        return out;
    };
    EXPECT_EQ(ids(offeredPersonas(registered, "general", {"general", "office"})), (QStringList{"general*", "office"}));
    // The current persona, cooking, is not enabled any more but stays on offer, moved to the front
    // although it is registered third. An enabled current one keeps its usual place.
    EXPECT_EQ(ids(offeredPersonas(registered, "cooking", {"office"})), (QStringList{"cooking*", "general", "office"}));
    // A current id that is not registered has no entry to show, so it is left out and nothing is
    // marked as current.
    EXPECT_EQ(ids(offeredPersonas(registered, "nobody", {"dev"})), (QStringList{"general", "dev"}));
    EXPECT_EQ(ids(offeredPersonas(registered, "dev", {})), (QStringList{"dev*", "general"}));
}

}  // namespace TL_UNITY_ID
