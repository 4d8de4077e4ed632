// Signing out while friend-chat work waits for the backend: the controllers and the services go,
// the waiting work holds what it runs on until it ends, and the answers that arrive afterwards
// change nothing of the objects that are gone (nor of the application-wide profile cache).
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTimer>

#include <qcoro/qcorosignal.h>

#include "app/friend_chat/fc_chat_controller.h"
#include "app/friend_chat/fc_friendships_controller.h"
#include "services/friend_chat/friend_chat_remote_data_source.h"
#include "services/friend_chat/friend_chat_sync_service.h"
#include "services/sync/local_database.h"
#include "support/coro_test.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {

const QString me = QStringLiteral("11111111-1111-4111-8111-111111111111");
const QString peer = QStringLiteral("22222222-2222-4222-8222-222222222222");

/// A backend reply that comes only when the test opens the gate.
struct SlowReply {
    QTimer gate;
    int waiting = 0;
    SlowReply() { gate.setSingleShot(true); }
    QCoro::Task<void> wait() {
        ++waiting;
        co_await qCoro(&gate, &QTimer::timeout);
    }
    void open() { gate.start(0); }
};

class SlowFriendRemote final : public FriendChatRemoteDataSource {
public:
    explicit SlowFriendRemote(std::shared_ptr<SlowReply> reply) : _reply(std::move(reply)) {}
    QCoro::Task<RemoteFriendMessageRow> insertMessage(QString id, QString content, QString msgType, Json payload,
                                                      QString receiverId, QString senderId) override {
        const auto reply = _reply;
        co_await reply->wait();
        RemoteFriendMessageRow row;
        row.id = id;
        row.senderId = senderId;
        row.receiverId = receiverId;
        row.msgType = msgType;
        row.content = content;
        row.payload = payload;
        row.userSeq = 1;
        row.createdAt = QDateTime::currentDateTimeUtc();
        co_return row;
    }
    QCoro::Task<RemoteFriendshipRow> upsertFriendship(std::optional<QString>, QString, std::optional<Json>, QString, QString) override {
        throw std::runtime_error("not used");
        co_return RemoteFriendshipRow{};
    }
    QCoro::Task<QList<RemoteFriendshipRow>> pullFriendshipsSince(qint64, int, QString) override { co_return {}; }
    QCoro::Task<QList<RemoteFriendMessageRow>> pullMessagesSince(qint64, int, QString) override { co_return {}; }
    QCoro::Task<QList<RemoteUserRow>> searchUsers(QString) override { co_return {}; }
    QCoro::Task<std::optional<QSet<QString>>> friendIdsOf(QString) override { co_return std::nullopt; }

private:
    std::shared_ptr<SlowReply> _reply;
};

/// The signed-in user's friend-chat services as the scope keeps them: one lifetime holding the
/// database and the sync service, handed to the controllers.
struct SignedInServices {
    std::shared_ptr<LocalDatabase> db;
    std::shared_ptr<FriendChatSyncService> sync;
};

/// Runs the work to its end whatever it throws (as launchGuarded does) and notes that it ended.
QCoro::Task<void> runDetached(QCoro::Task<void> work, bool &ended) {
    try {
        co_await std::move(work);
    } catch (const std::exception &) {
    }
    ended = true;
}

}  // namespace

TEST(FriendChatSignOutTest, WorkWaitingForTheBackendEndsOnWhatItHoldsOnceTheControllersAreGone) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto reply = std::make_shared<SlowReply>();
    std::weak_ptr<void> held;
    bool sendEnded = false, refreshEnded = false;
    FriendProfileCacheController profiles;  // lives as long as the application
    int profileSignals = 0;
    QObject::connect(&profiles, &FriendProfileCacheController::profilesChanged, [&] { ++profileSignals; });
    QObject::connect(&profiles, &FriendProfileCacheController::refreshFailed, [&] { ++profileSignals; });
    {
        auto services = std::make_shared<SignedInServices>();
        services->db = LocalDatabase::atPath(dir.filePath(QStringLiteral("local.db")), me);
        services->sync = std::make_shared<FriendChatSyncService>(me, services->db.get(), std::make_shared<SlowFriendRemote>(reply));
        held = services;
        auto chat = std::make_unique<FriendChatController>(peer, me, services->db.get(), services->sync.get(), nullptr, services);
        profiles.setSources(
            [reply](Json) -> QCoro::Task<Json> {
                co_await reply->wait();
                co_return Json::array({Json{{"id", toStd(peer)}, {"username", "peer"}}});
            },
            me, services->db.get(), services);

        runDetached(chat->sendText(QStringLiteral("你好")), sendEnded);
        runDetached(profiles.refreshByIds({peer}), refreshEnded);
        ASSERT_TRUE(spinUntil([&] { return reply->waiting == 2; }));

        // Sign-out: the sources are cleared, the controller goes and the database is closed.
        profiles.setSources({}, {}, nullptr);
        chat.reset();
        services->db->close();
    }
    EXPECT_FALSE(held.expired()) << "the waiting work must hold the services it resumes on";

    reply->open();
    ASSERT_TRUE(spinUntil([&] { return sendEnded && refreshEnded; }));
    EXPECT_TRUE(held.expired()) << "the services go with the last piece of work";
    // The answer was asked of the signed-out user's sources: the shared cache is untouched.
    EXPECT_TRUE(profiles.profiles().isEmpty());
    EXPECT_EQ(profileSignals, 0);
}

}  // namespace TL_UNITY_ID
