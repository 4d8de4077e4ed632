#pragma once
// The user's favourite stickers: images stored once in the friend-attachments bucket and listed
// in the synced generic table "fc_chat_sticker_favorites", so every device shows the same
// collection. Rows keep the object path as the truth; the signed URL they carry is only the one
// made at upload, and views sign a fresh one when they show a sticker (StickerUrlSigner).
#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "services/friend_chat/friend_chat_remote_data_source.h"

namespace tl {

class BackendClient;
class GenericSyncService;
class LocalDatabase;
class LocalDatabaseWatch;
struct LocalGenericRow;

inline constexpr const char *kStickerTable = "fc_chat_sticker_favorites";
inline constexpr const char *kFriendAttachmentsBucket = "friend-attachments";
/// Lifetime of the signed URL made at upload and of the ones made for showing.
inline constexpr int kStickerSignedUrlSeconds = 1209600;

struct ChatStickerFavorite {
    QString id;
    QString objectPath;
    QString signedUrl;
    QString mimeType;
    std::optional<QString> contentHash;
    std::optional<qint64> width;
    std::optional<qint64> height;
    std::optional<qint64> sizeBytes;
    QDateTime sortAt;
    QDateTime createdAt;
    bool operator==(const ChatStickerFavorite &) const = default;
};

enum class ChatStickerAddResult { added, deduped };

/// What the composer hands to the host's sticker callback.
struct CommandBarSticker {
    QString objectPath;
    QString signedUrl;
    QString mimeType;
    std::optional<qint64> width;
    std::optional<qint64> height;
    std::optional<qint64> sizeBytes;
    static CommandBarSticker fromFavorite(const ChatStickerFavorite &favorite);
};

/// "gif" → "image/gif", "png", "webp" likewise, anything else "image/jpeg".
QString stickerMimeTypeFor(const QString &extension);
/// The lower-cased extension of a picked file when it is one of gif, png, jpg, jpeg, webp.
std::optional<QString> extractStickerExtension(const QString &fileName);
/// Decodes rows into favourites in display order (newest sort time first, then newest created);
/// undecodable rows and rows without id, object path or signed URL are left out.
std::vector<ChatStickerFavorite> decodeStickerRows(const QList<LocalGenericRow> &rows);

/// The backend client's storage, bucket "friend-attachments".
std::unique_ptr<FriendAttachmentRemoteDataSource> makeBackendFriendAttachments(BackendClient *client);

class ChatStickerFavoritesController {
public:
    using Clock = std::function<QDateTime()>;

    ChatStickerFavoritesController(QString userId, LocalDatabase *db, GenericSyncService *sync,
                                   FriendAttachmentRemoteDataSource *storage);

    const QString &userId() const { return _userId; }
    void setClock(Clock clock) { _clock = std::move(clock); }

    /// The live list of the user's favourites; `onList` runs after every write of the table.
    std::unique_ptr<LocalDatabaseWatch> watchFavorites(std::function<void(std::vector<ChatStickerFavorite>)> onList);
    QCoro::Task<std::vector<ChatStickerFavorite>> listFavorites();

    QCoro::Task<ChatStickerAddResult> addSticker(QByteArray bytes, QString extension);
    QCoro::Task<void> moveToFront(ChatStickerFavorite favorite);
    QCoro::Task<void> deleteSticker(ChatStickerFavorite favorite);
    /// Pulls the table at most every 600 s; a failed pull counts as a pull.
    QCoro::Task<void> warmupIfNeeded();
    int pullCount() const { return _pulls; }

private:
    QCoro::Task<std::optional<ChatStickerFavorite>> findExistingByHash(QString hash);

    QString _userId;
    LocalDatabase *_db;
    GenericSyncService *_sync;
    FriendAttachmentRemoteDataSource *_storage;
    Clock _clock;
    std::optional<QDateTime> _lastPull;
    bool _pulling = false;
    int _pulls = 0;
};

/// Signed URLs for showing stickers, made from the object path and kept until an hour before
/// they expire, so a favourite never shows an expired link.
class StickerUrlSigner {
public:
    using Clock = std::function<QDateTime()>;
    explicit StickerUrlSigner(FriendAttachmentRemoteDataSource *storage, Clock clock = {});
    /// The cached URL when it is still good, else none (call sign()).
    std::optional<QString> cached(const QString &objectPath) const;
    QCoro::Task<QString> sign(QString objectPath);

private:
    struct Entry {
        QString url;
        QDateTime renewAfter;
    };
    FriendAttachmentRemoteDataSource *_storage;
    Clock _clock;
    QHash<QString, Entry> _cache;
};

}  // namespace tl
