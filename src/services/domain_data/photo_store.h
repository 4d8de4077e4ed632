#pragma once
// Metadata of every photo filed in the domains (trees, the plant library, recipes, recipe
// avatars): one row per photo in "g_photos", mirrored in the local photos table. Reads are
// local first; writes land locally before the backend push, which the generic sync service
// delivers or queues. The bytes are the capture flow's business.
#include <QDateTime>
#include <QString>

#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

#include "utils/json.h"

namespace tl {

class BackendClient;
class GenericSyncService;
class LocalDatabase;

struct PhotoEntity {
    QString id;
    QString userId;
    std::optional<QString> treeId;
    QString ownerType = QStringLiteral("library");
    QString ownerId = QStringLiteral("library:default");
    QString storagePath;
    QString storageUrl;
    std::optional<QString> thumbnailUrl;
    QDateTime capturedAt;
    QDateTime createdAt;
    QDateTime updatedAt;
    std::optional<QString> contentHash;
    bool operator==(const PhotoEntity &) const = default;

    Json toJson() const;
    /// Missing owner keys read as "library" / "library:default"; id, user_id, storage_path,
    /// storage_url and the three times are required.
    static PhotoEntity fromJson(const Json &json);
};

/// "tree::t1": owner type, "::", owner id.
QString photoOwnerKey(const QString &ownerType, const QString &ownerId);
/// Split at the first "::" (the id may hold more); anything else throws an ArgumentError
/// "Invalid photo owner key: …".
std::pair<QString, QString> parsePhotoOwnerKey(const QString &key);
/// Both owner keys as stored, or both derived from the tree (or the library) when either is
/// missing or empty.
Json normalizePhotoJson(const Json &json);

class PhotoRepository {
public:
    PhotoRepository(LocalDatabase *db, GenericSyncService *sync, BackendClient *client);

    QCoro::Task<PhotoEntity> insertPhoto(QString userId, QString ownerType, QString ownerId, QString storagePath,
                                         QString storageUrl, std::optional<QString> contentHash);
    /// The live local row, else the caller's backend row (also one deleted there).
    QCoro::Task<std::optional<PhotoEntity>> getById(QString photoId);
    /// Newest capture first, from the local mirror only.
    QCoro::Task<QList<PhotoEntity>> listByOwner(QString ownerId, QString ownerType);
    QCoro::Task<QList<PhotoEntity>> listByTree(QString treeId) { return listByOwner(std::move(treeId), QStringLiteral("tree")); }
    /// The current user's newest 200 photos.
    QCoro::Task<QList<PhotoEntity>> listAllForUser();
    /// The user's live photo of that content: a photo without a tree wins over a tree photo with
    /// the same hash; the backend last (a photo deleted there or on this device is no match).
    QCoro::Task<std::optional<PhotoEntity>> findByHash(QString hash, QString userId);
    /// The new owner locally at once; the backend row is updated directly, and when that fails
    /// the move is queued through the sync service (never lost).
    QCoro::Task<PhotoEntity> reassignOwner(QString photoId, QString ownerType, QString ownerId);
    /// Soft-deletes the row here and on the backend, and removes the stored object of the
    /// user's own photo.
    QCoro::Task<void> remove(QString photoId);

private:
    QString currentUser() const;
    QCoro::Task<void> writeLocal(PhotoEntity photo);

    LocalDatabase *_db;
    GenericSyncService *_sync;
    BackendClient *_client;
};

}  // namespace tl
