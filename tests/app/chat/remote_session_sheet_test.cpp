// The remote session sheet's model: what it sends, which host signals it takes, how deltas
// splice into the held window, the status texts, and the permission cards walked one dialog at a
// time.
#include <gtest/gtest.h>

#include <QTest>

#include "app/chat/remote_session_sheet.h"
#include "chat_session/cc_remote_control_host.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Takes the place of the real service on both sides of the model: what the model sends is recorded
// in order, and what a host would send is emitted straight from the test. The checks after an emit
// run with no event loop in between, so they rely on the model handling the signal before
// deliver() returns.
class FakeChannel : public RemoteControlService {
public:
    std::vector<Json> sent;
    void start() override {}
    void stop() override {}
    void sendSignal(const QString &type, const Json &fields) override {
        // The type goes in first and the fields are merged over it, so a field named "type" would
        // replace it.
        Json payload = Json{{"type", type}};
        payload.update(fields);
        sent.push_back(payload);
    }
    Json presence() const override { return Json::object(); }
    QString deviceId() const override { return "phone-1"; }
    // The type is written both into the JSON and beside it in the RemoteSignal, so the two agree
    // whichever one the receiver reads.
    void deliver(const QString &type, Json fields) {
        fields["type"] = type;
        Q_EMIT signalReceived(RemoteSignal{type, fields});
    }
    std::vector<Json> sentOf(const QString &type) const {
        std::vector<Json> out;
        for (const Json &s : sent)
            if (s["type"] == type.toStdString()) out.push_back(s);
        return out;
    }
};

// The number in each text is its absolute index: messages(30, 20) gives m30 to m49, which fits a
// window whose "index" is 30.
Json messages(int from, int count, const char *type = "user") {
    Json out = Json::array();
    for (int i = from; i < from + count; ++i) out.push_back(Json{{"type", type}, {"content", "m" + std::to_string(i)}});
    return out;
}

class RemoteSessionSheetTest : public ::testing::Test {
protected:
    // Declared before the sheet and so destroyed after it, because the sheet is handed a pointer
    // to it.
    FakeChannel channel;
    RemoteSessionSheetModel sheet;
    // The service is set before opening, since opening is what sends the attach. Every test
    // therefore starts with that signal already in channel.sent[0].
    void SetUp() override {
        sheet.setService(&channel);
        sheet.open("conv-1");
    }
    // Fills in the address only where the test gave none, so a test can aim at another device or
    // conversation. It cannot leave "to" out; that case has to emit the signal itself.
    void host(const QString &type, Json fields) {
        if (!fields.contains("session_id")) fields["session_id"] = "conv-1";
        if (!fields.contains("to")) fields["to"] = "phone-1";
        channel.deliver(type, fields);
    }
    QStringList shown() const {
        QStringList out;
        for (const QVariant &m : sheet.messages()) out << m.toMap().value("text").toString();
        return out;
    }
};

}  // namespace

TEST_F(RemoteSessionSheetTest, AttachesOnOpenAndDetachesOnCloseEveryoneCarryingTheConversationAndDevice) {
    EXPECT_EQ(sheet.statusText(), QString("连接中…"));
    EXPECT_EQ(sheet.emptyText(), QString("正在连接宿主…"));
    EXPECT_TRUE(sheet.sendInput("  你好  "));
    EXPECT_FALSE(sheet.sendInput("   \n")) << "blank text sends nothing and keeps the field";
    sheet.cancelTurn();
    sheet.close();
    // Attach, input, cancel and detach make four; the blank input added none.
    ASSERT_EQ(channel.sent.size(), 4u);
    EXPECT_EQ(channel.sent[0], Json({{"type", "attach"}, {"session_id", "conv-1"}, {"from", "phone-1"}}));
    EXPECT_EQ(channel.sent[1], Json({{"type", "input"}, {"text", "你好"}, {"session_id", "conv-1"}, {"from", "phone-1"}}));
    EXPECT_EQ(channel.sent[2]["type"], "cancel_turn");
    EXPECT_EQ(channel.sent[3]["type"], "detach");
    EXPECT_EQ(channel.sent[3]["session_id"], "conv-1");
}

TEST_F(RemoteSessionSheetTest, SnapshotConnectsAndDeltasReplaceFromTheirIndex) {
    host("delta", {{"index", 0}, {"messages", messages(0, 1)}});
    EXPECT_TRUE(shown().isEmpty()) << "held, not shown before the first snapshot";
    // The snapshot replaces the one message held so far, giving 20 rows and not 21. Its index, 30,
    // becomes the base from which later delta offsets are counted.
    host("snapshot", {{"index", 30}, {"messages", messages(30, 20)}});
    EXPECT_EQ(sheet.statusText(), QString("已连接（20 条消息）"));
    EXPECT_EQ(shown().size(), 20);

    // 49 - 30 = 19, the last of the 20 held rows, so the count stays and only the text changes.
    host("delta", {{"index", 49}, {"messages", Json::array({{{"type", "assistant"}, {"content", "改过"}}})}});
    EXPECT_EQ(sheet.heldCount(), 20) << "offset 19 replaces the last";
    EXPECT_EQ(shown().last(), QString("改过"));
    // 50 - 30 = 20 equals the held count: nothing is replaced and the window grows by one.
    host("delta", {{"index", 50}, {"messages", messages(50, 1)}});
    EXPECT_EQ(sheet.heldCount(), 21) << "offset 20 appends";
    // 10 - 30 = -20 lies before the window, so this goes on the end (22), as does the next one
    // without an index (23).
    host("delta", {{"index", 10}, {"messages", messages(99, 1)}});
    host("delta", {{"messages", messages(100, 1)}});
    EXPECT_EQ(sheet.heldCount(), 23) << "a negative offset or no index only appends";

    // Another device's or another conversation's window, or a missing "to", changes nothing.
    host("snapshot", {{"to", "laptop-2"}, {"index", 0}, {"messages", Json::array()}});
    host("snapshot", {{"session_id", "conv-2"}, {"index", 0}, {"messages", Json::array()}});
    // Built by hand because host() would add the missing "to".
    Json noTo{{"type", "snapshot"}, {"session_id", "conv-1"}, {"index", 0}, {"messages", Json::array()}};
    Q_EMIT channel.signalReceived(RemoteSignal{"snapshot", noTo});
    // Each of the three refused snapshots is empty, so accepting even one would have brought the
    // count to 0.
    EXPECT_EQ(sheet.heldCount(), 23);
    host("snapshot", {{"to", ""}, {"index", 0}, {"messages", Json::array()}});
    EXPECT_EQ(sheet.statusText(), QString("已连接（0 条消息）")) << "an empty \"to\" is for everyone";
    EXPECT_EQ(sheet.emptyText(), QString("暂无消息"));
}

TEST_F(RemoteSessionSheetTest, MessageTextsAndTheTimeout) {
    EXPECT_EQ(RemoteSessionSheetModel::messageText({{"type", "user"}, {"content", Json::array()}}), QString("[附件]"));
    EXPECT_EQ(RemoteSessionSheetModel::messageText({{"type", "assistant"}, {"content", ""}}), QString("[工具调用]"));
    EXPECT_EQ(RemoteSessionSheetModel::messageText({{"type", "assistant"}, {"content", "好的"}}), QString("好的"));

    // No snapshot is sent, and the wait runs the event loop so that the sheet's own timer can
    // fire; 7000 ms is the upper limit for that.
    EXPECT_TRUE(QTest::qWaitFor([&] { return sheet.timedOut(); }, 7000));
    EXPECT_EQ(sheet.statusText(), QString("宿主未响应（可能未开启「允许被其他机器远程」）"));
    host("snapshot", {{"index", 0}, {"messages", messages(0, 2)}});
    EXPECT_EQ(sheet.statusText(), QString("已连接（2 条消息）")) << "a late snapshot still connects";
}

TEST_F(RemoteSessionSheetTest, PermissionCardsAreAnsweredOneDialogAtATime) {
    // The card names no button labels, so the two checked below are the model's defaults.
    host("permission_card", {{"kind", "confirm"}, {"title", "运行命令"}, {"description", "ls"}});
    EXPECT_EQ(sheet.dialog().value("title").toString(), QString("运行命令"));
    EXPECT_EQ(sheet.dialog().value("confirmLabel").toString(), QString("允许"));
    EXPECT_EQ(sheet.dialog().value("cancelLabel").toString(), QString("拒绝"));
    host("permission_card", {{"kind", "confirm"}, {"title", "第二张"}});
    EXPECT_EQ(sheet.dialog().value("title").toString(), QString("运行命令")) << "the second card is dropped";
    sheet.answerConfirm(true);
    // Dropped means not queued: the second card does not come up once the first is answered.
    EXPECT_TRUE(sheet.dialog().isEmpty());

    // Two questions, the first closed without a pick: one dismissal, the second never asked.
    const Json q1{{"question", "颜色?"}, {"header", "颜色"}, {"options", Json::array({{{"label", "绿"}}, {{"label", "红"}}})}};
    // Has no "question", so its header serves both as the dialog's title and as the key of its
    // answer.
    const Json q2{{"header", "大小"}, {"options", Json::array({{{"label", "大"}}})}};
    host("permission_card", {{"kind", "choice"}, {"questions", Json::array({q1, q2})}});
    EXPECT_EQ(sheet.dialog().value("title").toString(), QString("颜色?"));
    // An empty pick stands for closing the dialog and ends the whole card, not just this question.
    sheet.answerChoice("");
    EXPECT_TRUE(sheet.dialog().isEmpty());

    // Answered through: keyed by the question, else the header.
    host("permission_card", {{"kind", "choice"}, {"questions", Json::array({q1, q2})}});
    // The first pick only moves on to the next question; one resolution with both answers goes out
    // after the last.
    sheet.answerChoice("绿");
    EXPECT_EQ(sheet.dialog().value("title").toString(), QString("大小"));
    sheet.answerChoice("大");
    // Questions without labelled options are skipped: an empty answer set, not dismissed.
    host("permission_card", {{"kind", "choice"}, {"questions", Json::array({{{"question", "?"}, {"options", Json::array({{{"label", ""}}})}}})}});
    // An unknown kind gets no resolution, which the count below confirms.
    host("permission_card", {{"kind", "other"}});

    const auto answers = channel.sentOf("permission_resolution");
    // One each for the confirmation, the dismissal, the answered pair and the card with nothing to
    // ask.
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0]["kind"], "confirm");
    EXPECT_EQ(answers[0]["choice"], "allow");
    EXPECT_EQ(answers[0]["session_id"], "conv-1");
    // Compared as a whole object: a dismissal carries no "answers" at all, unlike the empty set in
    // answers[3].
    EXPECT_EQ(answers[1], Json({{"type", "permission_resolution"}, {"kind", "choice"}, {"dismissed", true}, {"session_id", "conv-1"}, {"from", "phone-1"}}));
    EXPECT_EQ(answers[2]["answers"], Json({{"颜色?", "绿"}, {"大小", "大"}}));
    EXPECT_EQ(answers[2]["dismissed"], false);
    EXPECT_EQ(answers[3]["answers"], Json::object());
    EXPECT_EQ(answers[3]["dismissed"], false);
}

// Outside the fixture, whose SetUp would attach a channel. Each call has to cope with a null
// service.
TEST(RemoteSessionSheetWithoutService, StaysConnectingAndSendsNothing) {
    RemoteSessionSheetModel sheet;
    sheet.setService(nullptr);
    sheet.open("conv-1");
    // True here means the text was not blank, not that it reached a host.
    EXPECT_TRUE(sheet.sendInput("hi"));
    sheet.cancelTurn();
    EXPECT_EQ(sheet.statusText(), QString("连接中…"));
    EXPECT_EQ(sheet.emptyText(), QString("正在连接宿主…"));
    sheet.close();
}

}  // namespace TL_UNITY_ID
