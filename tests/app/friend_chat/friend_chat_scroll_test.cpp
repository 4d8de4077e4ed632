// How an open conversation scrolls and which call signals it acts on: unread counting on opening,
// arrivals at and away from the newest end, the user's messages from another device, frozen rows
// and their release, the anchor search, and call signals acted on once.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QtTest/QTest>

#include <qcoro/qcorotimer.h>

#include "app/friend_chat/fc_call_signals.h"
#include "app/friend_chat/fc_chat_scroll.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC);

LocalFriendMessage row(const QString &id, const QString &from, int second, const QString &type = "text", qint64 seq = 1,
                       const QString &payload = "{}") {
    LocalFriendMessage m;
    m.id = id;
    m.senderId = from;
    m.receiverId = from == "me" ? "f" : "me";
    m.msgType = type;
    m.userSeq = seq;
    m.payload = payload;
    m.createdAt = t0.addSecs(second);
    return m;
}

struct Probe {
    std::optional<QDateTime> lastRead;
    int markReads = 0;
    int loaderDelayMs = 0;
    std::unique_ptr<FcChatScrollModel> model;
    QList<std::pair<qreal, int>> scrolls;

    Probe(std::optional<QDateTime> read = std::nullopt, int delay = 0) : lastRead(read), loaderDelayMs(delay) {
        model = std::make_unique<FcChatScrollModel>(
            [this]() -> QCoro::Task<std::optional<QDateTime>> {
                if (loaderDelayMs > 0) {
                    QTimer t;
                    t.setSingleShot(true);
                    t.start(loaderDelayMs);
                    co_await t;
                }
                co_return std::as_const(lastRead);  // a copy: co_return of a member moves it out
            },
            "me", [this] { ++markReads; });
        QObject::connect(model.get(), &FcChatScrollModel::scrollRequested, [this](qreal o, int ms) { scrolls.append({o, ms}); });
        model->setAttached(true);
        model->setViewportHeight(500);
        model->setMaxExtent(5000);
    }
    void settle(int ms = 80) { QTest::qWait(ms); }
};

}  // namespace

TEST(FriendChatScroll, OpeningCountsReceivedMessagesAfterTheReadMarkerAndAnchorsTheOldest) {
    Probe p;  // no read marker: everything received counts
    p.model->feed({row("a", "f", 1), row("b", "me", 2), row("c", "f", 3, "image"), row("call", "f", 4, "rtc_call"), row("d", "f", 5, "audio")});
    p.settle();
    EXPECT_EQ(p.model->unreadCount(), 3);
    EXPECT_EQ(p.model->firstUnreadId(), QString("a"));
    EXPECT_TRUE(p.model->unreadCapsuleShown()) << "the anchor row is not in view";
    EXPECT_EQ(p.markReads, 1);

    Probe q(t0.addSecs(3));
    q.model->feed({row("a", "f", 1), row("c", "f", 3), row("call", "f", 4, "rtc_call"), row("d", "f", 5)});
    q.settle();
    EXPECT_EQ(q.model->unreadCount(), 1);
    EXPECT_EQ(q.model->firstUnreadId(), QString("d"));

    // The first unread message deleted: no capsule, no count.
    q.model->feed({row("a", "f", 1), row("c", "f", 3)});
    EXPECT_EQ(q.model->unreadCount(), 0);
    EXPECT_FALSE(q.model->unreadCapsuleShown());
}

TEST(FriendChatScroll, RowsDeliveredBeforeTheMarkerIsKnownArePrimedFromTheLatestListOnly) {
    Probe p(std::nullopt, 50);
    p.model->feed({row("a", "f", 1)});
    p.model->feed({row("a", "f", 1), row("b", "f", 2)});
    EXPECT_FALSE(p.model->primed());
    p.settle(150);
    EXPECT_EQ(p.model->unreadCount(), 2);
    // Both rows are known: nothing more arrives.
    p.model->setOffset(300);
    p.model->feed({row("a", "f", 1), row("b", "f", 2)});
    EXPECT_EQ(p.model->frozenCount(), 0);
}

TEST(FriendChatScroll, AnArrivalScrollsDownWithin80PixelsAndIsHeldBackBeyond) {
    Probe p(t0.addSecs(100));
    p.model->feed({row("a", "f", 1)});
    p.settle();
    const int readsAfterOpen = p.markReads;

    p.model->setOffset(80);
    p.model->feed({row("a", "f", 1), row("b", "f", 2)});
    p.settle();
    EXPECT_EQ(p.model->frozenCount(), 0);
    ASSERT_EQ(p.scrolls.size(), 1);
    EXPECT_EQ(p.scrolls.back(), (std::pair<qreal, int>{0, 200}));
    EXPECT_EQ(p.markReads, readsAfterOpen + 1);

    p.model->setOffset(81);
    p.model->feed({row("a", "f", 1), row("b", "f", 2), row("c", "f", 3)});
    EXPECT_EQ(p.model->frozenCount(), 1);
    const QList<LocalFriendMessage> all{row("a", "f", 1), row("b", "f", 2), row("c", "f", 3)};
    EXPECT_EQ(p.model->visible(all).size(), 2);

    // A state change of a known row is no arrival; the user's own send shows the frozen rows.
    p.model->feed({row("a", "f", 1), row("b", "f", 2), row("c", "f", 3), row("mine", "me", 4, "text", -1)});
    EXPECT_EQ(p.model->frozenCount(), 0);
    p.settle();
    EXPECT_EQ(p.scrolls.back(), (std::pair<qreal, int>{0, 200}));

    // Far away (more than 1.5 screens) the way down is a jump.
    p.model->setOffset(900);
    p.model->feed({row("a", "f", 1), row("b", "f", 2), row("c", "f", 3), row("mine", "me", 4, "text", -1), row("own", "me", 5, "text", -1)});
    p.settle();
    EXPECT_EQ(p.scrolls.back(), (std::pair<qreal, int>{0, 0}));
}

TEST(FriendChatScroll, TheUsersMessagesFromAnotherDeviceKeepAViewAtTheNewestEndThere) {
    Probe p(t0.addSecs(100));
    p.model->feed({row("a", "f", 1)});
    p.settle();
    const int readsAfterOpen = p.markReads;

    // The rows move past the end of a view at the newest end: it follows them down.
    p.model->setOffset(40);
    p.model->feed({row("a", "f", 1), row("x", "me", 2), row("y", "me", 3)});
    p.settle();
    ASSERT_EQ(p.scrolls.size(), 1);
    EXPECT_EQ(p.scrolls.back(), (std::pair<qreal, int>{0, 200}));
    EXPECT_EQ(p.markReads, readsAfterOpen) << "the user's own messages mark nothing read";

    // Further up the view stays where the user reads, and nothing is held back.
    p.model->setOffset(300);
    p.model->feed({row("a", "f", 1), row("x", "me", 2), row("y", "me", 3), row("z", "me", 4)});
    p.settle();
    EXPECT_EQ(p.scrolls.size(), 1);
    EXPECT_EQ(p.model->frozenCount(), 0);
}

TEST(FriendChatScroll, ReachingTheNewestEndOrTheCapsuleReleasesFrozenRowsAndMarksRead) {
    Probe p(t0.addSecs(100));
    p.model->feed({row("a", "f", 1)});
    p.settle();
    p.model->setOffset(400);
    p.model->feed({row("a", "f", 1), row("b", "f", 2), row("c", "f", 3), row("d", "f", 4)});
    EXPECT_EQ(p.model->frozenCount(), 3);
    const int reads = p.markReads;
    p.model->jumpToLatest();
    EXPECT_EQ(p.model->frozenCount(), 0);
    EXPECT_EQ(p.markReads, reads + 1);

    p.model->feed({row("a", "f", 1), row("b", "f", 2), row("c", "f", 3), row("d", "f", 4), row("e", "f", 5)});
    EXPECT_EQ(p.model->frozenCount(), 1);
    p.model->setOffset(1.0);
    EXPECT_EQ(p.model->frozenCount(), 0);
    EXPECT_EQ(p.markReads, reads + 2);

    // At half a pixel no scroll starts.
    const auto before = p.scrolls.size();
    p.model->setOffset(0.5);
    p.model->jumpToLatest();
    p.settle();
    EXPECT_EQ(p.scrolls.size(), before);
}

TEST(FriendChatScroll, RevealClimbsByNinetyPercentOfAScreenAndStopsAtTheOldestEnd) {
    Probe p;
    p.model->feed({row("a", "f", 1)});
    p.settle();
    p.model->setMaxExtent(1200);
    QObject::connect(p.model.get(), &FcChatScrollModel::scrollRequested, [&p](qreal o, int) { p.model->setOffset(o); });
    QCoro::waitFor(p.model->revealFirstUnreadNow());
    QList<qreal> offsets;
    for (const auto &s : p.scrolls) offsets << s.first;
    EXPECT_EQ(offsets, (QList<qreal>{450, 900, 1200}));
    EXPECT_FALSE(p.model->unreadCapsuleShown());

    // Once the anchor row is built it is revealed.
    QSignalSpy reveal(p.model.get(), &FcChatScrollModel::anchorRevealRequested);
    p.model->setAnchorBuilt(true);
    QCoro::waitFor(p.model->revealFirstUnreadNow());
    EXPECT_EQ(reveal.size(), 1);
}

namespace {
LocalFriendMessage signal(const QString &id, const QString &from, qint64 seq, const QString &action, const QString &channel,
                          const QString &callType = "video") {
    const QString payload = callType.isEmpty()
                                ? QStringLiteral(R"({"action":"%1","channel_id":"%2"})").arg(action, channel)
                                : QStringLiteral(R"({"action":"%1","channel_id":"%2","call_type":"%3"})").arg(action, channel, callType);
    return row(id, from, int(seq), "rtc_call", seq, payload);
}
}  // namespace

TEST(FriendCallSignals, OnlyNewSignalsActOnceAndAnInviteWithItsHangupIsTheHangup) {
    FcCallSignalTracker t;
    QList<LocalFriendMessage> rows{signal("old", "f", 1, "invite", "c0")};
    EXPECT_TRUE(t.handle(rows, "me").isEmpty()) << "an invitation present on opening opens no dialog";

    rows << signal("i1", "f", 2, "invite", "c1");
    auto events = t.handle(rows, "me");
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].kind, RtcSignalEvent::incomingInvite);
    EXPECT_EQ(events[0].callType, QStringLiteral("video"));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(t.handle(rows, "me").isEmpty()) << "rebuilds act no more";

    rows << signal("i2", "f", 3, "invite", "c2") << signal("h2", "f", 4, "hangup", "c2");
    events = t.handle(rows, "me");
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].kind, RtcSignalEvent::friendReply);
    EXPECT_EQ(rtcReplyToast(events[0].action), QStringLiteral("对方已挂断"));

    // The user's own signals raise the watermark but act on nothing.
    rows << signal("mine", "me", 5, "invite", "c3");
    EXPECT_TRUE(t.handle(rows, "me").isEmpty());
    EXPECT_EQ(t.watermark(), 5);

    // Two invitations on two channels open two dialogs; a signal without a call type is audio.
    rows << signal("i4", "f", 6, "invite", "c4") << signal("i5", "f", 7, "invite", "c5", "");
    events = t.handle(rows, "me");
    ASSERT_EQ(events.size(), 2);
    EXPECT_EQ(events[1].callType, QStringLiteral("audio"));

    // Switching away and back counts everything as seen.
    t.reset();
    EXPECT_TRUE(t.handle(rows, "me").isEmpty());
}

}  // namespace TL_UNITY_ID
