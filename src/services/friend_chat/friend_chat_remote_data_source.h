#pragma once
// The friend chat's reach into the backend: the two tables and the user search
// (`FriendChatRemoteDataSource`), and the attachments bucket with its signed links
// (`FriendAttachmentRemoteDataSource`). The backend client implements both; tests may give
// their own.
#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "services/friend_chat/friend_chat_rows.h"

namespace tl {

class BackendClient;

class FriendChatRemoteDataSource {
public:
    /// Both pulls fetch pages of this many rows, whatever a caller asks for.
    static constexpr int pageSize = 500;

    virtual ~FriendChatRemoteDataSource() = default;
    /// Writes the message under `id`, chosen by the sender's device; sending the same id again
    /// (after an answer that was lost) stores it once.
    virtual QCoro::Task<RemoteFriendMessageRow> insertMessage(QString id, QString content, QString msgType, Json payload,
                                                              QString receiverId, QString senderId) = 0;
    virtual QCoro::Task<RemoteFriendshipRow> upsertFriendship(std::optional<QString> alias, QString friendId,
                                                              std::optional<Json> remarkInfo, QString status, QString userId) = 0;
    virtual QCoro::Task<QList<RemoteFriendshipRow>> pullFriendshipsSince(qint64 cursor, int limit, QString userId) = 0;
    virtual QCoro::Task<QList<RemoteFriendMessageRow>> pullMessagesSince(qint64 cursor, int limit, QString userId) = 0;
    virtual QCoro::Task<QList<RemoteUserRow>> searchUsers(QString query) = 0;
    /// The friend ids of every friendship row the user holds on the backend; none when this
    /// source cannot tell (then nothing is taken as gone).
    virtual QCoro::Task<std::optional<QSet<QString>>> friendIdsOf(QString userId) = 0;
};

class FriendChatRemoteDataSourceSupabase final : public FriendChatRemoteDataSource {
public:
    explicit FriendChatRemoteDataSourceSupabase(BackendClient *client) : _client(client) {}
    QCoro::Task<RemoteFriendMessageRow> insertMessage(QString id, QString content, QString msgType, Json payload,
                                                      QString receiverId, QString senderId) override;
    QCoro::Task<RemoteFriendshipRow> upsertFriendship(std::optional<QString> alias, QString friendId, std::optional<Json> remarkInfo,
                                                      QString status, QString userId) override;
    QCoro::Task<QList<RemoteFriendshipRow>> pullFriendshipsSince(qint64 cursor, int limit, QString userId) override;
    QCoro::Task<QList<RemoteFriendMessageRow>> pullMessagesSince(qint64 cursor, int limit, QString userId) override;
    QCoro::Task<QList<RemoteUserRow>> searchUsers(QString query) override;
    QCoro::Task<std::optional<QSet<QString>>> friendIdsOf(QString userId) override;

private:
    BackendClient *_client;
};

/// The bucket "friend-attachments": message media, remark photos and stickers, each under its
/// writer's user id.
class FriendAttachmentRemoteDataSource {
public:
    /// Links of messages are signed for 14 days.
    static constexpr int signedUrlSeconds = 1209600;
    static inline const QString bucket = QStringLiteral("friend-attachments");
    using Uploaded = FriendAttachmentUploadResult;

    virtual ~FriendAttachmentRemoteDataSource() = default;
    /// Uploads without overwriting (an existing object fails) and signs the object's link
    /// (`createSignedUrl`).
    virtual QCoro::Task<Uploaded> uploadBytesAndSign(QByteArray bytes, QString contentType, QString objectPath) = 0;
    /// A signed link of the object; fails when the backend gives none.
    virtual QCoro::Task<QString> signUrl(QString objectPath, int expiresInSeconds) = 0;
    /// A link of a message's attachment, signed for the link lifetime (14 days unless set).
    QCoro::Task<QString> createSignedUrl(QString objectPath);
    void setLinkLifetime(int seconds) { _linkLifetime = seconds; }

private:
    int _linkLifetime = signedUrlSeconds;
};

/// When a signed link stops working, read from the expiry its token carries (the backend may
/// grant a shorter lifetime than asked); nullopt when the link carries none.
std::optional<QDateTime> signedUrlExpiry(const QString &url);

class FriendAttachmentRemoteDataSourceSupabase final : public FriendAttachmentRemoteDataSource {
public:
    explicit FriendAttachmentRemoteDataSourceSupabase(BackendClient *client) : _client(client) {}
    QCoro::Task<Uploaded> uploadBytesAndSign(QByteArray bytes, QString contentType, QString objectPath) override;
    QCoro::Task<QString> signUrl(QString objectPath, int expiresInSeconds) override;

private:
    BackendClient *_client;
};

}  // namespace tl
