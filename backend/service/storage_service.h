#pragma once
// Storage buckets ("/storage/v1/object/..."): objects are files under the data folder's
// "storage/<bucket>/" with their metadata in the database. Object paths are confined to
// their bucket: "..", ".", empty segments, absolute paths and backslashes are refused, and so are
// control characters and names too long for a file. Every answer carries "nosniff"; an object is
// served in place only when its type is passive (an image, a sound, plain text), else as an
// attachment. Signed links live a week at most and hold for the version of the object they were
// signed for.
#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "scheduler/backend_options.h"
#include "scheduler/http_types.h"
#include "store/backend_keys.h"
#include "store/table_registry.h"
#include "tables/schema.h"

namespace SQLite {
class Database;
}

namespace tl::backend {

class StorageService {
public:
    StorageService(SQLite::Database &db, RowStore &rows, const BackendKeys &keys, const BackendOptions &options);

    void addBucket(BucketSpec bucket);
    const BucketSpec *bucket(const QString &name) const;
    QStringList bucketNames() const { return _buckets.keys(); }

    /// `subPath` is the part after "/storage/v1". `caller` is empty for the public routes
    /// that need no key (public objects, signed URLs).
    HttpResponse handle(const HttpRequest &request, const QString &subPath, const std::optional<Caller> &caller);
    /// Whether a route is reachable without an API key.
    static bool isKeylessRoute(const QByteArray &method, const QString &subPath);
    /// Whether a route takes an object's bytes (an upload).
    static bool isUploadRoute(const QByteArray &method, const QString &subPath);
    /// The answer to an upload by a caller who is not signed in: no bucket takes one.
    static HttpResponse anonymousUploadRefusal();

    /// Null when the path is a plain relative object path; otherwise why it is refused.
    static std::optional<QString> checkObjectPath(const QString &path);
    /// Deletes up to `atMost` of the objects the user uploaded, in every bucket, with their files,
    /// in a transaction of their own; false once none is left.
    bool removeObjectsOwnedBy(const QString &userId, qint64 atMost);

private:
    qint64 nowSecs() const;
    HttpResponse route(const HttpRequest &request, const QString &subPath, const std::optional<Caller> &caller);
    HttpResponse upload(const HttpRequest &request, const BucketSpec &bucket, const QString &path, const Caller &caller,
                        bool upsert);
    HttpResponse download(const BucketSpec &bucket, const QString &path, bool head);
    HttpResponse sign(const HttpRequest &request, const BucketSpec &bucket, const QString &path, const Caller &caller);
    HttpResponse removeMany(const HttpRequest &request, const BucketSpec &bucket, const Caller &caller);
    /// Changes with every upload to the path (its update time); none when there is no object.
    std::optional<QString> objectVersion(const QString &bucket, const QString &path) const;
    /// Whether a signed link's token is good for the object as it is now, and its signer may
    /// still read it.
    bool signedLinkHolds(const QString &token, const BucketSpec &bucket, const QString &path);
    bool allowed(const BucketSpec &bucket, const Caller &caller, const QString &path, bool write);
    QString filePath(const QString &bucket, const QString &path) const;

    SQLite::Database &_db;
    RowStore &_rows;
    const BackendKeys &_keys;
    QHash<QString, BucketSpec> _buckets;
    QString _root;
    qint64 _maxSignedLinkSecs;
    std::function<qint64()> _clockSecs;
};

HttpResponse storageError(int status, const QString &error, const QString &message);

}  // namespace tl::backend
