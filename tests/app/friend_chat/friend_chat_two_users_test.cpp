// The friend chat of two users against the real local backend: a user found only by the whole
// user name; a request with its greeting, its unseen count and expiry, and the accept; the
// user's second device naming the friend and clearing the conversation the first one cleared; a text sent while the backend is unreachable, delivered once after it
// returns (also when the user resends it meanwhile); texts queued while away arriving in the
// order typed, before one typed as the backend returns; two texts resent on reconnect reach both of
// the friend's devices as their realtime events come, also over a slow link; a photo whose link runs out and is signed
// again for the receiver; nothing from a deleted friend shows, and that friend's sends fail.
#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <qcoro/qcorotimer.h>

#include "app/friend_chat/fc_chat_controller.h"
#include "app/friend_chat/fc_display_name.h"
#include "app/friend_chat/fc_friendships_controller.h"
#include "app/friend_chat/fc_page_rules.h"
#include "app/friend_chat/fc_request_state.h"
#include "services/friend_chat/friend_chat_remote_data_source.h"
#include "services/friend_chat/friend_chat_sync_adapter.h"
#include "services/friend_chat/friend_chat_sync_service.h"
#include "services/sync/sync_client_fixture.h"
#include "support/coro_test.h"
#include "utils/errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

#ifdef TL_TEST_HAS_BACKEND
namespace {

/// The backend over a slow link: each message is sent `sendDelay` after it is handed over, and
/// a page of messages arrives `pageDelay` after the backend read it (what is stored meanwhile is
/// not in it).
class SlowLink final : public FriendChatRemoteDataSource {
public:
    SlowLink(BackendClient *client, std::chrono::milliseconds sendDelay, std::chrono::milliseconds pageDelay)
        : _inner(client), _sendDelay(sendDelay), _pageDelay(pageDelay) {}
    QCoro::Task<RemoteFriendMessageRow> insertMessage(QString id, QString content, QString msgType, Json payload,
                                                      QString receiverId, QString senderId) override {
        co_await QCoro::sleepFor(_sendDelay);
        co_return co_await _inner.insertMessage(id, content, msgType, payload, receiverId, senderId);
    }
    QCoro::Task<RemoteFriendshipRow> upsertFriendship(std::optional<QString> alias, QString friendId, std::optional<Json> remarkInfo,
                                                      QString status, QString userId) override {
        return _inner.upsertFriendship(alias, friendId, remarkInfo, status, userId);
    }
    QCoro::Task<QList<RemoteFriendshipRow>> pullFriendshipsSince(qint64 cursor, int limit, QString userId) override {
        return _inner.pullFriendshipsSince(cursor, limit, userId);
    }
    QCoro::Task<QList<RemoteFriendMessageRow>> pullMessagesSince(qint64 cursor, int limit, QString userId) override {
        QList<RemoteFriendMessageRow> page = co_await _inner.pullMessagesSince(cursor, limit, userId);
        co_await QCoro::sleepFor(_pageDelay);
        co_return page;
    }
    QCoro::Task<QList<RemoteUserRow>> searchUsers(QString query) override { return _inner.searchUsers(query); }
    QCoro::Task<std::optional<QSet<QString>>> friendIdsOf(QString userId) override { return _inner.friendIdsOf(userId); }

private:
    FriendChatRemoteDataSourceSupabase _inner;
    std::chrono::milliseconds _sendDelay, _pageDelay;
};

/// One user's device with the friend chat's services over its own backend client.
struct FriendDevice {
    SyncDevice device;
    std::shared_ptr<FriendChatSyncService> sync;
    std::unique_ptr<FriendAttachmentRemoteDataSourceSupabase> attachments;
    std::unique_ptr<FriendProfileCacheController> profiles;
    std::unique_ptr<FriendshipsController> friendships;
    QString email;

    void start(const QString &url, const QString &key, const char *name) { start(url, key, uniqueEmail(name), true); }
    /// `create` false: another device of the user with that address.
    void start(const QString &url, const QString &key, const QString &address, bool create) {
        email = address;
        device.start(url, key, email, create);
        sync = std::make_shared<FriendChatSyncService>(
            id(), device.db.get(), std::make_shared<FriendChatRemoteDataSourceSupabase>(device.client.get()));
        attachments = std::make_unique<FriendAttachmentRemoteDataSourceSupabase>(device.client.get());
        profiles = std::make_unique<FriendProfileCacheController>();
        BackendClient *client = device.client.get();
        profiles->setSources([client](Json args) { return client->rpc(QStringLiteral("get_profiles_by_ids"), std::move(args)); }, id(),
                             device.db.get());
        friendships =
            std::make_unique<FriendshipsController>(FriendshipsController::Services{id(), device.db.get(), sync.get()}, profiles.get());
    }
    /// The friend chat over `link` from here on.
    void useLink(std::shared_ptr<FriendChatRemoteDataSource> link) {
        friendships.reset();
        sync = std::make_shared<FriendChatSyncService>(id(), device.db.get(), std::move(link));
        friendships = std::make_unique<FriendshipsController>(FriendshipsController::Services{id(), device.db.get(), sync.get()},
                                                              profiles.get());
    }
    /// As the signed-in application runs it: the friend chat over `link`, pulled by the sync
    /// scheduler whenever a realtime event names one of the user's messages or friendships.
    void goLive(std::shared_ptr<FriendChatRemoteDataSource> link) {
        useLink(std::move(link));
        friendships.reset();
        FriendChatSyncAdapter::attach(*device.services, sync);
        runTask(device.controller->onSignedIn(id()));
        friendships = std::make_unique<FriendshipsController>(
            FriendshipsController::Services{id(), device.db.get(), sync.get(), device.controller.get(), device.engine.get()},
            profiles.get());
        LiveTableWatcher *watcher = device.engine->watcher(FriendshipsController::watchKey);
        ASSERT_TRUE(watcher);
        ASSERT_TRUE(spinUntil([&] { return watcher->joinedCount() == 3; }));
    }
    /// The user's public profile fields.
    void setProfile(const Json &fields) { runTask(device.client->from("profiles").update(fields).eq("id", toStd(id())).execute()); }
    QString id() const { return device.userId(); }
    std::unique_ptr<FriendChatController> chatWith(const FriendDevice &other) {
        return std::make_unique<FriendChatController>(other.id(), id(), device.db.get(), sync.get(), attachments.get());
    }
    QList<LocalFriendMessage> conversationWith(const FriendDevice &other) {
        return runTask(device.db->listFriendMessages(other.id(), id()));
    }
    QList<PendingOp> queuedMessages() { return runTask(device.db->readPendingForKinds(id(), {OutboxKind::friendMessageInsert})); }
    ~FriendDevice() {
        friendships.reset();
        profiles.reset();
        sync.reset();
    }
};

class FriendChatTwoUsersTest : public BackendSuite {
protected:
    void SetUp() override {
        relay = std::make_unique<TcpRelay>(QUrl(config.url));
        a.start(relay->url(), config.publishableKey, "friend-a");
        b.start(config.url, config.publishableKey, "friend-b");
    }
    void TearDown() override { relay->restore(); }

    /// A's request, accepted by B: messages pass only between friends.
    void becomeFriends() {
        ASSERT_EQ(runTask(a.friendships->sendFriendRequest(b.id(), std::nullopt, std::nullopt)), FriendChatPushResult::uploaded);
        ASSERT_EQ(runTask(b.friendships->acceptFriendRequest(a.id())), FriendChatPushResult::uploaded);
    }
    static QStringList contents(const QList<LocalFriendMessage> &messages) {
        QStringList out;
        for (const LocalFriendMessage &m : messages) out << m.content;
        return out;
    }

    std::unique_ptr<TcpRelay> relay;
    FriendDevice a, b;
};

TEST_F(FriendChatTwoUsersTest, ARequestIsUnseenUntilItExpiresAndItsAcceptMakesBothFriends) {
    EXPECT_EQ(runTask(a.friendships->sendFriendRequest(b.id(), QStringLiteral("  "), Json{{"requestMessage", "你好"}})),
              FriendChatPushResult::uploaded);
    ASSERT_FALSE(runTask(b.sync->pull()).error.has_value());
    ASSERT_TRUE(spinUntil([&] { return !b.friendships->friendships().isEmpty(); }));
    const LocalFriendship received = b.friendships->friendships().front();
    EXPECT_EQ(received.status, "pending_received");
    EXPECT_EQ(resolveFriendRequestMessage(received), QStringLiteral("你好")) << "the greeting reaches the receiver";
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QList<LocalFriendship> pending = friendshipsWithStatus(b.friendships->friendships(), QStringLiteral("pending_received"));
    EXPECT_EQ(unseenFriendRequestCount(pending, {}, now), 1);
    // Exactly 14 days old it still counts; a second older it has expired.
    for (const auto &[age, unseen] : {std::pair{qint64(1209600), 1}, std::pair{qint64(1209601), 0}}) {
        QList<LocalFriendship> aged = pending;
        aged.front().mtime = now.addSecs(-age);
        EXPECT_EQ(unseenFriendRequestCount(aged, {}, now), unseen) << age;
    }
    // Seen at its mtime it no longer counts.
    EXPECT_EQ(unseenFriendRequestCount(pending, {{a.id(), received.mtime}}, now), 0);

    // A remark never makes a friendship: without a row the change fails.
    EXPECT_THROW(runTask(b.friendships->updateRemark(QStringLiteral("00000000-0000-4000-8000-000000000000"), QStringLiteral("x"),
                                                     Json::object())),
                 StateError);

    EXPECT_EQ(runTask(b.friendships->acceptFriendRequest(a.id())), FriendChatPushResult::uploaded);
    ASSERT_FALSE(runTask(a.sync->pull()).error.has_value());
    const auto mine = runTask(a.device.db->getFriendship(b.id(), a.id()));
    ASSERT_TRUE(mine.has_value());
    EXPECT_EQ(mine->status, "accepted");
    EXPECT_EQ(runTask(b.device.db->getFriendship(a.id(), b.id()))->status, "accepted");
}

TEST_F(FriendChatTwoUsersTest, AUserIsFoundOnlyByTheWholeUserName) {
    const QString name = QStringLiteral("bee_%1").arg(QCoreApplication::applicationPid());
    b.setProfile(Json{{"username", toStd(name)}, {"display_name", "Bee"}});
    for (const QString &part : {name.left(3), name.mid(1), QStringLiteral("Bee"), QStringLiteral("%")}) {
        SCOPED_TRACE(part.toStdString());
        EXPECT_TRUE(runTask(a.friendships->searchUsers(part)).isEmpty());
        EXPECT_EQ(runTask(a.device.client->rpc(QStringLiteral("search_users_by_query"), Json{{"p_query", toStd(part)}})), Json::array());
    }
    const QList<RemoteUserRow> found = runTask(a.friendships->searchUsers(QStringLiteral(" ") + name.toUpper()));
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found.front().id, b.id());
}

TEST_F(FriendChatTwoUsersTest, TheUsersSecondDeviceNamesTheFriendAndClearsTheConversationWithTheFirst) {
    b.setProfile(Json{{"display_name", "Bee"}});
    ASSERT_NO_FATAL_FAILURE(becomeFriends());
    auto fromB = b.chatWith(a);
    runTask(fromB->sendText(QStringLiteral("hi")));
    runTask(a.chatWith(b)->sendText(QStringLiteral("yo")));

    FriendDevice second;
    second.start(config.url, config.publishableKey, a.email, false);
    ASSERT_FALSE(runTask(second.sync->pull()).error.has_value());
    EXPECT_EQ(contents(second.conversationWith(b)), (QStringList{QStringLiteral("hi"), QStringLiteral("yo")}));
    // The friend pulled onto the second device is named, not shown as a user id.
    ASSERT_TRUE(spinUntil([&] {
        const auto row = runTask(second.device.db->getFriendship(b.id(), a.id()));
        return row && resolveFriendDisplayName(b.id(), row, std::nullopt) == QStringLiteral("Bee");
    })) << "the friend stays a bare user id";

    // Deleting with the conversation cleared on the first device clears it on the second, also
    // what the second device had not pulled yet.
    runTask(fromB->sendText(QStringLiteral("later")));
    runTask(a.chatWith(b)->sendText(QStringLiteral("unpulled")));
    EXPECT_EQ(runTask(a.friendships->deleteFriend(b.id(), true)), FriendChatPushResult::uploaded);
    EXPECT_TRUE(a.conversationWith(b).isEmpty());
    ASSERT_FALSE(runTask(second.sync->pull()).error.has_value());
    EXPECT_TRUE(second.conversationWith(b).isEmpty()) << contents(second.conversationWith(b)).join(',').toStdString();
    EXPECT_EQ(runTask(second.device.db->getFriendship(b.id(), a.id()))->status, "blocked");
}

TEST_F(FriendChatTwoUsersTest, ATextSentWhileTheBackendIsAwayArrivesOnceAfterItReturns) {
    ASSERT_NO_FATAL_FAILURE(becomeFriends());
    auto chat = a.chatWith(b);
    relay->cut();
    runTask(chat->sendText(QStringLiteral(" 你好 ")));
    const QList<LocalFriendMessage> failed = a.conversationWith(b);
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed.front().userSeq, -2);
    EXPECT_EQ(failed.front().content, "你好");
    EXPECT_EQ(a.queuedMessages().size(), 1);

    relay->restore();
    EXPECT_EQ(runTask(a.sync->drainPending()), 1);
    EXPECT_TRUE(a.queuedMessages().isEmpty());
    // The backend's row took the failed row's place, under the id this device chose for it.
    const QList<LocalFriendMessage> sent = a.conversationWith(b);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_GT(sent.front().userSeq, 0);
    EXPECT_EQ(sent.front().id, failed.front().id);

    ASSERT_FALSE(runTask(b.sync->pull()).error.has_value());
    const QList<LocalFriendMessage> received = b.conversationWith(a);
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(received.front().content, "你好");
    EXPECT_EQ(received.front().senderId, a.id());
}

TEST_F(FriendChatTwoUsersTest, AResendWhileTheMessageIsQueuedStillGivesOneCopy) {
    ASSERT_NO_FATAL_FAILURE(becomeFriends());
    auto chat = a.chatWith(b);
    relay->cut();
    runTask(chat->sendText(QStringLiteral("再发一次")));
    const QString localId = a.conversationWith(b).front().id;
    relay->restore();
    runTask(chat->resendMessage(localId));
    EXPECT_TRUE(a.queuedMessages().isEmpty());
    EXPECT_EQ(runTask(a.sync->drainPending()), 0);
    ASSERT_FALSE(runTask(b.sync->pull()).error.has_value());
    EXPECT_EQ(b.conversationWith(a).size(), 1);
    const QList<LocalFriendMessage> mine = a.conversationWith(b);
    ASSERT_EQ(mine.size(), 1);
    EXPECT_GT(mine.front().userSeq, 0);

    // A friend's row naming a local file never makes this device send anything.
    auto reply = b.chatWith(a);
    auto planted = LocalFriendMessagesCompanion::insert(QStringLiteral("planted"), a.id(), b.id(), QStringLiteral("image"),
                                                        QStringLiteral("/etc/hostname"), -2, QDateTime::currentDateTimeUtc());
    planted.payload = QStringLiteral(R"({"local_path": "/etc/hostname"})");
    runTask(b.device.db->insertLocalFriendMessage(planted));
    runTask(reply->resendMessage(QStringLiteral("planted")));
    ASSERT_FALSE(runTask(a.sync->pull()).error.has_value());
    EXPECT_EQ(a.conversationWith(b).size(), 1);
}

TEST_F(FriendChatTwoUsersTest, TwoTextsResentOnReconnectReachBothOfTheFriendsDevicesAndTheOpenChat) {
    using namespace std::chrono_literals;
    ASSERT_NO_FATAL_FAILURE(becomeFriends());
    // B's two devices follow the backend's events; the first reads its pages over a slow link, so
    // the second text's event comes while the pull the first one started is still on its way.
    FriendDevice b2;
    b2.start(config.url, config.publishableKey, b.email, false);
    ASSERT_NO_FATAL_FAILURE(b.goLive(std::make_shared<SlowLink>(b.device.client.get(), 0ms, 300ms)));
    ASSERT_NO_FATAL_FAILURE(b2.goLive(std::make_shared<FriendChatRemoteDataSourceSupabase>(b2.device.client.get())));
    QStringList shown;  // B's open chat with A
    auto openChat = b.device.db->watchFriendMessages(a.id(), b.id(), [&](const QList<LocalFriendMessage> &rows) { shown = contents(rows); });

    // A sends two texts while it cannot reach the backend, and sends both again, 20 ms apart,
    // when the connection is back.
    a.useLink(std::make_shared<SlowLink>(a.device.client.get(), 20ms, 0ms));
    auto chat = a.chatWith(b);
    relay->cut();
    runTask(chat->sendText(QStringLiteral("第一条")));
    runTask(chat->sendText(QStringLiteral("第二条")));
    ASSERT_EQ(a.queuedMessages().size(), 2);
    relay->restore();
    EXPECT_EQ(runTask(a.sync->drainPending()), 2);

    const QStringList both{QStringLiteral("第一条"), QStringLiteral("第二条")};
    EXPECT_TRUE(spinUntil([&] { return contents(b.conversationWith(a)) == both; }, 5000)) << contents(b.conversationWith(a)).join(" | ").toStdString();
    EXPECT_TRUE(spinUntil([&] { return contents(b2.conversationWith(a)) == both; }, 5000)) << contents(b2.conversationWith(a)).join(" | ").toStdString();
    EXPECT_TRUE(spinUntil([&] { return shown == both; }, 5000)) << shown.join(" | ").toStdString();
}

TEST_F(FriendChatTwoUsersTest, TextsQueuedWhileAwayArriveInTheOrderTypedBeforeOneTypedAsTheBackendReturns) {
    ASSERT_NO_FATAL_FAILURE(becomeFriends());
    auto chat = a.chatWith(b);
    runTask(chat->sendText(QStringLiteral("FR1")));
    relay->cut();
    runTask(chat->sendText(QStringLiteral("FR2")));
    runTask(chat->sendText(QStringLiteral("FR3")));
    // One more waiting on a device whose clock is an hour behind: messages the backend has not
    // taken are drawn after every sent one, in the order they were written.
    auto behind = LocalFriendMessagesCompanion::insert(QStringLiteral("typed-behind"), a.id(), b.id(), QStringLiteral("text"),
                                                       QStringLiteral("slow clock"), -2, QDateTime::currentDateTimeUtc().addSecs(-3600));
    runTask(a.device.db->insertLocalFriendMessage(behind));
    const QList<LocalFriendMessage> waiting = a.conversationWith(b);
    EXPECT_EQ(contents(waiting), (QStringList{"FR1", "FR2", "FR3", "slow clock"}));
    runTask(a.device.db->deleteLocalFriendMessage(QStringLiteral("typed-behind")));

    // Typed as the backend is back, before anything drained the queue: it goes after them.
    relay->restore();
    runTask(chat->sendText(QStringLiteral("FR4")));
    EXPECT_TRUE(a.queuedMessages().isEmpty());
    const QStringList typed{"FR1", "FR2", "FR3", "FR4"};
    const QList<LocalFriendMessage> mine = a.conversationWith(b);
    EXPECT_EQ(contents(mine), typed);
    for (const LocalFriendMessage &m : mine) EXPECT_GT(m.userSeq, 0) << m.content.toStdString();
    ASSERT_FALSE(runTask(b.sync->pull()).error.has_value());
    EXPECT_EQ(contents(b.conversationWith(a)), typed);
}

TEST_F(FriendChatTwoUsersTest, APhotosLinkThatRanOutIsSignedAgainForTheReceiver) {
    ASSERT_NO_FATAL_FAILURE(becomeFriends());
    a.attachments->setLinkLifetime(1);
    b.attachments->setLinkLifetime(60);
    auto chat = a.chatWith(b);
    const QByteArray jpeg("\xFF\xD8\xFF\xE0 not much of a photo");
    runTask(chat->sendImageBytes(jpeg, 4, 3, QStringLiteral("/tmp/photo.jpg")));
    EXPECT_FALSE(chat->state().error.has_value()) << chat->state().error.value_or(QString()).toStdString();
    ASSERT_FALSE(runTask(b.sync->pull()).error.has_value());
    const QList<LocalFriendMessage> received = b.conversationWith(a);
    ASSERT_EQ(received.size(), 1);
    const Json payload = decodeFriendPayload(received.front().payload);
    EXPECT_TRUE(jsonString(payload, "object_path").startsWith(a.id() + u'/'));
    EXPECT_FALSE(payload.contains("local_path"));

    ASSERT_TRUE(spinUntil([&] { return friendAttachmentLinkExpired(received.front().content, received.front().createdAt,
                                                                   QDateTime::currentDateTimeUtc()); },
                          5000));
    QNetworkAccessManager http;
    auto fetch = [&](const QString &url) {
        std::unique_ptr<QNetworkReply> r(http.get(QNetworkRequest(QUrl(url))));
        spinUntil([&] { return r->isFinished(); });
        return std::make_pair(r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), r->readAll());
    };
    EXPECT_NE(fetch(received.front().content).first, 200);
    const QString fresh = runTask(b.chatWith(a)->attachmentUrl(received.front()));
    EXPECT_NE(fresh, received.front().content);
    const auto [status, body] = fetch(fresh);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, jpeg);
}

TEST_F(FriendChatTwoUsersTest, NothingFromADeletedFriendShowsAndTheirSendsFail) {
    ASSERT_NO_FATAL_FAILURE(becomeFriends());
    auto fromB = b.chatWith(a);
    // One message while they are friends that A's device has not pulled yet; then A deletes B,
    // keeping the conversation.
    runTask(fromB->sendText(QStringLiteral("before")));
    EXPECT_EQ(runTask(a.friendships->deleteFriend(b.id(), false)), FriendChatPushResult::uploaded);

    // B's next send is refused: it fails as a send fails, and nothing waits to be sent again.
    runTask(fromB->sendText(QStringLiteral("after")));
    EXPECT_EQ(fromB->state().error.value_or(QString()), QStringLiteral("对方还不是你的好友，或已将你删除，消息未发送"));
    const QList<LocalFriendMessage> mine = b.conversationWith(a);
    ASSERT_EQ(mine.size(), 2);
    const auto after = std::find_if(mine.begin(), mine.end(), [](const LocalFriendMessage &m) { return m.content == "after"; });
    ASSERT_NE(after, mine.end());
    EXPECT_EQ(after->userSeq, -2);
    EXPECT_TRUE(b.queuedMessages().isEmpty());

    // A's pull keeps nothing from the deleted friend, and after they are friends again only what
    // B sends from then on shows.
    ASSERT_FALSE(runTask(a.sync->pull()).error.has_value());
    EXPECT_TRUE(a.conversationWith(b).isEmpty());
    ASSERT_EQ(runTask(a.friendships->sendFriendRequest(b.id(), std::nullopt, std::nullopt)), FriendChatPushResult::uploaded);
    ASSERT_EQ(runTask(b.friendships->acceptFriendRequest(a.id())), FriendChatPushResult::uploaded);
    runTask(fromB->sendText(QStringLiteral("again")));
    EXPECT_FALSE(fromB->state().error.has_value());
    ASSERT_FALSE(runTask(a.sync->pull()).error.has_value());
    EXPECT_EQ(contents(a.conversationWith(b)), QStringList{QStringLiteral("again")});

    // A deletion that still waits in the queue holds as well.
    relay->cut();
    EXPECT_EQ(runTask(a.friendships->deleteFriend(b.id(), false)), FriendChatPushResult::queued);
    relay->restore();
    runTask(fromB->sendText(QStringLiteral("meanwhile")));
    ASSERT_FALSE(runTask(a.sync->pull()).error.has_value());
    EXPECT_EQ(contents(a.conversationWith(b)), QStringList{QStringLiteral("again")});
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
