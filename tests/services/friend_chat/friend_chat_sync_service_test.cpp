// The friend chat's queue against the real local backend: failed friendship changes wait as one
// write per friend, a write whose values the local row already shows is dropped unsent, and a
// write the backend refuses for good leaves the queue instead of being retried forever; a call
// signal queued longer than a call lasts is dropped unsent; a pull stopped by a sign-out goes
// no further; a pull asks for pages until one comes back short, a full last page included.
#include <gtest/gtest.h>

#include "services/friend_chat/friend_chat_remote_data_source.h"
#include "services/friend_chat/friend_chat_sync_service.h"
#include "services/sync/sync_client_fixture.h"
#include "support/coro_test.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

#ifdef TL_TEST_HAS_BACKEND
namespace {

/// The backend takes each message, but the first answer never comes back (the connection drops
/// after the write).
class LostAnswerRemote : public FriendChatRemoteDataSource {
public:
    // The client is passed on as a raw pointer and the tests hand over `a.client.get()`, so the
    // fixture's device must outlive this remote and any service holding it.
    explicit LostAnswerRemote(BackendClient *client) : real(client) {}
    FriendChatRemoteDataSourceSupabase real;
    // Counts sends that reached the backend, including the one whose answer is lost. A test reads
    // it to prove that a retry really went out a second time.
    int sends = 0;
    QCoro::Task<RemoteFriendMessageRow> insertMessage(QString id, QString content, QString msgType, Json payload, QString receiverId,
                                                      QString senderId) override {
        RemoteFriendMessageRow row = co_await real.insertMessage(id, content, msgType, payload, receiverId, senderId);
        // The throw comes after the awaited insert, so the row already exists on the backend while
        // the caller sees a failure. Throwing before the insert would test a plain offline send
        // instead. `sends++` compares the old value: the first call sees 0 and throws, the second
        // sees 1 and returns its row.
        if (sends++ == 0) throw StateError(QStringLiteral("the connection dropped before the answer"));
        co_return row;
    }
    // From here on the calls go straight through to `real`, so a lost message answer is the sole
    // difference from the real backend. Subclasses override the pulls they want to change.
    QCoro::Task<RemoteFriendshipRow> upsertFriendship(std::optional<QString> alias, QString friendId, std::optional<Json> remarkInfo,
                                                      QString status, QString userId) override {
        co_return co_await real.upsertFriendship(alias, friendId, remarkInfo, status, userId);
    }
    QCoro::Task<QList<RemoteFriendshipRow>> pullFriendshipsSince(qint64 cursor, int limit, QString userId) override {
        co_return co_await real.pullFriendshipsSince(cursor, limit, userId);
    }
    QCoro::Task<QList<RemoteFriendMessageRow>> pullMessagesSince(qint64 cursor, int limit, QString userId) override {
        co_return co_await real.pullMessagesSince(cursor, limit, userId);
    }
    QCoro::Task<QList<RemoteUserRow>> searchUsers(QString query) override { co_return co_await real.searchUsers(query); }
    QCoro::Task<std::optional<QSet<QString>>> friendIdsOf(QString userId) override { co_return co_await real.friendIdsOf(userId); }
};

/// Signs the user out (stops the service) while the first page of friendships is on the wire.
class SignOutMidPullRemote : public LostAnswerRemote {
public:
    using LostAnswerRemote::LostAnswerRemote;
    // Has to be set before the pull starts, because `pullFriendshipsSince` calls it without a
    // check. It cannot be a constructor argument: the service takes the remote in its own
    // constructor, so the remote exists first.
    FriendChatSyncService *service = nullptr;
    int messagePulls = 0;
    QCoro::Task<QList<RemoteFriendshipRow>> pullFriendshipsSince(qint64 cursor, int limit, QString userId) override {
        // The page is fetched before `stop()` is called, so the service receives rows it could
        // store at a moment when it is already stopped. Stopping first would leave open whether it
        // discards an answer that arrives late.
        QList<RemoteFriendshipRow> page = co_await real.pullFriendshipsSince(cursor, limit, userId);
        service->stop();
        co_return page;
    }
    QCoro::Task<QList<RemoteFriendMessageRow>> pullMessagesSince(qint64 cursor, int limit, QString userId) override {
        // Counted before the request goes out, so even a message pull that later fails would show
        // in the test.
        ++messagePulls;
        co_return co_await real.pullMessagesSince(cursor, limit, userId);
    }
};

/// Serves `total` messages from one sender, in order of their sequence numbers, a page at a time
/// after the asked cursor (at most `cutAt` rows a page, as a backend bounding an answer's bytes
/// does); counts the pages asked for.
class SyntheticMessagesRemote : public LostAnswerRemote {
public:
    SyntheticMessagesRemote(BackendClient *client, QString sender, QString receiver, int total, int cutAt)
        : LostAnswerRemote(client), _sender(std::move(sender)), _receiver(std::move(receiver)), _total(total), _cutAt(cutAt) {}
    int pulls = 0;
    // An empty page ends the friendship half at once, so the totals and page counts in the test
    // come from messages alone.
    QCoro::Task<QList<RemoteFriendshipRow>> pullFriendshipsSince(qint64, int, QString) override { co_return {}; }
    QCoro::Task<QList<RemoteFriendMessageRow>> pullMessagesSince(qint64 cursor, int limit, QString) override {
        ++pulls;
        QList<RemoteFriendMessageRow> page;
        // Sequence numbers run from 1 to `_total`, and a page starts just after the cursor. With
        // 700 messages cut at 300, cursor 0 gives 1 to 300, cursor 300 gives 301 to 600, cursor
        // 600 gives 601 to 700, and cursor 700 gives an empty page because 701 is past the total.
        for (qint64 seq = cursor + 1; seq <= _total && page.size() < std::min(limit, _cutAt); ++seq) {
            RemoteFriendMessageRow row;
            // The id joins sender and sequence number, so asking again from the same cursor yields
            // the same ids, and different senders never share one.
            row.id = _sender + QStringLiteral("-m") + QString::number(seq);
            row.senderId = _sender;
            row.receiverId = _receiver;
            row.msgType = QStringLiteral("text");
            row.content = QString::number(seq);
            // The pull's cursor follows this number: after the last page the test expects the
            // stored cursor to equal the total.
            row.userSeq = seq;
            row.createdAt = QDateTime::currentDateTimeUtc();
            page << row;
        }
        co_return page;
    }

private:
    QString _sender, _receiver;
    int _total, _cutAt;
};

// Two signed-in devices share one backend. A talks to it through a relay that can be cut and that
// records request lines, while B connects directly, so cutting the relay takes A offline and
// leaves B online. `sync` is A's service; tests that need B's side build their own.
class FriendChatSyncServiceTest : public BackendSuite {
protected:
    void SetUp() override {
        relay = std::make_unique<TcpRelay>(QUrl(config.url));
        // A must be given the relay's address, not the backend's, or `cut()` and `requestLines()`
        // would have no bearing on its traffic. The relay is therefore created first.
        a.start(relay->url(), config.publishableKey, uniqueEmail("fcsync-a"), true);
        b.start(config.url, config.publishableKey, uniqueEmail("fcsync-b"), true);
        sync = std::make_unique<FriendChatSyncService>(a.userId(), a.db.get(),
                                                       std::make_shared<FriendChatRemoteDataSourceSupabase>(a.client.get()));
    }
    // Runs even when a failed ASSERT leaves a test between `cut()` and `restore()`, so A's devices
    // are not torn down behind a cut line.
    void TearDown() override { relay->restore(); }
    // Reads friendship writes only; queued messages are a different kind and do not show here.
    QList<PendingOp> queued() { return runTask(a.db->readPendingForKinds(a.userId(), {OutboxKind::friendshipUpsert})); }

    std::unique_ptr<TcpRelay> relay;
    SyncDevice a, b;
    // Declared after the devices, so it is destroyed before the database and client whose raw
    // pointers it was given.
    std::unique_ptr<FriendChatSyncService> sync;
};

TEST_F(FriendChatSyncServiceTest, FailedChangesWaitAsOneWritePerFriendAndAStaleWriteIsNotSent) {
    relay->cut();
    // Two changes to the same friend while offline. Both report `queued`, yet the queue must hold
    // one row afterwards, carrying the later values.
    for (const char *alias : {"first", "second"})
        EXPECT_EQ(runTask(sync->pushFriendshipUpsert(b.userId(), "pending_sent", QString::fromLatin1(alias), Json{{"memo", alias}})),
                  FriendChatPushResult::queued);
    ASSERT_EQ(queued().size(), 1);
    // A queued change is not written to the local friendship row; that row appears once the
    // backend has answered.
    EXPECT_FALSE(runTask(a.db->getFriendship(b.userId(), a.userId())).has_value());

    relay->restore();
    // The result counts entries that left the queue, not the pushes that were made: two changes
    // were folded into one entry, so it is 1.
    EXPECT_EQ(runTask(sync->drainPending()), 1);
    const auto row = runTask(a.db->getFriendship(b.userId(), a.userId()));
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->alias, QStringLiteral("second"));
    EXPECT_EQ(jsonObjectOrEmpty(row->remarkInfo), (Json{{"memo", "second"}}));

    // The same values again: the row shows them already, so nothing is sent.
    const Json same{{"status", "pending_sent"}, {"alias", "second"}, {"remark_info", {{"memo", "second"}}}};
    // Enqueued directly, because `pushFriendshipUpsert` would try to send at once now that the
    // line is back. The payload repeats the status, alias and remark the drain above has just
    // stored.
    runTask(a.db->enqueue(PendingOpsCompanion::insert(a.userId(), OutboxKind::friendshipUpsert, b.userId(), fromStd(same.dump()),
                                                      QDateTime::currentDateTimeUtc()),
                          true));
    // Forgets the request lines of the upload above, so that an empty list below speaks for the
    // second drain alone.
    relay->clearRequestLines();
    // A write dropped as already shown still counts as drained, so 1 here does not mean that
    // something was sent. The empty request list proves that nothing was.
    EXPECT_EQ(runTask(sync->drainPending()), 1);
    EXPECT_TRUE(queued().isEmpty());
    EXPECT_TRUE(relay->requestLines().isEmpty());
}

TEST_F(FriendChatSyncServiceTest, AMessageSentAgainAfterALostAnswerArrivesOnce) {
    // Messages pass only between friends: A asks, B accepts.
    FriendChatSyncService receiver(b.userId(), b.db.get(), std::make_shared<FriendChatRemoteDataSourceSupabase>(b.client.get()));
    ASSERT_EQ(runTask(sync->pushFriendshipUpsert(b.userId(), "pending_sent", std::nullopt, std::nullopt)), FriendChatPushResult::uploaded);
    ASSERT_EQ(runTask(receiver.pushFriendshipUpsert(a.userId(), "accepted", std::nullopt, std::nullopt)), FriendChatPushResult::uploaded);
    // Kept as a shared pointer of the concrete type so the test can read `sends` after the service
    // has used it.
    auto lossy = std::make_shared<LostAnswerRemote>(a.client.get());
    FriendChatSyncService sender(a.userId(), a.db.get(), lossy);
    // The caller supplies the message id. The entry that waits in the queue keeps it, which lets
    // the backend recognise the second send as the same message and lets the test look the row up
    // below.
    EXPECT_EQ(runTask(sender.pushMessageInsert("只说一次", "text", Json::object(), b.userId(), QStringLiteral("9f1c2b3a-0000-4000-8000-00000000a001"))),
              FriendChatPushResult::queued);
    EXPECT_EQ(runTask(sender.drainPending()), 1);
    EXPECT_EQ(lossy->sends, 2) << "the message went to the backend twice";
    // Asked from B's side: two sends reached the backend, but the receiver gets a single message.
    EXPECT_EQ(runTask(receiver.pull()).messages, 1);
    const auto stored = runTask(a.db->getFriendMessageById("9f1c2b3a-0000-4000-8000-00000000a001"));
    ASSERT_TRUE(stored);
    EXPECT_GE(stored->userSeq, 0) << "the backend's row took the place of the one that stood for it";
}

TEST_F(FriendChatSyncServiceTest, AWriteRefusedForGoodLeavesTheQueue) {
    relay->cut();
    // Accepting a request nobody sent: the backend will refuse it whenever it is sent.
    EXPECT_EQ(runTask(sync->pushFriendshipUpsert(b.userId(), "accepted", std::nullopt, std::nullopt)), FriendChatPushResult::queued);
    EXPECT_EQ(runTask(sync->drainPending()), 0);  // offline: it waits, one attempt more
    ASSERT_EQ(queued().size(), 1);
    // One push and one drain have failed by now, yet the count is 1: the push that put the write
    // in the queue is not counted as an attempt.
    EXPECT_EQ(queued().front().attempts, 1);

    relay->restore();
    // The refused write counts as drained, like a sent one, because it is gone from the queue.
    // Were it kept, each later drain would send it and be refused again.
    EXPECT_EQ(runTask(sync->drainPending()), 1);
    EXPECT_TRUE(queued().isEmpty());
    // The refused status must not reach the local row, or A would see a friendship the backend
    // never accepted.
    EXPECT_FALSE(runTask(a.db->getFriendship(b.userId(), a.userId())).has_value());
}

TEST_F(FriendChatSyncServiceTest, AQueuedCallSignalOlderThanACallIsDroppedUnsent) {
    // Taken once, so the ages of the cases are measured from one moment. The margins of 5 and 60
    // seconds keep the time the test itself takes from moving a case across the limit.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString signal = QString::fromStdString(Json{{"action", "invite"}, {"channel_id", "c1"}, {"call_type", "video"}}.dump());
    const struct {
        const char *name;
        QString msgType;
        qint64 ageSeconds;
        bool sent;
    } cases[] = {
        {"a signal just queued", QStringLiteral("rtc_call"), 5, true},
        {"a signal of a call long over", QStringLiteral("rtc_call"), FriendChatSyncService::kCallSignalLifetimeSeconds + 60, false},
        {"an old text still goes", QStringLiteral("text"), 3600, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The operation is built and enqueued by hand so that its creation time can lie in the
        // past. A normal push would stamp it now and try to send it immediately. The text case is
        // older too, which shows that the age limit applies to call signals and not to messages in
        // general.
        runTask(a.db->enqueue(friendMessageInsertOp(a.userId(), b.userId(), c.msgType, QStringLiteral("视频通话"), signal, std::nullopt,
                                                    now.addSecs(-c.ageSeconds))));
        relay->clearRequestLines();
        EXPECT_EQ(runTask(sync->drainPending()), 1);  // sent (or refused: the two are no friends) or dropped
        EXPECT_TRUE(runTask(a.db->readPendingForKinds(a.userId(), {OutboxKind::friendMessageInsert})).isEmpty());
        // Looks at what went over the wire, since the drain's result is 1 whether the entry was
        // sent, refused or dropped. A refused insert still leaves a request line naming the table.
        const bool requested = std::any_of(relay->requestLines().begin(), relay->requestLines().end(),
                                           [](const QString &line) { return line.contains(QLatin1String("fc_chat_messages")); });
        EXPECT_EQ(requested, c.sent);
    }
}

TEST_F(FriendChatSyncServiceTest, APullBringsBothTablesAfterTheirCursorsAndSearchSkipsBlankQueries) {
    auto fromB = std::make_unique<FriendChatSyncService>(b.userId(), b.db.get(),
                                                         std::make_shared<FriendChatRemoteDataSourceSupabase>(b.client.get()));
    // The order matters: B's request has to be on the backend before A accepts it, and the
    // friendship has to stand before B's messages are let through.
    EXPECT_EQ(runTask(fromB->pushFriendshipUpsert(a.userId(), "pending_sent", std::nullopt, std::nullopt)), FriendChatPushResult::uploaded);
    EXPECT_EQ(runTask(sync->pushFriendshipUpsert(b.userId(), "accepted", std::nullopt, std::nullopt)), FriendChatPushResult::uploaded);
    for (const char *text : {"one", "two"})
        EXPECT_EQ(runTask(fromB->pushMessageInsert(QString::fromLatin1(text), "text", Json::object(), a.userId())),
                  FriendChatPushResult::uploaded);
    const FriendChatPullResult first = runTask(sync->pull());
    EXPECT_EQ(first.toString(), "FriendChatPullResult(friendships=1, messages=2)");
    // The first pull moved both cursors past what it stored, so a second one finds nothing newer.
    // A cursor left behind would show here as repeated counts.
    EXPECT_EQ(runTask(sync->pull()).toString(), "FriendChatPullResult(friendships=0, messages=0)");
    EXPECT_EQ(runTask(a.db->listFriendMessages(b.userId(), a.userId())).size(), 2);

    relay->clearRequestLines();
    // Three spaces count as no query: the answer is an empty list and the relay sees no request.
    EXPECT_TRUE(runTask(sync->searchUsers(QStringLiteral("   "))).isEmpty());
    EXPECT_TRUE(relay->requestLines().isEmpty());
}

TEST_F(FriendChatSyncServiceTest, APullStoppedBySignOutStoresNothingMoreAndAsksForNothingMore) {
    auto fromB = std::make_unique<FriendChatSyncService>(b.userId(), b.db.get(),
                                                         std::make_shared<FriendChatRemoteDataSourceSupabase>(b.client.get()));
    // Gives the pull a friendship row to fetch. Without it the page would be empty, and the checks
    // that nothing was stored would hold even for a service that ignored the stop.
    EXPECT_EQ(runTask(fromB->pushFriendshipUpsert(a.userId(), "pending_sent", std::nullopt, std::nullopt)), FriendChatPushResult::uploaded);
    auto remote = std::make_shared<SignOutMidPullRemote>(a.client.get());
    FriendChatSyncService leaving(a.userId(), a.db.get(), remote);
    remote->service = &leaving;

    const FriendChatPullResult result = runTask(leaving.pull());
    EXPECT_EQ(result.error, std::optional<QString>(QStringLiteral("signed out")));
    EXPECT_EQ(remote->messagePulls, 0);
    EXPECT_FALSE(runTask(a.db->getFriendship(b.userId(), a.userId())));
    // The cursor stays at 0 together with the missing row. Had it moved on without the row being
    // stored, the next sign-in would pull from after that row and miss it.
    EXPECT_EQ(runTask(a.db->readCursor(a.userId(), FriendChatSyncService::friendshipsCursor)), 0);
}

// A friend who deletes the account leaves the user's contacts, with the conversation, at the
// user's next pull (also one long after, from a device that was off then); a request the user
// made and could not send yet stays.
TEST_F(FriendChatSyncServiceTest, AFriendWhoseAccountIsGoneLeavesTheContactsWithTheConversation) {
    FriendChatSyncService friendSide(b.userId(), b.db.get(), std::make_shared<FriendChatRemoteDataSourceSupabase>(b.client.get()));
    ASSERT_EQ(runTask(sync->pushFriendshipUpsert(b.userId(), "pending_sent", std::nullopt, std::nullopt)), FriendChatPushResult::uploaded);
    ASSERT_EQ(runTask(friendSide.pushFriendshipUpsert(a.userId(), "accepted", std::nullopt, std::nullopt)), FriendChatPushResult::uploaded);
    ASSERT_EQ(runTask(friendSide.pushMessageInsert("你好", "text", Json::object(), a.userId(), QStringLiteral("9f1c2b3a-0000-4000-8000-00000000b001"))),
              FriendChatPushResult::uploaded);
    ASSERT_EQ(runTask(sync->pushMessageInsert("你也好", "text", Json::object(), b.userId(), QStringLiteral("9f1c2b3a-0000-4000-8000-00000000b002"))),
              FriendChatPushResult::uploaded);
    // Brings the contact and both messages into A's database first, so that their absence after
    // the deletion proves a removal.
    ASSERT_FALSE(runTask(sync->pull()).error);
    ASSERT_EQ(runTask(a.db->listFriendMessages(b.userId(), a.userId())).size(), 2);
    relay->cut();
    const QString unsent = QStringLiteral("0b5c2a61-0d5e-4e8e-9d31-6f7f1c0e9a56");
    ASSERT_EQ(runTask(sync->pushFriendshipUpsert(unsent, "pending_sent", std::nullopt, std::nullopt)), FriendChatPushResult::queued);
    // A queued push leaves no local row, so the row for the waiting request is written by hand.
    // Like B's row later, it has no counterpart on the backend; what sets it apart is the write
    // still waiting in the queue.
    runTask(a.db->upsertFriendshipFromSync(a.userId(), unsent, "pending_sent", std::nullopt, "{}", 1, QDateTime::currentDateTimeUtc()));
    relay->restore();

    // B deletes its own account over its direct connection. The status is asserted because
    // everything below depends on the account really being gone.
    const FunctionResponse deleted = runTask(b.client->invokeFunction("delete-account"));
    ASSERT_EQ(deleted.status, 200);
    const FriendChatPullResult result = runTask(sync->pull());
    EXPECT_FALSE(result.error) << result.toString().toStdString();
    EXPECT_FALSE(runTask(a.db->getFriendship(b.userId(), a.userId())).has_value()) << "the contact left";
    EXPECT_TRUE(runTask(a.db->listFriendMessages(b.userId(), a.userId())).isEmpty()) << "the conversation left with it";
    EXPECT_TRUE(runTask(a.db->getFriendship(unsent, a.userId())).has_value()) << "the request waiting to go stays";
}

// A page with fewer rows than asked for may be one the backend cut at its byte bound: the pull
// goes on until a page comes back empty.
TEST_F(FriendChatSyncServiceTest, APullPagesUntilAPageComesBackEmpty) {
    const struct {
        int total;
        int cutAt;
        // Expected requests, including the last one that comes back empty. 499 messages take 2
        // (499, 0), 1000 take 3 (500, 500, 0) and 1001 take 4 (500, 500, 1, 0). Stopping at the
        // first short page would pass neither the 499 case nor the one cut at 300.
        int pulls;
    } cases[] = {{499, 500, 2}, {500, 500, 2}, {1000, 500, 3}, {1001, 500, 4}, {700, 300, 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.total);
        // The cases share A's database, and each leaves the cursor at its own total. Without the
        // reset, the 500 case would start after 499 and receive a single row.
        runTask(a.db->writeCursor(a.userId(), FriendChatSyncService::messagesCursor, 0));
        // A sender of its own per case keeps the message ids apart and lets the row count below
        // cover this case alone.
        const QString sender = QStringLiteral("pen-friend-%1-%2").arg(c.total).arg(c.cutAt);
        auto remote = std::make_shared<SyntheticMessagesRemote>(a.client.get(), sender, a.userId(), c.total, c.cutAt);
        FriendChatSyncService service(a.userId(), a.db.get(), remote);
        const FriendChatPullResult result = runTask(service.pull());
        EXPECT_FALSE(result.error) << result.toString().toStdString();
        EXPECT_EQ(result.toString(), QStringLiteral("FriendChatPullResult(friendships=0, messages=%1)").arg(c.total));
        EXPECT_EQ(remote->pulls, c.pulls);
        EXPECT_EQ(runTask(a.db->listFriendMessages(sender, a.userId())).size(), c.total) << "every row stored, none twice";
        EXPECT_EQ(runTask(a.db->readCursor(a.userId(), FriendChatSyncService::messagesCursor)), c.total);
    }
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
