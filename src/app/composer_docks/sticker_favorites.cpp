/*
 * Stores, lists and signs the user's favourite sticker images. Lists and watches read the local
 * generic rows and decode their JSON into favourites; adding and moving write a whole entity there
 * and then hand the same JSON to the sync service. Adding hashes the bytes first, so a known image
 * only moves to the front, and a new one is uploaded before a row is written for it. The URL
 * signer works apart from the table: it maps object paths to signed links and holds them in memory
 * until their renewal time.
 */
#include "app/composer_docks/sticker_favorites.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImageReader>
#include <QUuid>

#include <algorithm>

#include "services/supabase/backend_client.h"
#include "services/sync/application/generic_sync_service.h"
#include "services/sync/local_database.h"
#include "types/timestamp.h"
#include "utils/json.h"

namespace tl {

namespace {

QString stickerIso(const QDateTime &t) { return Timestamp::fromDateTime(t).toIso8601(); }

std::optional<QDateTime> stickerParseTime(const Json &value) {
    if (!value.is_string()) return std::nullopt;
    auto ts = Timestamp::parseIso8601(fromStd(value.get<std::string>()));
    if (!ts) return std::nullopt;
    // Microseconds are divided down to whole milliseconds, so finer digits are lost: 1500999 µs
    // becomes 1500 ms. The result is in UTC, like the controller's default clock.
    return QDateTime::fromMSecsSinceEpoch(ts->microsecondsSinceEpoch() / 1000, Qt::UTC);
}

// Reads a number leniently: 12 and the text " 12 " both give 12, and 12.9 is cut to 12. Null,
// other types and text such as "12.5" give none, so one odd size does not cost the whole row.
std::optional<qint64> stickerInt(const Json &value) {
    if (value.is_number_integer()) return value.get<qint64>();
    if (value.is_number()) return qint64(value.get<double>());
    if (value.is_string()) {
        bool ok = false;
        const qint64 n = fromStd(value.get<std::string>()).trimmed().toLongLong(&ok);
        if (ok) return n;
    }
    return std::nullopt;
}

Json stickerOptInt(const std::optional<qint64> &v) { return v ? Json(*v) : Json(nullptr); }

/// The entity JSON of a favourite, every key written.
Json stickerEntity(const ChatStickerFavorite &f, const QString &userId, const QDateTime &updatedAt) {
    Json j = Json::object();
    j["id"] = toStd(f.id);
    j["user_id"] = toStd(userId);
    j["object_path"] = toStd(f.objectPath);
    j["signed_url"] = toStd(f.signedUrl);
    j["mime_type"] = toStd(f.mimeType);
    // A missing hash is written as an empty string, which decodeStickerRows turns back into no
    // hash.
    j["content_hash"] = toStd(f.contentHash.value_or(QString()));
    j["width"] = stickerOptInt(f.width);
    j["height"] = stickerOptInt(f.height);
    j["size_bytes"] = stickerOptInt(f.sizeBytes);
    j["sort_at"] = toStd(stickerIso(f.sortAt));
    j["created_at"] = toStd(stickerIso(f.createdAt));
    j["updated_at"] = toStd(stickerIso(updatedAt));
    j["deleted_at"] = nullptr;
    return j;
}

/// Width and height by decoding: none when nothing decodes, 0 × 0 when the decoder gives no frame.
std::pair<std::optional<qint64>, std::optional<qint64>> stickerImageSize(const QByteArray &bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    if (!reader.canRead()) return {std::nullopt, std::nullopt};
    const QImage image = reader.read();
    // Width and height are set together or not at all: a file whose header is recognised but whose
    // picture cannot be decoded gives none for both.
    if (image.isNull()) return {std::nullopt, std::nullopt};
    return {qint64(image.width()), qint64(image.height())};
}

}  // namespace

CommandBarSticker CommandBarSticker::fromFavorite(const ChatStickerFavorite &f) {
    return {f.objectPath, f.signedUrl, f.mimeType, f.width, f.height, f.sizeBytes};
}

QString stickerMimeTypeFor(const QString &extension) {
    const QString e = extension.trimmed().toLower();
    if (e == QLatin1String("gif")) return QStringLiteral("image/gif");
    if (e == QLatin1String("png")) return QStringLiteral("image/png");
    if (e == QLatin1String("webp")) return QStringLiteral("image/webp");
    return QStringLiteral("image/jpeg");
}

std::optional<QString> extractStickerExtension(const QString &fileName) {
    // The last dot counts, so "a.b.PNG" gives "png". A name without a dot, or ending in one, has
    // no extension.
    const int dot = fileName.lastIndexOf(u'.');
    if (dot < 0 || dot == fileName.size() - 1) return std::nullopt;
    const QString e = fileName.mid(dot + 1).toLower();
    static const QStringList allowed{"gif", "png", "jpg", "jpeg", "webp"};
    if (!allowed.contains(e)) return std::nullopt;
    return e;
}

std::vector<ChatStickerFavorite> decodeStickerRows(const QList<LocalGenericRow> &rows) {
    std::vector<ChatStickerFavorite> out;
    for (const LocalGenericRow &row : rows) {
        const auto parsed = parseJson(row.entityJson);
        if (!parsed || !parsed->is_object()) continue;
        const Json &j = *parsed;
        // One text field of the wrong type sets this flag and drops the whole row; a missing or
        // null field only reads as empty.
        bool bad = false;
        auto text = [&](const char *key) {
            if (!j.contains(key) || j[key].is_null()) return QString();
            if (!j[key].is_string()) {
                bad = true;
                return QString();
            }
            return fromStd(j[key].get<std::string>()).trimmed();
        };
        ChatStickerFavorite f;
        f.id = text("id");
        f.objectPath = text("object_path");
        f.signedUrl = text("signed_url");
        const bool hasMime = j.contains("mime_type") && !j["mime_type"].is_null();
        f.mimeType = text("mime_type");
        const QString hash = text("content_hash");
        if (bad || f.id.isEmpty() || f.objectPath.isEmpty() || f.signedUrl.isEmpty()) continue;
        if (!hasMime) f.mimeType = QStringLiteral("image/jpeg");
        if (!hash.isEmpty()) f.contentHash = hash;
        // The times fall back in a chain: an unreadable created_at takes the row's own creation
        // column, and an unreadable sort_at takes the creation time, so a row without a sort time
        // is placed by when it was made.
        f.createdAt = stickerParseTime(j.value("created_at", Json())).value_or(row.createdAt.toUTC());
        f.sortAt = stickerParseTime(j.value("sort_at", Json())).value_or(f.createdAt);
        f.width = stickerInt(j.value("width", Json()));
        f.height = stickerInt(j.value("height", Json()));
        f.sizeBytes = stickerInt(j.value("size_bytes", Json()));
        out.push_back(std::move(f));
    }
    // Stable, so rows equal in both times keep the order in which they came in.
    std::stable_sort(out.begin(), out.end(), [](const ChatStickerFavorite &a, const ChatStickerFavorite &b) {
        if (a.sortAt != b.sortAt) return a.sortAt > b.sortAt;
        return a.createdAt > b.createdAt;
    });
    return out;
}

std::unique_ptr<FriendAttachmentRemoteDataSource> makeBackendFriendAttachments(BackendClient *client) {
    return std::make_unique<FriendAttachmentRemoteDataSourceSupabase>(client);
}

// ---- ChatStickerFavoritesController ---------------------------------------------------------

ChatStickerFavoritesController::ChatStickerFavoritesController(QString userId, LocalDatabase *db, GenericSyncService *sync,
                                                               FriendAttachmentRemoteDataSource *storage)
    : _userId(std::move(userId)), _db(db), _sync(sync), _storage(storage),
      _clock([] { return QDateTime::currentDateTimeUtc(); }) {}

std::unique_ptr<LocalDatabaseWatch> ChatStickerFavoritesController::watchFavorites(
    std::function<void(std::vector<ChatStickerFavorite>)> onList) {
    return _db->watchGenericRows(QString::fromLatin1(kStickerTable), _userId,
                                 [onList = std::move(onList)](const QList<LocalGenericRow> &rows) { onList(decodeStickerRows(rows)); });
}

QCoro::Task<std::vector<ChatStickerFavorite>> ChatStickerFavoritesController::listFavorites() {
    auto list = _db->listGenericRows(QString::fromLatin1(kStickerTable), _userId);
    const QList<LocalGenericRow> rows = co_await std::move(list);
    co_return decodeStickerRows(rows);
}

// Scans the decoded list in display order and gives the first match. A favourite without a hash
// does not equal a given one, so it cannot be found here.
QCoro::Task<std::optional<ChatStickerFavorite>> ChatStickerFavoritesController::findExistingByHash(QString hash) {
    auto list = listFavorites();
    const std::vector<ChatStickerFavorite> favorites = co_await std::move(list);
    for (const ChatStickerFavorite &f : favorites)
        if (f.contentHash == hash) co_return f;
    co_return std::nullopt;
}

QCoro::Task<ChatStickerAddResult> ChatStickerFavoritesController::addSticker(QByteArray bytes, QString extension) {
    const QString e = extension.trimmed().toLower();
    const QString mime = stickerMimeTypeFor(e);
    // The hash covers the file's bytes, not its pixels: the same picture saved again with other
    // settings counts as a new sticker, while the same file under another extension is a
    // duplicate.
    const QString hash = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    auto find = findExistingByHash(hash);
    if (auto existing = co_await std::move(find)) {
        auto move = moveToFront(*existing);
        co_await std::move(move);
        co_return ChatStickerAddResult::deduped;
    }
    ChatStickerFavorite f;
    f.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QDateTime now = _clock();
    f.objectPath = _userId + QStringLiteral("/stickers/") + f.id + u'.' + e;
    const auto [w, h] = stickerImageSize(bytes);
    f.width = w;
    f.height = h;
    f.sizeBytes = bytes.size();
    f.mimeType = mime;
    f.contentHash = hash;
    f.sortAt = now;
    f.createdAt = now;
    // The upload comes before the row: if it throws, neither the table nor the sync service hears
    // of the sticker.
    auto upload = _storage->uploadBytesAndSign(bytes, mime, f.objectPath);
    const auto uploaded = co_await std::move(upload);
    // The row takes the path the upload reports, not the one proposed above, so the entity must be
    // built after this.
    f.objectPath = uploaded.objectPath;
    f.signedUrl = uploaded.signedUrl;
    const Json entity = stickerEntity(f, _userId, now);
    auto write = _db->upsertGenericRow(
        LocalGenericRowsCompanion::insert(QString::fromLatin1(kStickerTable), f.id, _userId, fromStd(entity.dump()), now));
    co_await std::move(write);
    // A push the backend cannot take now waits in the sync outbox; the local row stands.
    auto push = _sync->pushUpsert(entity, QString::fromLatin1(kStickerTable));
    co_await std::move(push);
    co_return ChatStickerAddResult::added;
}

QCoro::Task<void> ChatStickerFavoritesController::moveToFront(ChatStickerFavorite favorite) {
    const QDateTime now = _clock();
    ChatStickerFavorite f = favorite;
    f.sortAt = now;
    const Json entity = stickerEntity(f, _userId, now);
    auto row = LocalGenericRowsCompanion::insert(QString::fromLatin1(kStickerTable), f.id, _userId, fromStd(entity.dump()), now);
    row.deletedAt = std::optional<QDateTime>();
    auto write = _db->upsertGenericRow(std::move(row));
    co_await std::move(write);
    auto push = _sync->pushUpsert(entity, QString::fromLatin1(kStickerTable));
    co_await std::move(push);
}

// Marks the row locally first because pushDelete needs the number that markDeleted returns. No
// storage call is made, so the uploaded image is left alone.
QCoro::Task<void> ChatStickerFavoritesController::deleteSticker(ChatStickerFavorite favorite) {
    auto marking = _sync->markDeleted(favorite.id, QString::fromLatin1(kStickerTable), _clock());
    const qint64 queued = co_await std::move(marking);
    auto push = _sync->pushDelete(favorite.id, QString::fromLatin1(kStickerTable), queued);
    co_await std::move(push);
}

QCoro::Task<void> ChatStickerFavoritesController::warmupIfNeeded() {
    // The flag stays set across the await below, so a second call made while a pull is under way
    // returns at once instead of starting another.
    if (_pulling) co_return;
    const QDateTime now = _clock();
    // 600000 ms is ten minutes: after a pull ending at 12:00:00, a call at 12:09:59 does nothing
    // and one at 12:10:00 pulls again.
    if (_lastPull && _lastPull->msecsTo(now) < 600000) co_return;
    _pulling = true;
    ++_pulls;
    try {
        auto pull = _sync->pullTable(QString::fromLatin1(kStickerTable));
        co_await std::move(pull);
    } catch (const std::exception &) {
        // A failed pull still waits the full interval before the next one.
    }
    // Read anew, not taken from now, so the interval runs from the end of the pull, however long
    // that took.
    _lastPull = _clock();
    _pulling = false;
}

// ---- StickerUrlSigner ---------------------------------------------------------------------

StickerUrlSigner::StickerUrlSigner(FriendAttachmentRemoteDataSource *storage, Clock clock)
    : _storage(storage), _clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTimeUtc(); })) {}

std::optional<QString> StickerUrlSigner::cached(const QString &objectPath) const {
    const auto it = _cache.constFind(objectPath);
    if (it == _cache.constEnd() || _clock() >= it->renewAfter) return std::nullopt;
    return it->url;
}

QCoro::Task<QString> StickerUrlSigner::sign(QString objectPath) {
    if (auto hit = cached(objectPath)) co_return *hit;
    // Taken before the request, so the time spent waiting for the answer shortens the assumed
    // lifetime rather than stretching it.
    const QDateTime asked = _clock();
    auto sign = _storage->signUrl(objectPath, kStickerSignedUrlSeconds);
    const QString url = co_await std::move(sign);
    // Renewed an hour before the link stops working: the backend may sign it for less than asked.
    QDateTime expiry = asked.addSecs(kStickerSignedUrlSeconds);
    if (const auto granted = signedUrlExpiry(url); granted && *granted < expiry) expiry = *granted;
    // Asked for 1209600 s (14 days), a link is reused for 13 days and 23 hours. One granted for
    // two hours is reused for one, and one granted for 30 minutes gets a renewal time already
    // past, so cached() does not return it.
    _cache.insert(objectPath, Entry{url, expiry.addSecs(-3600)});
    co_return url;
}

}  // namespace tl
