/*
 * Converts photo metadata between entity, JSON and local-row form, and carries changes to both the
 * local table and the backend. Stored JSON, local or from the backend, passes through
 * normalizePhotoJson before PhotoEntity::fromJson decodes it. Inserts and moves go through
 * writeLocal first and reach the backend afterwards, while removal uses the sync service's delete
 * calls. The repository holds no photos itself, only three pointers it does not own, and a null
 * client is treated as being signed out.
 */
#include "services/domain_data/photo_store.h"

#include "utils/json_fields.h"
#include "services/storage_service.h"
#include "services/supabase/backend_client.h"
#include "services/supabase/query_builder.h"
#include "services/sync/application/generic_sync_service.h"
#include "services/sync/local_database.h"
#include "utils/errors.h"

namespace tl {
namespace {

const QString kTable = QStringLiteral("g_photos");

// A missing key, null, a number and "" all count as no text. The type is checked before get, which
// would throw on a value that is not a string.
bool nonEmptyText(const Json &json, const char *key) {
    const auto it = json.find(key);
    return it != json.end() && it->is_string() && !it->get<std::string>().empty();
}

// Gives nothing for a row that does not parse, is not an object or lacks a required field. One bad
// row therefore drops out of a list without failing it, and getById goes on to the backend.
std::optional<PhotoEntity> decodeLocal(const LocalPhoto &row) {
    const std::optional<Json> json = parseJson(row.entityJson.toUtf8());
    if (!json || !json->is_object()) return std::nullopt;
    try {
        return PhotoEntity::fromJson(normalizePhotoJson(*json));
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// The tree id is derived from the owner and not set on its own: only "tree" yields one. Moving a
// photo from a tree to another owner type therefore clears it.
std::optional<QString> treeIdFor(const QString &ownerType, const QString &ownerId) {
    return ownerType == QLatin1String("tree") ? std::optional<QString>(ownerId) : std::nullopt;
}

}  // namespace

Json PhotoEntity::toJson() const {
    using json_fields::isoUtc;
    // An absent value is written as an explicit null, so the row carries all twelve keys. When
    // reassignOwner queues a photo that left its tree, the null tree_id travels with it.
    auto optional = [](const std::optional<QString> &text) { return text ? Json(toStd(*text)) : Json(); };
    return Json{{"id", toStd(id)},
                {"user_id", toStd(userId)},
                {"tree_id", optional(treeId)},
                {"owner_type", toStd(ownerType)},
                {"owner_id", toStd(ownerId)},
                {"storage_path", toStd(storagePath)},
                {"storage_url", toStd(storageUrl)},
                {"thumbnail_url", optional(thumbnailUrl)},
                {"captured_at", toStd(isoUtc(capturedAt))},
                {"created_at", toStd(isoUtc(createdAt))},
                {"updated_at", toStd(isoUtc(updatedAt))},
                {"content_hash", optional(contentHash)}};
}

PhotoEntity PhotoEntity::fromJson(const Json &json) {
    using namespace json_fields;
    PhotoEntity photo;
    photo.id = requiredText(json, "id");
    photo.userId = requiredText(json, "user_id");
    photo.treeId = optionalText(json, "tree_id");
    // The two defaults apply separately, so a row with only an owner type would get the library's
    // id beside it. The callers here run normalizePhotoJson first, which settles the two keys as a
    // pair.
    photo.ownerType = optionalText(json, "owner_type").value_or(QStringLiteral("library"));
    photo.ownerId = optionalText(json, "owner_id").value_or(QStringLiteral("library:default"));
    photo.storagePath = requiredText(json, "storage_path");
    photo.storageUrl = requiredText(json, "storage_url");
    photo.thumbnailUrl = optionalText(json, "thumbnail_url");
    photo.capturedAt = requiredTime(json, "captured_at");
    photo.createdAt = requiredTime(json, "created_at");
    photo.updatedAt = requiredTime(json, "updated_at");
    photo.contentHash = optionalText(json, "content_hash");
    return photo;
}

// Reversible by parsePhotoOwnerKey only when both parts are non-empty and the type neither holds
// "::" nor ends in ":". "library" with "library:default" gives "library::library:default", which
// splits back correctly at position 7.
QString photoOwnerKey(const QString &ownerType, const QString &ownerId) { return ownerType + QStringLiteral("::") + ownerId; }

std::pair<QString, QString> parsePhotoOwnerKey(const QString &key) {
    const qsizetype at = key.indexOf(QStringLiteral("::"));
    // One test covers three bad inputs: no separator (-1), an empty type (0) and an empty id.
    // "tree::t1" has the separator at 4 and size 8, so 6 < 8 passes; "tree::" has size 6 and
    // throws.
    if (at <= 0 || at + 2 >= key.size()) throw ArgumentError(QStringLiteral("Invalid photo owner key: ") + key);
    return {key.left(at), key.mid(at + 2)};
}

Json normalizePhotoJson(const Json &json) {
    Json out = json;
    // The owner is kept only as a complete pair. A row with a type but an empty id, and tree_id
    // "t1", becomes "tree" / "t1": the half that was present is replaced, so type and id cannot
    // come from different owners.
    if (nonEmptyText(out, "owner_type") && nonEmptyText(out, "owner_id")) return out;
    if (nonEmptyText(out, "tree_id")) {
        out["owner_type"] = "tree";
        out["owner_id"] = out["tree_id"];
    } else {
        out["owner_type"] = "library";
        out["owner_id"] = "library:default";
    }
    return out;
}

PhotoRepository::PhotoRepository(LocalDatabase *db, GenericSyncService *sync, BackendClient *client)
    : _db(db), _sync(sync), _client(client) {
    // Only the database and the sync service are demanded here. The client may be null, and
    // currentUser then throws as it does without a session.
    if (!_db || !_sync) throw StateError(QStringLiteral("photoRepositoryProvider read before sign-in."));
}

QString PhotoRepository::currentUser() const {
    const std::optional<QString> user = _client ? _client->currentUserId() : std::nullopt;
    if (!user) throw StateError(QStringLiteral("Not authenticated — photo repo requires a session."));
    return *user;
}

// Takes the photo by value, so the coroutine owns its copy while it is suspended.
QCoro::Task<void> PhotoRepository::writeLocal(PhotoEntity photo) {
    LocalPhotosCompanion row = LocalPhotosCompanion::insert(photo.id, photo.userId, fromStd(photo.toJson().dump()),
                                                            photo.capturedAt, photo.createdAt, photo.updatedAt);
    // The tree id is stored twice, in the JSON and in this column. findByHash picks treeless
    // photos by the column alone, so the two must agree.
    row.treeId = photo.treeId;
    co_await _db->upsertPhoto(std::move(row));
}

QCoro::Task<PhotoEntity> PhotoRepository::insertPhoto(QString userId, QString ownerType, QString ownerId, QString storagePath,
                                                      QString storageUrl, std::optional<QString> contentHash) {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    PhotoEntity photo;
    photo.id = json_fields::newUuid();
    photo.userId = userId;
    photo.treeId = treeIdFor(ownerType, ownerId);
    photo.ownerType = ownerType;
    photo.ownerId = ownerId;
    photo.storagePath = storagePath;
    photo.storageUrl = storageUrl;
    // One clock reading serves all three times, so a new photo starts with capture, creation and
    // update equal.
    photo.capturedAt = photo.createdAt = photo.updatedAt = now;
    photo.contentHash = contentHash;
    // Awaited before the push: if the local write throws, nothing has been sent or queued.
    co_await writeLocal(photo);
    _sync->pushUpsert(photo.toJson(), kTable);  // uploaded or queued; the caller does not wait
    co_return photo;
}

QCoro::Task<std::optional<PhotoEntity>> PhotoRepository::getById(QString photoId) {
    // Three cases go on to the backend: no local row, a row deleted locally, and a row that does
    // not decode.
    const std::optional<LocalPhoto> local = co_await _db->getPhoto(photoId);
    if (local && !local->deletedAt)
        if (std::optional<PhotoEntity> photo = decodeLocal(*local)) co_return photo;
    // The backend answers only the caller's row, however the id came here.
    const QString user = currentUser();
    auto reading = QueryBuilder(_client, kTable)
                       .select()
                       .eq(QStringLiteral("id"), toStd(photoId))
                       .eq(QStringLiteral("user_id"), toStd(user))
                       .maybeSingle();
    const Json row = co_await std::move(reading);
    if (!row.is_object()) co_return std::nullopt;
    // The backend's row is returned but not written to the local table. Unlike a bad local row,
    // one that does not decode here throws to the caller.
    co_return PhotoEntity::fromJson(normalizePhotoJson(row));
}

QCoro::Task<QList<PhotoEntity>> PhotoRepository::listByOwner(QString ownerId, QString ownerType) {
    const QList<LocalPhoto> rows = co_await _db->listLivePhotos(currentUser(), true);
    QList<PhotoEntity> out;
    // The owner is compared after decoding, so a row that stores only a tree_id is found under
    // "tree" and that id. The database's row order is kept.
    for (const LocalPhoto &row : rows)
        if (std::optional<PhotoEntity> photo = decodeLocal(row); photo && photo->ownerType == ownerType && photo->ownerId == ownerId)
            out.push_back(std::move(*photo));
    co_return out;
}

QCoro::Task<QList<PhotoEntity>> PhotoRepository::listAllForUser() {
    // The limit of 200 applies to rows before decoding, so the list is shorter when some of them
    // do not decode.
    const QList<LocalPhoto> rows = co_await _db->listLivePhotos(currentUser(), true, 200);
    QList<PhotoEntity> out;
    for (const LocalPhoto &row : rows)
        if (std::optional<PhotoEntity> photo = decodeLocal(row)) out.push_back(std::move(*photo));
    co_return out;
}

QCoro::Task<std::optional<PhotoEntity>> PhotoRepository::findByHash(QString hash, QString userId) {
    auto matches = [&hash](const LocalPhoto &row) -> std::optional<PhotoEntity> {
        const std::optional<PhotoEntity> photo = decodeLocal(row);
        // A photo without a hash does not match, not even an empty hash, because an empty optional
        // is unequal to any value.
        if (photo && photo->contentHash == hash) return photo;
        return std::nullopt;
    };
    const QList<LocalPhoto> newest = co_await _db->listLivePhotos(userId, true);
    // First pass, treeless rows only. If a tree photo and a library photo share the hash, the tree
    // photo is skipped here even when it comes first, and the library one is returned.
    for (const LocalPhoto &row : newest)
        if (!row.treeId || row.treeId->isEmpty())
            if (auto photo = matches(row)) co_return photo;
    // Second pass over all live rows, which is where a tree photo can match. It runs only when no
    // treeless photo did.
    const QList<LocalPhoto> stored = co_await _db->listLivePhotos(userId, false);
    for (const LocalPhoto &row : stored)
        if (auto photo = matches(row)) co_return photo;
    // Only a live photo is reused: a deleted one (there, or here while its deletion is on its
    // way) would be handed back as the capture's result and show nowhere.
    auto reading = QueryBuilder(_client, kTable)
                       .select()
                       .eq(QStringLiteral("user_id"), toStd(userId))
                       .eq(QStringLiteral("content_hash"), toStd(hash))
                       .is(QStringLiteral("deleted_at"), nullptr)
                       .limit(1)
                       .maybeSingle();
    const Json row = co_await std::move(reading);
    if (!row.is_object()) co_return std::nullopt;
    const std::optional<LocalPhoto> local = co_await _db->getPhoto(jsonString(row, "id"));
    if (local && local->deletedAt) co_return std::nullopt;
    co_return PhotoEntity::fromJson(normalizePhotoJson(row));
}

// Throws if the photo is found neither locally nor on the backend. After that, the local move
// stands whatever the backend answers, and the direct update is tried before the queue.
QCoro::Task<PhotoEntity> PhotoRepository::reassignOwner(QString photoId, QString ownerType, QString ownerId) {
    std::optional<PhotoEntity> found = co_await getById(photoId);
    if (!found) throw StateError(QStringLiteral("Cannot reassign unknown photo ") + photoId);
    PhotoEntity photo = *found;
    photo.treeId = treeIdFor(ownerType, ownerId);
    photo.ownerType = ownerType;
    photo.ownerId = ownerId;
    photo.updatedAt = QDateTime::currentDateTimeUtc();
    co_await writeLocal(photo);
    try {
        // Inside the try on purpose of control flow: without a session or client this throws
        // before the query is built, and the move goes to the sync service.
        const QString user = currentUser();
        // Sends only the owner columns and the update time, so the other columns of the backend
        // row are left as they are.
        auto updating = QueryBuilder(_client, kTable)
                            .update(Json{{"tree_id", photo.treeId ? Json(toStd(*photo.treeId)) : Json()},
                                         {"owner_type", toStd(ownerType)},
                                         {"owner_id", toStd(ownerId)},
                                         {"updated_at", toStd(json_fields::isoUtc(QDateTime::currentDateTimeUtc()))}})
                            .eq(QStringLiteral("id"), toStd(photoId))
                            .eq(QStringLiteral("user_id"), toStd(user))
                            .select()
                            .single();
        const Json row = co_await std::move(updating);
        co_return PhotoEntity::fromJson(normalizePhotoJson(row));
    } catch (const std::exception &) {
    }
    // Offline or refused: the whole row goes through the sync service, which uploads it later.
    co_await _sync->pushUpsert(photo.toJson(), kTable);
    co_return photo;
}

QCoro::Task<void> PhotoRepository::remove(QString photoId) {
    std::optional<PhotoEntity> photo;
    try {
        // Must run before markDeleted: afterwards the local row is deleted, and the owner and
        // storage path needed below could come only from the backend.
        photo = co_await getById(photoId);
    } catch (const std::exception &) {
        // A failed lookup counts as not found: the row is deleted all the same.
    }
    // Awaited because its result is passed on to pushDelete. The push itself is not awaited, so
    // the caller does not wait for the backend.
    const qint64 queued = co_await _sync->markDeleted(photoId, kTable);
    _sync->pushDelete(photoId, kTable, queued);
    const std::optional<QString> user = _client ? _client->currentUserId() : std::nullopt;
    // Only the user's own object: a row from elsewhere never makes this device remove another's.
    if (photo && user && photo->userId == *user && !photo->storagePath.isEmpty()) {
        QString path = photo->storagePath;
        // The lambda captures nothing and takes its values as parameters, which a coroutine copies
        // into its own frame. Captures would be gone after the first suspension, since the
        // temporary lambda dies at the end of this statement. The task is not awaited and its
        // errors are swallowed, so a failed object removal does not affect the deleted row.
        [](BackendClient *client, QString objectPath) -> QCoro::Task<void> {
            try {
                co_await StorageService(client).remove(objectPath);
            } catch (const std::exception &) {
            }
        }(_client, path);
    }
}

}  // namespace tl
