#pragma once
// Sends the signed-in user's messages into one conversation. Every send is local-first: an
// optimistic row (user_seq -1) shows at once, the push through the friend-chat sync follows,
// and the backend's row replaces the optimistic one; a push that does not reach the backend
// leaves the row failed (user_seq -2), delivered later by the queue or resent by the user; one
// the backend refuses (not friends, too large) leaves it failed with the refusal as the error.
// Images and voice clips are uploaded to "friend-attachments" first and travel as signed links,
// with the object's path in the payload so that an expired link can be signed again.
// A send under way when the controller goes (the user signed out) ends on what it holds of the
// controller's services; the controller itself is then left alone.
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <exception>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/sync/local_database_rows.h"
#include "utils/json.h"

namespace tl {

class FriendAttachmentRemoteDataSource;
class FriendChatSyncService;
class LocalDatabase;

struct FriendChatControllerState {
    bool sending = false;
    bool uploadingMedia = false;
    std::optional<QString> error;
    bool operator==(const FriendChatControllerState &) const = default;

    FriendChatControllerState copyWith(std::optional<bool> sending = std::nullopt, std::optional<bool> uploadingMedia = std::nullopt,
                                       std::optional<QString> error = std::nullopt, bool clearError = false) const;
};

class FriendChatController : public QObject {
    Q_OBJECT
public:
    /// `lifetime` keeps the services (and the database) alive while work on them is under way.
    FriendChatController(QString friendId, QString userId, LocalDatabase *db, FriendChatSyncService *sync,
                         FriendAttachmentRemoteDataSource *attachments, std::shared_ptr<void> lifetime = {},
                         QObject *parent = nullptr);

    const QString &friendId() const { return _parts->friendId; }
    const FriendChatControllerState &state() const { return _state; }

    QCoro::Task<void> sendText(QString text);
    QCoro::Task<void> sendImageBytes(QByteArray jpeg, int width, int height, QString localPath);
    QCoro::Task<void> sendAudioFile(QString filePath, int durationSeconds);
    QCoro::Task<void> sendSticker(QString url, QString objectPath, QString mimeType, Json width, Json height, Json sizeBytes);
    QCoro::Task<void> sendRtcSignal(QString action, QString callType, QString channelId, QString content);
    /// A video call's invitation; its channel id, none without a signed-in user.
    QCoro::Task<std::optional<QString>> startCall();
    /// Sends one of the user's own failed messages again. Its queued copy is withdrawn first, so
    /// the friend gets it once; while the queue is delivering it right now, nothing is done.
    QCoro::Task<void> resendMessage(QString messageId);
    /// The link to open a message's attachment: the stored link while it is valid, else a new
    /// one signed for the object the payload names.
    QCoro::Task<QString> attachmentUrl(LocalFriendMessage message);

Q_SIGNALS:
    void stateChanged();

public:
    /// What every send works on; each piece of work holds it, so that none touches the
    /// controller after an await unless the controller is still there.
    struct Parts {
        QString friendId;
        QString userId;
        LocalDatabase *db = nullptr;
        FriendChatSyncService *sync = nullptr;
        FriendAttachmentRemoteDataSource *attachments = nullptr;
        std::shared_ptr<void> lifetime;
    };
    using PartsPtr = std::shared_ptr<const Parts>;

private:
    bool canSend() const;
    void setState(const FriendChatControllerState &state);
    /// Marks the row failed and, while the controller is there, shows a non-empty error.
    static QCoro::Task<void> markFailed(PartsPtr parts, QPointer<FriendChatController> self, QString localId, QString error);
    static QCoro::Task<void> pushAndFinalize(PartsPtr parts, QPointer<FriendChatController> self, QString content, QString kind,
                                             Json payload, QString localId);

    PartsPtr _parts;
    FriendChatControllerState _state;
};

/// A message payload read leniently: a JSON object as it is, anything else an empty object.
Json decodeFriendPayload(const QString &text);
/// What a failed send shows below the conversation, in the user's words: the backend's
/// refusals (not friends, too long) as Chinese sentences, never the database's own text.
QString friendSendFailureText(const std::exception &error);
/// Whether a link's signature has run out at `nowUtc` (the "exp" of its token), or, when the
/// link carries no readable token, whether the message is older than the link lifetime.
bool friendAttachmentLinkExpired(const QString &url, const QDateTime &createdAt, const QDateTime &nowUtc);

}  // namespace tl
