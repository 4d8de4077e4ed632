// The friend chat's derived state without a backend: the notification bridge's baselines,
// previews, names and sound gap; the latest message and unread peers; display names; the seen
// marks and read markers kept in the preferences; each friend's unsent text.
#include <gtest/gtest.h>

#include <QMetaProperty>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimeZone>

#include "app/composer/command_bar_model.h"
#include "app/friend_chat/fc_chat_page.h"
#include "app/friend_chat/fc_display_name.h"
#include "app/friend_chat/fc_message_notifications.h"
#include "app/friend_chat/fc_message_streams.h"
#include "app/friend_chat/fc_request_state.h"
#include "app/friend_chat/fc_friendships_controller.h"
#include "app/friend_chat/friend_chat_context.h"
#include "services/sync/local_database.h"
#include "support/coro_test.h"
#include "utils/preferences.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

const QString me = QStringLiteral("me"), friendId = QStringLiteral("f1");
const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC);

LocalFriendMessage message(const QString &from, const QString &to, qint64 seq, int second = 0, const QString &type = "text",
                           const QString &content = "hi") {
    LocalFriendMessage m;
    m.id = QStringLiteral("m%1-%2").arg(seq).arg(second);
    m.senderId = from;
    m.receiverId = to;
    m.msgType = type;
    m.content = content;
    m.userSeq = seq;
    m.createdAt = t0.addSecs(second);
    return m;
}

struct BridgeProbe {
    QStringList sounds;
    QStringList notes;
    QList<LocalFriendship> friendships;
    QHash<QString, RemoteUserRow> profiles;
    QHash<QString, QDateTime> lastRead;
    std::unique_ptr<FriendMessageNotificationBridge> bridge;
    qint64 nowMs = 1'000'000;

    explicit BridgeProbe(bool paused = false) {
        bridge = std::make_unique<FriendMessageNotificationBridge>(
            FriendMessageNotificationSources{[] { return std::optional<QString>(me); }, [this] { return friendships; },
                                             [this] { return profiles; }, [this] { return lastRead; }},
            FriendMessageNotificationSinks{[this](const QString &a) { sounds << a; },
                                           [this](const QString &t, const QString &b) { notes << t + u'|' + b; }});
        bridge->clockMs = [this] { return nowMs; };
        bridge->start(paused);
    }
};

TEST(FriendMessageNotifications, TheFirstListIsTheBaselineAndOnlyNewReceivedRowsAnnounce) {
    BridgeProbe p;
    p.bridge->onMessages({});  // still loading: the baseline is 0
    p.bridge->onMessages({message(me, friendId, 5), message(friendId, me, -1), message(friendId, me, -2), message(friendId, me, 0)});
    EXPECT_TRUE(p.sounds.isEmpty()) << "sent, optimistic, failed and unnumbered rows announce nothing";
    p.bridge->onMessages({message(friendId, me, 3)});
    EXPECT_EQ(p.sounds, QStringList{FriendMessageNotificationBridge::messageSound});
    // Within 600 ms the same sound is dropped.
    p.nowMs += 599;
    p.bridge->onMessages({message(friendId, me, 3), message(friendId, me, 4)});
    EXPECT_EQ(p.sounds.size(), 1);
    // An old list (nothing above the highest) announces nothing either.
    p.nowMs += 1;
    p.bridge->onMessages({message(friendId, me, 2)});
    EXPECT_EQ(p.sounds.size(), 1);
    p.bridge->onMessages({message(friendId, me, 9)});
    EXPECT_EQ(p.sounds.size(), 2);
}

TEST(FriendMessageNotifications, WhilePausedANotificationNamesTheSenderAndPreviewsTheNewest) {
    BridgeProbe p(true);
    p.bridge->onMessages({message(friendId, me, 1)});
    p.friendships = {LocalFriendship{me, friendId, "accepted", QStringLiteral("  小王 ")}};
    const QString long65 = QString(65, u'字');
    p.bridge->onMessages({message(friendId, me, 1), message(friendId, me, 2, 1), message(friendId, me, 3, 2, "text", long65)});
    ASSERT_EQ(p.notes.size(), 1);
    EXPECT_EQ(p.notes.front(), QStringLiteral("小王（3条未读）|") + QString(64, u'字') + QStringLiteral("…"));
    EXPECT_TRUE(p.sounds.isEmpty());

    // A request plays its sound even while paused; one sent again (a later mtime) plays again.
    LocalFriendship request{me, "f2", "pending_received"};
    request.mtime = t0;
    p.bridge->onFriendRequests({});
    p.bridge->onFriendRequests({request});
    EXPECT_EQ(p.sounds, QStringList{FriendMessageNotificationBridge::requestSound});
    p.nowMs += 600;
    request.mtime = t0.addSecs(5);
    p.bridge->onFriendRequests({request});
    EXPECT_EQ(p.sounds.size(), 2);
}

TEST(FriendMessageNotifications, PreviewsAndSenderNames) {
    const struct {
        QString type, content, preview;
    } previews[] = {{"text", "  hello ", "hello"},     {"text", "   ", "[文本消息]"},  {"text", QString(64, u'a'), QString(64, u'a')},
                    {"image", "https://x", "[图片]"}, {"audio", "x", "[语音]"},       {"rtc_call", "视频通话", "[通话邀请]"},
                    {"sticker_pack", "x", "[新消息]"}};
    for (const auto &c : previews) EXPECT_EQ(friendMessagePreview(message(friendId, me, 1, 0, c.type, c.content)), c.preview) << c.type.toStdString();

    BridgeProbe p(true);
    p.bridge->onMessages({});
    p.bridge->onMessages({message("stranger", me, 1)});
    p.profiles.insert("known", RemoteUserRow{"known", "known_user", QStringLiteral(" 老李 ")});
    p.bridge->onMessages({message("stranger", me, 1), message("known", me, 2, 1)});
    ASSERT_EQ(p.notes.size(), 2);
    EXPECT_TRUE(p.notes[0].startsWith(QStringLiteral("好友新消息")));
    EXPECT_TRUE(p.notes[1].startsWith(QStringLiteral("老李")));
}

TEST(FriendMessageNotifications, AStartAnnouncesNoMessageReadBeforeAndNamesTheSenderByTheCachedProfile) {
    // A start: the markers are loaded, the in-memory profiles are empty and the friendship row
    // holds the profile cached in an earlier run.
    BridgeProbe p(true);
    LocalFriendship bob{me, friendId, "accepted"};
    bob.profileDisplayName = QStringLiteral(" Bob ");
    p.friendships = {bob};
    p.lastRead.insert(friendId, t0.addSecs(10));
    p.bridge->onMessages({});  // still loading
    p.bridge->onMessages({message(friendId, me, 3, 5)});
    EXPECT_TRUE(p.notes.isEmpty()) << "a message read before the start is no news";
    p.bridge->onMessages({message(friendId, me, 3, 5), message(friendId, me, 4, 20)});
    EXPECT_EQ(p.notes, QStringList{QStringLiteral("Bob|hi")});

    // A sender whose only name is the user id is still named as nobody in particular.
    p.bridge->onMessages({message(friendId, me, 4, 20), message("f9", me, 5, 30)});
    ASSERT_EQ(p.notes.size(), 2);
    EXPECT_TRUE(p.notes[1].startsWith(QStringLiteral("好友新消息"))) << p.notes[1].toStdString();
}

TEST(FriendMessageStreams, LatestMessageUnreadPeersAndNames) {
    // The list comes in the conversation's order: its last message with a peer is the latest,
    // whatever the times say.
    const auto latest = friendLatestMessageMap({message(friendId, me, 4, 9), message(me, "f2", 6, 0), message(me, friendId, 7, 0),
                                                message(friendId, me, 7, 0, "text", "later")},
                                               me);
    EXPECT_EQ(latest.value(friendId).content, "later");
    EXPECT_EQ(latest.value("f2").userSeq, 6);
    EXPECT_TRUE(friendLatestMessageMap({message(friendId, me, 1)}, std::nullopt).isEmpty());

    const QList<LocalFriendMessage> messages{message(me, "sentonly", 1), message(friendId, me, 2, 10), message("other", me, 3, 10)};
    // A marker after the message (even one from a skewed clock) leaves the peer read.
    EXPECT_EQ(friendUnreadPeerSet(messages, me, {{friendId, t0.addSecs(20)}}), QSet<QString>{"other"});
    EXPECT_TRUE(friendUnreadPeerSet(messages, std::nullopt, {}).isEmpty());

    LocalFriendship f{me, friendId, "accepted", QStringLiteral("   ")};
    f.profileDisplayName = QStringLiteral(" 显示名 ");
    EXPECT_EQ(resolveFriendDisplayName(friendId, f, std::nullopt), "显示名");
    EXPECT_EQ(resolveFriendDisplayName(friendId, std::nullopt, std::nullopt), friendId);
    EXPECT_EQ(resolveFriendDisplayName(friendId, std::nullopt, RemoteUserRow{friendId, "  ", QStringLiteral(" ")}), friendId);
    EXPECT_EQ(resolveFriendDisplayName(friendId, std::nullopt, RemoteUserRow{friendId, "plain", QStringLiteral(" ")}), "plain");
}

TEST(FriendMessageStreams, ThePreviewOfAConversationIsTheMessageItsChatDrawsLast) {
    // This device's clock is an hour behind the backend's, and was set back once more between
    // the two messages the user typed while the backend did not take them.
    QTemporaryDir dir;
    auto db = LocalDatabase::atPath(dir.filePath("local.db"), me);
    auto write = [&](const QString &id, const QString &from, const QString &to, qint64 seq, const QDateTime &at) {
        test::runTask(db->insertLocalFriendMessage(LocalFriendMessagesCompanion::insert(id, from, to, "text", id, seq, at)));
    };
    write("backend-earlier", friendId, me, 3, t0);
    write("backend-latest", friendId, me, 4, t0.addSecs(60));
    write("typed-first", me, friendId, -2, t0.addSecs(-3600));
    write("typed-last", me, friendId, -1, t0.addSecs(-3700));
    write("other-friend", "f2", me, 5, t0.addSecs(120));

    std::optional<QList<LocalFriendMessage>> conversation, all;
    auto chat = db->watchFriendMessages(friendId, me, [&](const QList<LocalFriendMessage> &rows) { conversation = rows; });
    auto everything = db->watchAllFriendMessages(me, [&](const QList<LocalFriendMessage> &rows) { all = rows; });
    ASSERT_TRUE(test::spinUntil([&] { return conversation && all; }));
    ASSERT_EQ(conversation->back().id, "typed-last");
    const auto latest = friendLatestMessageMap(*all, me);
    EXPECT_EQ(latest.value(friendId).id, conversation->back().id) << "the preview shows what the chat shows last";
    EXPECT_EQ(latest.value("f2").id, "other-friend");
}

TEST(FriendMessageStreams, MarksAndMarkersSurviveInThePreferencesAndBrokenTextIsIgnored) {
    QTemporaryDir dir;
    Preferences prefs(dir.filePath("preferences.json"));
    LocalFriendship request{me, friendId, "pending_received"};
    request.mtime = t0;
    {
        FriendRequestsSeenNotifier seen(me, prefs);
        int published = 0;
        QObject::connect(&seen, &FriendRequestsSeenNotifier::marksChanged, [&] { ++published; });
        seen.markSeen({request});
        seen.markSeen({request});  // nothing new: nothing published or stored
        EXPECT_EQ(published, 1);
    }
    EXPECT_EQ(FriendRequestsSeenNotifier(me, prefs).marks().value(friendId), t0);
    EXPECT_TRUE(FriendRequestsSeenNotifier(QStringLiteral("someone-else"), prefs).marks().isEmpty());
    EXPECT_EQ(FriendRequestsSeenNotifier(std::nullopt, prefs).preferenceKey(), "friend_requests_seen_v1_anon");

    // A conversation is read up to the backend's time of what was shown, whatever this device's
    // clock says; a marker never goes back, and nothing shown marks nothing.
    {
        FriendLastReadNotifier read(prefs);
        read.markRead(friendId, t0.addSecs(30));
        read.markRead(friendId, t0);
        read.markRead(QStringLiteral("nobody"), std::nullopt);
    }
    EXPECT_EQ(FriendLastReadNotifier(prefs).markers(), (QHash<QString, QDateTime>{{friendId, t0.addSecs(30)}}));
    prefs.setString(FriendLastReadNotifier::preferenceKey, QStringLiteral(R"({"a": "2026-01-01T00:00:00Z", "b": 5})"));
    EXPECT_TRUE(FriendLastReadNotifier(prefs).markers().isEmpty());
}

}  // namespace

TEST(FriendChatDrafts, AFriendsUnsentTextOutlivesItsPageAndGoesWithTheUser) {
    QTemporaryDir dir;
    Preferences prefs(dir.filePath("preferences.json"));
    FriendChatContext friends(prefs, [](QObject *) { return FriendMessageNotificationSinks{}; });
    // A page of the friend's conversation made anew, as leaving and coming back makes it: what
    // its composer shows on opening, then `typed` typed into it.
    auto openAndType = [&](const QString &friendId, const QString &typed = QString()) {
        FriendChatSession page;
        page.setContext(&friends);
        page.setFriendId(friendId);
        CommandBarModel composer;
        page.attachComposer(&composer);
        const QString shown = composer.text();
        if (!typed.isEmpty()) composer.textEdited(typed, int(typed.size()), int(typed.size()), int(typed.size()));
        return shown;
    };
    EXPECT_EQ(openAndType(QStringLiteral("bob"), QStringLiteral("see you at noon")), QString());
    EXPECT_EQ(openAndType(QStringLiteral("carol")), QString()) << "bob's text in carol's composer";
    EXPECT_EQ(openAndType(QStringLiteral("bob")), QStringLiteral("see you at noon"));

    friends.setScope(nullptr);  // signed out
    EXPECT_EQ(openAndType(QStringLiteral("bob")), QString()) << "the text outlived its user";
}

TEST(FriendChatTitle, TheHeaderIsToldTheFriendsNameWhenItsProfileArrivesAfterThePageOpened) {
    QTemporaryDir dir;
    Preferences prefs(dir.filePath("preferences.json"));
    FriendChatContext friends(prefs, [](QObject *) { return FriendMessageNotificationSinks{}; });
    friends.profiles()->setSources([](Json) -> QCoro::Task<Json> { co_return Json::array({Json{{"id", "bob"}, {"display_name", " Bob "}}}); },
                                   QString(), nullptr);
    FriendChatSession page;
    // The signal a binding of the header listens to.
    const QMetaProperty title = page.metaObject()->property(page.metaObject()->indexOfProperty("title"));
    ASSERT_TRUE(title.hasNotifySignal());
    QSignalSpy told(&page, title.notifySignal());
    page.setContext(&friends);
    page.setFriendId(QStringLiteral("bob"));
    EXPECT_EQ(page.title(), "bob") << "nobody has named the friend yet";
    const qsizetype beforeTheProfile = told.count();
    ASSERT_TRUE(test::spinUntil([&] { return friends.profiles()->profiles().contains("bob"); }));
    EXPECT_GT(told.count(), beforeTheProfile) << "the header keeps the id it read first";
    EXPECT_EQ(page.title(), "Bob");
}

}  // namespace TL_UNITY_ID
