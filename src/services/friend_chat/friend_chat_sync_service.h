#pragma once
// The friend chat's sync with the backend: writes a message or a friendship change and mirrors
// the backend's answer locally, queues the write in the outbox when the backend cannot take it
// now, drains that queue, and pulls both tables page by page after their cursors.
//
// A message is sent under an id its sender chose (the optimistic row's, named in a queued write
// as "message_id"): the backend's row replaces that row, and a message sent again after a lost
// answer is stored once. A resend first withdraws the queued
// copy (`withdrawQueuedMessage`), so the friend never gets the message twice. A write the
// backend refuses for good (a 4xx other than 401, 408 and 429) leaves the queue; its row stays
// failed. A message the backend refuses for good when it is sent is not queued at all: the
// push throws the refusal, and the send fails.
//
// Nothing from a sender the user has deleted ("blocked", also while that change still waits in
// the queue) is stored by a pull: such a message never shows, not even after the two become
// friends again.
//
// Messages reach the backend one at a time, in the order the user sent them (the backend's time
// of arrival orders every device's conversation): a send waits for the one before it, and a
// message sent while earlier ones still wait in the queue joins the queue behind them. A drain
// sends the queued messages in order and holds the rest back behind one that fails.
//
// A queued call signal ("rtc_call") lives only as long as a call may still be under way
// (`kCallSignalLifetimeSeconds`): an older one is dropped from the queue, not delivered, so a
// friend never gets an invitation (or a hang-up) of a call long over.
//
// `stop()` at sign-out ends a pull or drain at its next step: the database and the backend
// client it works on belong to the signed-in user who is leaving.
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <exception>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/friend_chat/friend_chat_rows.h"

namespace tl {

class FriendChatRemoteDataSource;
class LocalDatabase;
struct PendingOp;

class FriendChatSyncService : public QObject {
    Q_OBJECT
public:
    static inline const QString friendshipsCursor = QStringLiteral("fc_friendships");
    static inline const QString messagesCursor = QStringLiteral("fc_chat_messages");
    static constexpr qint64 kCallSignalLifetimeSeconds = 60;
    /// The key of a deletion's remark that clears the conversation on every device of the user:
    /// the time of the clearing (ISO-8601, UTC).
    static constexpr const char *conversationClearedKey = "conversationClearedAt";

    FriendChatSyncService(QString userId, LocalDatabase *db, std::shared_ptr<FriendChatRemoteDataSource> remote,
                          QObject *parent = nullptr);
    ~FriendChatSyncService() override;

    const QString &userId() const { return _userId; }
    void stop() { _stopped = true; }
    LocalDatabase *database() const { return _db; }

    /// `localId`: the optimistic row this message stands for; the message is sent under its id
    /// (a new one without). Throws the backend's refusal when it refuses the message for good.
    QCoro::Task<FriendChatPushResult> pushMessageInsert(QString content, QString msgType, Json payload, QString receiverId,
                                                        std::optional<QString> localId = std::nullopt);
    QCoro::Task<FriendChatPushResult> pushFriendshipUpsert(QString friendId, QString status, std::optional<QString> alias,
                                                           std::optional<Json> remarkInfo);
    QCoro::Task<FriendChatPullResult> pull();
    /// Returns how many queued writes were handled (sent, dropped as stale or refused for good).
    QCoro::Task<int> drainPending();
    /// Users by their whole user name (letter case aside): a backend that still answers partial
    /// matches shows none of them.
    QCoro::Task<QList<RemoteUserRow>> searchUsers(QString query);

    enum class Withdrawal { notQueued, withdrawn, beingSent };
    /// Removes the queued write of the message with this local id; `beingSent` when a drain is
    /// delivering it right now (its delivery will replace the row).
    QCoro::Task<Withdrawal> withdrawQueuedMessage(QString localId);

Q_SIGNALS:
    /// The message lane was handed to the next waiting write.
    void messageLaneMoved();

private:
    /// Waits for this caller's turn among the message writes; `leaveMessageLane` ends it.
    QCoro::Task<void> enterMessageLane();
    void leaveMessageLane();
    /// The drain itself, run while the caller holds the message lane.
    QCoro::Task<int> drainInLane();
    QCoro::Task<bool> _isStaleFriendshipOp(QString friendId, Json payload);
    /// The senders of the page's messages whom the user has deleted.
    /// A friend whose account is gone holds no row of the user's on the backend any more (its
    /// deletion takes them): the contact and the conversation with it leave this device too.
    QCoro::Task<void> dropFriendsGoneFromBackend();
    QCoro::Task<QSet<QString>> blockedSenders(QList<RemoteFriendMessageRow> page);
    /// The receivers of the user's own messages in the page whose conversation the user cleared
    /// on deleting them, with the time of the clearing.
    QCoro::Task<QHash<QString, QDateTime>> clearedConversations(QList<RemoteFriendMessageRow> page);
    QCoro::Task<void> storeMessage(RemoteFriendMessageRow row);
    QCoro::Task<void> storeFriendship(RemoteFriendshipRow row);

    QString _userId;
    LocalDatabase *_db;
    std::shared_ptr<FriendChatRemoteDataSource> _remote;
    /// Throws once stopped, so a pull in progress goes no further.
    void throwIfStopped() const;

    bool _stopped = false;
    QSet<qint64> _sending;    // ids of queued writes a drain is delivering
    QSet<qint64> _withdrawn;  // ids of queued writes a resend took back
    qint64 _laneTickets = 0, _laneServing = 0;
    /// The queued messages whose sends wait on the drain, by message id, with the backend's
    /// refusal when it refused one for good: that send fails with it.
    QHash<QString, std::exception_ptr> _refusedQueued;
};

/// Whether a queued message write (with its decoded payload) is a call signal queued longer ago
/// than a call lasts.
bool isExpiredCallSignal(const PendingOp &op, const Json &payload, const QDateTime &nowUtc);

}  // namespace tl
