/*
 * Keeps each object as a file in its bucket's folder, with a row in the `objects` table for its
 * id, owner, type, cache control, size and times. A request enters through handle and is taken
 * apart by route, which finds the bucket, checks the path and passes on to upload, download, sign
 * or removeMany. Access is decided before those that read or write on a caller's behalf touch an
 * object, by the bucket's own rules through allowed. Signed links are tokens tied to the row's
 * updated_at, so they are checked against the database at each use. Buckets must be registered
 * with addBucket before a request can find them.
 */
#include "service/storage_service.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QSaveFile>
#include <QSet>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <SQLiteCpp/SQLiteCpp.h>

#include "store/backend_database.h"
#include "store/row_store.h"
#include "store/write_transaction.h"
#include "utils/log.h"

namespace tl::backend {
namespace {

/// Links signed before links named their object's version stay good until they expire, when
/// they were signed for no longer than the app's own links: those all end within two weeks.
constexpr qint64 kMaxUnversionedLinkSeconds = 14 * 24 * 3600;
/// Each segment is a file or folder name; this leaves room within the file system's 255 bytes
/// for the name of the temporary file an upload is written to.
constexpr qsizetype kMaxPathSegmentBytes = 200;

/// Media types served as they are: content a browser shows, plays or saves without running it.
/// Any other type is stored as what the bytes show (when that is one of these) or as
/// "application/octet-stream", and an object of another type (stored before) is served as an
/// attachment.
bool isPassiveMediaType(const QByteArray &essence) {
    // The match is exact, so the caller passes a lower-cased type without parameters. Types a
    // browser could run scripts from, such as text/html and image/svg+xml, are absent; adding one
    // here would have it served inline from this origin.
    static const QSet<QByteArray> types{
        "image/jpeg", "image/png", "image/gif", "image/webp", "image/heic", "image/heif", "image/avif", "image/bmp",
        "image/tiff", "audio/mp4", "audio/mpeg", "audio/aac", "audio/ogg", "audio/wav", "audio/webm", "audio/x-m4a",
        "video/mp4", "video/webm", "video/quicktime", "text/plain", "text/csv", "text/markdown", "application/json",
        "application/pdf", "application/zip", "application/octet-stream"};
    return types.contains(essence);
}

bool isToken(QByteArrayView text) {
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](char c) {
        // The cast is needed because isalnum is undefined for negative values, which bytes above
        // 127 are where char is signed. The listed marks are the ones HTTP allows in a token; "/",
        // ";" and quotes are not among them.
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c);
    });
}

/// A media type ("type/subtype" lower-cased, with its charset when it names one); none when the
/// text is not one.
std::optional<QByteArray> mediaType(const QByteArray &text) {
    if (!isSafeHeaderText(text)) return std::nullopt;
    const QList<QByteArray> parts = text.split(';');
    QByteArray type = parts[0].trimmed().toLower();
    const qsizetype slash = type.indexOf('/');
    // A slash at 0 or none at all is refused, as in "/png" or "png". "a/b/c" fails as well,
    // because the part after the first slash must be a token and "/" is not a token character.
    if (slash <= 0 || !isToken(type.left(slash)) || !isToken(type.mid(slash + 1))) return std::nullopt;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        // Only the charset survives; other parameters are dropped. `Text/Plain; Charset="UTF-8";
        // x=1` gives "text/plain; charset=UTF-8": the name is compared lower-cased, the quotes are
        // taken off and the value keeps its case. A parameter without "=" has eq at -1 and fails
        // the eq > 0 test below.
        const qsizetype eq = parts[i].indexOf('=');
        QByteArray value = parts[i].mid(eq + 1).trimmed();
        if (value.size() > 1 && value.startsWith('"') && value.endsWith('"')) value = value.mid(1, value.size() - 2);
        if (eq > 0 && parts[i].left(eq).trimmed().toLower() == "charset" && isToken(value)) type += "; charset=" + value;
    }
    return type;
}

// Takes what mediaType returned, where the type stands directly before the first ";", so no
// trimming is needed.
QByteArray essenceOf(const QByteArray &mediaType) { return mediaType.split(';').first(); }

/// The type an upload is stored with: the declared one when it is passive, else what the bytes
/// show when that is, else "application/octet-stream". None when the declaration holds control
/// characters.
std::optional<QByteArray> storedMediaType(const QByteArray &declared, const QByteArray &data) {
    if (!isSafeHeaderText(declared)) return std::nullopt;
    // The declared type wins when it is passive, and keeps its charset. An empty, malformed or
    // active declaration is no error; it falls through to the look at the bytes.
    if (const auto type = mediaType(declared); type && isPassiveMediaType(essenceOf(*type))) return *type;
    // Judged from the content alone, with no file name to go by. PNG bytes declared as "text/html"
    // are stored as "image/png", while an actual HTML page is recognised as text/html, is not
    // passive, and ends as "application/octet-stream".
    const QByteArray shown = QMimeDatabase().mimeTypeForData(data).name().toLatin1();
    return isPassiveMediaType(shown) ? shown : QByteArray("application/octet-stream");
}

/// The cache-control directives an object may carry ("max-age=N", "no-cache", "no-store",
/// "public", "private", "immutable", comma-separated) in their plain form; none for anything else.
std::optional<QByteArray> cacheControlValue(const QByteArray &text) {
    static const QSet<QByteArray> flags{"no-cache", "no-store", "public", "private", "immutable"};
    if (!isSafeHeaderText(text)) return std::nullopt;
    QByteArrayList directives;
    // One unknown directive refuses the whole text, and so does an empty one from a stray comma.
    // "Max-Age=3600 ,public" comes out as "max-age=3600, public".
    for (const QByteArray &part : text.split(',')) {
        const QByteArray directive = part.trimmed().toLower();
        // 8 is the length of "max-age=". The digits are checked as text and limited to ten, so no
        // number is parsed that could overflow; "max-age=" with nothing after it is refused, as is
        // a negative value.
        const QByteArray seconds = directive.startsWith("max-age=") ? directive.mid(8) : QByteArray();
        const bool maxAge = !seconds.isEmpty() && seconds.size() <= 10 &&
                            std::all_of(seconds.begin(), seconds.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!maxAge && !flags.contains(directive)) return std::nullopt;
        directives << directive;
    }
    return directives.join(", ");
}

// handle puts every routed answer through this, and storageError does so itself, so an error built
// outside handle carries the header too.
HttpResponse withoutSniffing(HttpResponse r) {
    // Browsers take the type given; they never guess an active one (a page, a script) from the bytes.
    r.setHeader("X-Content-Type-Options", "nosniff");
    return r;
}

// The rule of a bucket that brings none of its own: users reach the objects under a first folder
// named by their id. The whole segment is compared, so user "u1" reaches "u1/a.png" but not
// "u10/a.png".
bool ownerPrefix(const AccessContext &ctx, const QString &path) {
    return ctx.caller.isSignedIn() && path.section('/', 0, 0) == ctx.caller.userId;
}

// `data` may be a view made with fromRawData that owns no bytes, into a mapped file or a slice of
// the request's body. Whatever it looks into must outlive it.
struct UploadBody {
    QByteArray data;
    QByteArray contentType;
    QByteArray cacheControl;
};

/// The file part and "cacheControl" field of a multipart/form-data body.
std::optional<UploadBody> parseMultipart(const QByteArray &body, const QByteArray &contentType) {
    // Walks the body from delimiter to delimiter. None is returned for a missing boundary, a part
    // without the blank line after its headers, a part not followed by another delimiter, or a
    // body without a file part.
    const int b = contentType.indexOf("boundary=");
    if (b < 0) return std::nullopt;
    QByteArray boundary = contentType.mid(b + 9);
    if (const int semi = boundary.indexOf(';'); semi >= 0) boundary = boundary.left(semi);
    boundary = boundary.trimmed();
    if (boundary.startsWith('"') && boundary.endsWith('"')) boundary = boundary.mid(1, boundary.size() - 2);
    const QByteArray delimiter = "--" + boundary;
    UploadBody out;
    bool haveFile = false;
    qsizetype pos = body.indexOf(delimiter);
    // At the top of each round `pos` stands on the first dash of a delimiter.
    while (pos >= 0) {
        pos += delimiter.size();
        // "--" straight after the delimiter marks the end of the body; whatever follows it is
        // ignored.
        if (body.mid(pos, 2) == "--") break;
        const qsizetype headersEnd = body.indexOf("\r\n\r\n", pos);
        if (headersEnd < 0) return std::nullopt;
        const QByteArray headers = body.mid(pos, headersEnd - pos);
        // The line break before a delimiter belongs to the delimiter, so it is searched for
        // together with it and left out of the content. Starting right after the blank line also
        // finds the end of an empty part, whose content is then 0 bytes long.
        const qsizetype next = body.indexOf("\r\n" + delimiter, headersEnd + 4);
        // A body cut off before its next delimiter is refused, so that a partial file is not
        // stored as if it were whole.
        if (next < 0) return std::nullopt;
        // The content stays where it is (a mapped file for a large upload): no copy of the bytes.
        const QByteArray content = QByteArray::fromRawData(body.constData() + headersEnd + 4, next - headersEnd - 4);
        QByteArray partType;
        bool isFile = false;
        QByteArray name;
        for (const QByteArray &line : headers.split('\n')) {
            const QByteArray l = line.trimmed();
            if (l.toLower().startsWith("content-type:")) partType = l.mid(13).trimmed();
            if (l.toLower().startsWith("content-disposition:")) {
                isFile = l.contains("filename=");
                const int n = l.indexOf("name=\"");
                if (n >= 0) name = l.mid(n + 6, l.indexOf('"', n + 6) - n - 6);
            }
        }
        // A part without a name counts as the file even if it gives no file name. When several
        // parts qualify, the last one is kept.
        if (isFile || name.isEmpty()) {
            out.data = content;
            out.contentType = partType;
            haveFile = true;
        } else if (name == "cacheControl") {
            // The field holds bare seconds: "3600" becomes "max-age=3600". It is not checked here;
            // upload passes it through cacheControlValue, so a field of "no-cache" becomes
            // "max-age=no-cache" and is refused there.
            out.cacheControl = "max-age=" + content.trimmed();
        }
        // Skips the line break that was matched with the delimiter, which puts `pos` back on its
        // first dash.
        pos = next + 2;
    }
    if (!haveFile) return std::nullopt;
    return out;
}

Json objectJson(const QString &bucket, const QString &path, const QString &id, const QString &contentType, qint64 size,
                const QString &created, const QString &updated, const QString &cacheControl) {
    return Json{{"name", path}, {"bucket_id", bucket}, {"id", id}, {"created_at", created}, {"updated_at", updated},
                {"metadata", {{"size", size}, {"mimetype", contentType}, {"cacheControl", cacheControl}}}};
}

}  // namespace

// The body repeats the HTTP status as a string, "404" and not 404.
HttpResponse storageError(int status, const QString &error, const QString &message) {
    return withoutSniffing(
        HttpResponse::json(status, Json{{"statusCode", QString::number(status)}, {"error", error}, {"message", message}}));
}

StorageService::StorageService(SQLite::Database &db, RowStore &rows, const BackendKeys &keys, const BackendOptions &options)
    : _db(db), _rows(rows), _keys(keys),
      _root(QDir(options.dataDir).filePath(QStringLiteral("storage"))), _maxSignedLinkSecs(options.maxSignedLinkSecs),
      _clockSecs(options.clockSecs) {
    QDir().mkpath(_root);
}

// Links are signed and verified by this one clock, so a clock given in the options moves both
// alike. The rows' times come from timestampNow instead.
qint64 StorageService::nowSecs() const { return _clockSecs ? _clockSecs() : QDateTime::currentSecsSinceEpoch(); }

void StorageService::addBucket(BucketSpec bucket) {
    // Filled in here so that allowed can call both rules without testing whether they are set.
    if (!bucket.canRead) bucket.canRead = ownerPrefix;
    if (!bucket.canWrite) bucket.canWrite = ownerPrefix;
    // upload resolves this folder before it creates any other, and a folder that does not exist
    // resolves to an empty path, which it refuses. Without this line the first upload into a new
    // bucket would fail.
    QDir().mkpath(QDir(_root).filePath(bucket.name));
    _buckets.insert(bucket.name, std::move(bucket));
}

// The pointer leads into `_buckets`, so it must not be kept across a later addBucket. Null for an
// unknown name.
const BucketSpec *StorageService::bucket(const QString &name) const {
    auto it = _buckets.constFind(name);
    return it == _buckets.constEnd() ? nullptr : &*it;
}

// Returns the complaint, or none when the path is good. filePath joins names without looking at
// them, so this check is what keeps a client's path from climbing out of its bucket.
std::optional<QString> StorageService::checkObjectPath(const QString &path) {
    if (path.isEmpty()) return QStringLiteral("The object path is empty");
    if (path.size() > 1024) return QStringLiteral("The object path is too long");
    if (path.startsWith('/')) return QStringLiteral("Absolute object paths are not allowed");
    if (path.contains('\\') || std::any_of(path.begin(), path.end(), [](QChar c) { return c.category() == QChar::Other_Control; }))
        return QStringLiteral("The object path holds a forbidden character");
    for (const QString &segment : path.split('/')) {
        // Refuses "a//b" and "a/" as well as "a/../b", so an object has one spelling of its path.
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return QStringLiteral("The object path holds an empty, \".\" or \"..\" segment");
        // Counted in UTF-8 bytes, as file systems commonly do, and not in characters: 100 times
        // "é" takes 200 bytes and passes, 101 times takes 202 and is refused.
        if (segment.toUtf8().size() > kMaxPathSegmentBytes)
            return QStringLiteral("A name in the object path is longer than %1 bytes").arg(kMaxPathSegmentBytes);
    }
    return std::nullopt;
}

// Must agree with what route sends to upload. A POST under "sign/" makes a link and one under
// "public/" never reaches upload, while "/object/authenticated/..." does take uploads.
bool StorageService::isUploadRoute(const QByteArray &method, const QString &subPath) {
    return (method == "POST" || method == "PUT") && subPath.startsWith(QLatin1String("/object/")) &&
           !subPath.startsWith(QLatin1String("/object/sign/")) && !subPath.startsWith(QLatin1String("/object/public/"));
}

// Uses nothing of the service's state. upload gives the same answer to a signed-in caller whom the
// bucket's write rule refuses.
HttpResponse StorageService::anonymousUploadRefusal() {
    return withoutSniffing(storageError(403, QStringLiteral("Unauthorized"), QStringLiteral("new row violates row-level security policy")));
}

// Public objects and signed links are read without credentials: for the first the bucket must be
// public, for the second the token in the query stands in for them. A POST under "sign/" is not
// included, since making a link needs a caller.
bool StorageService::isKeylessRoute(const QByteArray &method, const QString &subPath) {
    return (method == "GET" || method == "HEAD") &&
           (subPath.startsWith(QLatin1String("/object/public/")) || subPath.startsWith(QLatin1String("/object/sign/")));
}

// Joins names only. `path` must have passed checkObjectPath, or come from a row, which upload
// writes only after route has made that check.
QString StorageService::filePath(const QString &bucket, const QString &path) const {
    return QDir(_root).filePath(bucket + '/' + path);
}

// The service caller passes without the bucket's rules being asked.
bool StorageService::allowed(const BucketSpec &bucket, const Caller &caller, const QString &path, bool write) {
    if (caller.isService()) return true;
    const AccessContext ctx{caller, _rows};
    return write ? bucket.canWrite(ctx, path) : bucket.canRead(ctx, path);
}

HttpResponse StorageService::handle(const HttpRequest &request, const QString &subPath, const std::optional<Caller> &caller) {
    return withoutSniffing(route(request, subPath, caller));
}

HttpResponse StorageService::route(const HttpRequest &request, const QString &subPath, const std::optional<Caller> &caller) {
    if (!subPath.startsWith(QLatin1String("/object/"))) return storageError(404, QStringLiteral("not_found"), QStringLiteral("Route not found"));
    // 8 is the length of "/object/". From "/object/sign/avatars/u1/a.png" come the mode "sign",
    // the bucket "avatars" and the path "u1/a.png"; without a known prefix the mode stays empty.
    QString rest = subPath.mid(8);
    QString mode;
    for (const char *m : {"public/", "sign/", "authenticated/"}) {
        // The prefixes are tried before the bucket's name, so a bucket called "public", "sign" or
        // "authenticated" can be reached only behind a mode.
        if (rest.startsWith(QLatin1String(m))) {
            mode = QString::fromLatin1(m).chopped(1);
            rest = rest.mid(int(qstrlen(m)));
            break;
        }
    }
    const QString bucketName = rest.section('/', 0, 0);
    const QString path = rest.section('/', 1);
    const BucketSpec *bucket = this->bucket(bucketName);
    if (!bucket) return storageError(404, QStringLiteral("Bucket not found"), QStringLiteral("Bucket not found"));

    // Has to come before the path check: a bulk delete names its objects in the body, and its
    // empty path would be refused below.
    if (request.method == "DELETE" && path.isEmpty() && mode.isEmpty() && caller) return removeMany(request, *bucket, *caller);
    if (auto bad = checkObjectPath(path)) return storageError(400, QStringLiteral("InvalidKey"), *bad);
    const bool head = request.method == "HEAD";

    if (mode == QLatin1String("public")) {
        // The same answer as for a missing object, so it does not tell that a private bucket is
        // there.
        if (!bucket->isPublic) return storageError(400, QStringLiteral("not_found"), QStringLiteral("Object not found"));
        return download(*bucket, path, head);
    }
    if (mode == QLatin1String("sign")) {
        // POST with a caller makes a link; every other request here uses one. The link alone
        // decides then, and a caller sent along is not considered.
        if (request.method == "POST" && caller) return sign(request, *bucket, path, *caller);
        if (!signedLinkHolds(request.queryValue(QStringLiteral("token")), *bucket, path))
            return storageError(400, QStringLiteral("InvalidSignature"), QStringLiteral("The signature is invalid or has expired"));
        return download(*bucket, path, head);
    }
    // From here on the mode is empty or "authenticated", and both are treated alike.
    if (!caller) return storageError(401, QStringLiteral("Unauthorized"), QStringLiteral("Missing credentials"));
    if (request.method == "GET" || head) {
        // Answered before the object's row is looked up, and as not found rather than forbidden.
        if (!allowed(*bucket, *caller, path, false)) return storageError(404, QStringLiteral("not_found"), QStringLiteral("Object not found"));
        return download(*bucket, path, head);
    }
    if (request.method == "POST" || request.method == "PUT") {
        // PUT always replaces; POST replaces only with "x-upsert: true" and otherwise gets a 409
        // for an existing object.
        const bool upsert = request.method == "PUT" || request.header("x-upsert").toLower() == "true";
        return upload(request, *bucket, path, *caller, upsert);
    }
    if (request.method == "DELETE") {
        // A single delete becomes a bulk one with one entry, so the rules live in one place:
        // "u1/a.png" turns into {"prefixes": ["u1/a.png"]}. An object that is missing or not the
        // caller's to delete therefore gives a 200 with an empty array.
        HttpRequest many = request;
        many.body = jsonBytes(Json{{"prefixes", Json::array({path})}});
        return removeMany(many, *bucket, *caller);
    }
    return storageError(405, QStringLiteral("Method not allowed"), QStringLiteral("Method not allowed"));
}

HttpResponse StorageService::upload(const HttpRequest &request, const BucketSpec &bucket, const QString &path,
                                    const Caller &caller, bool upsert) {
    // An anonymous caller is turned away before the bucket's rule is asked, so even a rule that
    // lets everyone write admits only signed-in users and the service.
    if ((!caller.isSignedIn() && !caller.isService()) || !allowed(bucket, caller, path, true))
        return anonymousUploadRefusal();
    // A body received into a file is read through a mapping of it: its bytes are never copied
    // into memory, and when it is the object as it stands it is moved into place.
    QFile received;
    QByteArray whole = request.body;
    // An empty file is left out because zero bytes cannot be mapped. `received` is declared
    // outside this block because `whole`, and later body.data, look into its mapping until the
    // object is written.
    if (request.bodyFile && request.bodyFile->size > 0) {
        received.setFileName(request.bodyFile->path);
        const uchar *mapped = received.open(QIODevice::ReadOnly) ? received.map(0, request.bodyFile->size) : nullptr;
        if (!mapped) return storageError(500, QStringLiteral("internal"), QStringLiteral("The object could not be stored"));
        whole = QByteArray::fromRawData(reinterpret_cast<const char *>(mapped), request.bodyFile->size);
    }
    UploadBody body{whole, request.header("content-type"), request.header("cache-control")};
    const bool multipart = body.contentType.toLower().startsWith("multipart/form-data");
    if (multipart) {
        auto parsed = parseMultipart(whole, body.contentType);
        if (!parsed) return storageError(400, QStringLiteral("InvalidRequest"), QStringLiteral("Malformed multipart body"));
        // Replaces all three values: for a multipart body the type and cache control come from its
        // parts, and the request's own headers no longer count.
        body = *parsed;
    }
    // Without a directive the object gets "no-cache", under which a browser may keep a copy but
    // must ask again before using it.
    const auto cacheControl = body.cacheControl.isEmpty() ? QByteArray("no-cache") : cacheControlValue(body.cacheControl);
    if (!cacheControl)
        return storageError(400, QStringLiteral("InvalidRequest"),
                            QStringLiteral("The cache control must be max-age=<seconds>, no-cache, no-store, public, private or "
                                           "immutable, comma-separated"));
    // The first 65536 bytes are enough to recognise a type, and a large mapped upload is not read
    // in full for it.
    const auto contentType = storedMediaType(body.contentType, body.data.left(64 * 1024));
    if (!contentType) return storageError(400, QStringLiteral("InvalidRequest"), QStringLiteral("The content type holds control characters"));

    QString existingId, created;
    {
        // The inner block finalizes this query before the write below begins.
        SQLite::Statement q(_db, "SELECT id, created_at FROM objects WHERE bucket = ? AND path = ?");
        q.bind(1, bucket.name.toStdString());
        q.bind(2, path.toStdString());
        if (q.executeStep()) {
            existingId = QString::fromStdString(q.getColumn(0).getString());
            created = QString::fromStdString(q.getColumn(1).getString());
        }
    }
    if (!existingId.isEmpty() && !upsert)
        return storageError(409, QStringLiteral("Duplicate"), QStringLiteral("The resource already exists"));

    const QString file = filePath(bucket.name, path);
    // Resolved through links, like the parent folder below, so that the two can be compared as
    // real locations.
    const QString bucketRoot = QFileInfo(QDir(_root).filePath(bucket.name)).canonicalFilePath();
    // Objects are files under folders: a name cannot be both an object and a folder of others.
    const bool folderMade = QDir().mkpath(QFileInfo(file).absolutePath());
    // A folder reached through a link could lead outside the bucket: check where it resolves.
    const QString parent = QFileInfo(QFileInfo(file).absolutePath()).canonicalFilePath();
    // The added slash makes the comparison stop at a folder's end: without it "/data/avatars2"
    // would count as lying inside "/data/avatars".
    if (bucketRoot.isEmpty() || (folderMade && !(parent == bucketRoot || parent.startsWith(bucketRoot + '/'))))
        return storageError(400, QStringLiteral("InvalidKey"), QStringLiteral("The object path leaves its bucket"));
    // With "a" stored as an object, an upload to "a/b" ends here, because no folder can be made
    // where a file stands.
    if (!folderMade || !QFileInfo(parent).isDir())
        return storageError(409, QStringLiteral("Conflict"), QStringLiteral("A folder of the object path is an existing object"));
    // The reverse case: with "a/b" stored, "a" is a folder and cannot become an object.
    if (QFileInfo(file).isDir())
        return storageError(409, QStringLiteral("Conflict"), QStringLiteral("The object path is a folder of other objects"));
    // The row first, and the bytes put in place before it commits: an upload stopped at its budget
    // (or failing) leaves the object as it was.
    WriteTransaction tx(_rows.transactions());
    const QString id = existingId.isEmpty() ? newUuid() : existingId;
    const QString now = timestampNow();
    // A replaced object keeps its id and created_at, which the update leaves out. Its owner
    // becomes the latest uploader, whom removeObjectsOwnedBy goes by, and its new updated_at makes
    // links signed for the former version lapse.
    SQLite::Statement w(_db, "INSERT INTO objects(bucket, path, id, owner, content_type, cache_control, size, created_at, updated_at) "
                             "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(bucket, path) DO UPDATE SET "
                             "owner = excluded.owner, content_type = excluded.content_type, "
                             "cache_control = excluded.cache_control, size = excluded.size, updated_at = excluded.updated_at");
    w.bind(1, bucket.name.toStdString());
    w.bind(2, path.toStdString());
    w.bind(3, id.toStdString());
    w.bind(4, caller.userId.toStdString());
    w.bind(5, contentType->toStdString());
    w.bind(6, cacheControl->toStdString());
    w.bind(7, static_cast<int64_t>(body.data.size()));
    w.bind(8, (created.isEmpty() ? now : created).toStdString());
    w.bind(9, now.toStdString());
    w.exec();
    // A multipart body cannot be moved, since its file also holds the boundaries and part headers.
    // When the move fails, the bytes are written from the mapping instead.
    const bool moved = request.bodyFile && request.bodyFile->size > 0 && !multipart && request.bodyFile->moveTo(file);
    // Writes to a temporary file beside the target and renames it on commit, so a failed write
    // leaves the former file in place.
    QSaveFile out(file);
    // Each step runs only if the one before succeeded, and a short write counts as a failure.
    // Returning here skips tx.commit, so the row's change does not stay without its bytes.
    if (!moved && (!out.open(QIODevice::WriteOnly) || out.write(body.data) != body.data.size() || !out.commit())) {
        logLine(QStringLiteral("[backend] cannot write object ") + bucket.name + '/' + path);
        return storageError(500, QStringLiteral("internal"), QStringLiteral("The object could not be stored"));
    }
    tx.commit();
    return HttpResponse::json(200, Json{{"Id", id}, {"Key", bucket.name + '/' + path}});
}

// Asks no access rule: route has to settle that first, by the bucket being public, the signed link
// or the caller's right to read.
HttpResponse StorageService::download(const BucketSpec &bucket, const QString &path, bool head) {
    SQLite::Statement q(_db, "SELECT content_type, cache_control FROM objects WHERE bucket = ? AND path = ?");
    q.bind(1, bucket.name.toStdString());
    q.bind(2, path.toStdString());
    if (!q.executeStep()) return storageError(400, QStringLiteral("not_found"), QStringLiteral("Object not found"));
    // Opened here: an object replaced while it is sent is sent as it was.
    auto f = std::make_shared<QFile>(filePath(bucket.name, path));
    if (!f->open(QIODevice::ReadOnly)) return storageError(400, QStringLiteral("not_found"), QStringLiteral("Object not found"));
    HttpResponse r;
    r.status = 200;
    // Objects stored before types and cache controls were checked may carry anything.
    r.contentType = mediaType(QByteArray::fromStdString(q.getColumn(0).getString())).value_or("application/octet-stream");
    // Makes a browser save the object rather than open it as a page of this origin.
    if (!isPassiveMediaType(essenceOf(r.contentType))) r.setHeader("Content-Disposition", "attachment");
    r.setHeader("Cache-Control", cacheControlValue(QByteArray::fromStdString(q.getColumn(1).getString())).value_or("no-cache"));
    // A HEAD answer gives the size in a header of its own and lets the file close on return.
    // Otherwise the response shares ownership of the open file, which keeps it readable until it
    // is sent.
    if (head) r.setHeader("X-Object-Size", QByteArray::number(f->size()));
    else r.file = std::move(f);
    return r;
}

HttpResponse StorageService::sign(const HttpRequest &request, const BucketSpec &bucket, const QString &path, const Caller &caller) {
    // The right to read is enough to make a link.
    if (!allowed(bucket, caller, path, false)) return storageError(404, QStringLiteral("not_found"), QStringLiteral("Object not found"));
    const auto body = parseJson(request.body);
    if (!body || !body->is_object() || !(*body).contains("expiresIn") || !(*body)["expiresIn"].is_number() ||
        (*body)["expiresIn"].get<double>() <= 0)
        return storageError(400, QStringLiteral("InvalidRequest"), QStringLiteral("expiresIn must be a positive number of seconds"));
    const auto version = objectVersion(bucket.name, path);
    if (!version) return storageError(400, QStringLiteral("not_found"), QStringLiteral("Object not found"));
    const qint64 now = nowSecs();
    // The smaller value is taken while both are doubles, because converting something like 1e300
    // to qint64 first would be undefined. With a limit of 3600, a request for 1e300 seconds gets
    // 3600.
    const qint64 lifetime = qint64(std::min((*body)["expiresIn"].get<double>(), double(_maxSignedLinkSecs)));
    // The link names the object's version: once the object is replaced or removed, it leads
    // nowhere. It names its signer too: it holds only while the signer may still read the object
    // (a receiver whose message was recalled no longer may).
    Json claims{{"url", bucket.name + '/' + path}, {"version", *version}, {"iat", now}, {"exp", now + lifetime}};
    // A link made by the service has no "sub", so signedLinkHolds asks no user's right for it.
    if (!caller.isService()) claims["sub"] = toStd(caller.userId);
    const QString token = signJwt(claims, _keys.jwtSecret);
    // The URL is relative and starts at "/object/", the form in which route receives its sub-path.
    return HttpResponse::json(200, Json{{"signedURL", QStringLiteral("/object/sign/") + bucket.name + '/' + path +
                                                          QStringLiteral("?token=") + token}});
}

// The row's updated_at serves as the version; none means there is no such object.
std::optional<QString> StorageService::objectVersion(const QString &bucket, const QString &path) const {
    SQLite::Statement q(_db, "SELECT updated_at FROM objects WHERE bucket = ? AND path = ?");
    q.bind(1, bucket.toStdString());
    q.bind(2, path.toStdString());
    if (!q.executeStep()) return std::nullopt;
    return QString::fromStdString(q.getColumn(0).getString());
}

bool StorageService::signedLinkHolds(const QString &token, const BucketSpec &bucket, const QString &path) {
    const auto claims = verifyJwt(token, _keys.jwtSecret, nowSecs());
    // Ties the token to one object: a link for "avatars/u1/a.png" does not open
    // "avatars/u1/b.png".
    if (!claims || jsonString(*claims, "url") != bucket.name + '/' + path) return false;
    const auto version = objectVersion(bucket.name, path);
    if (!version) return false;
    // The signer's right is asked anew at each use, with a caller rebuilt from the id in the
    // token, so losing access ends the links made before.
    if (claims->contains("sub") &&
        !allowed(bucket, Caller{jsonString(*claims, "sub"), QStringLiteral("authenticated"), QString()}, path, false))
        return false;
    if (claims->contains("version")) return jsonString(*claims, "version") == *version;
    // The limit is 14 * 24 * 3600 = 1209600 seconds: a link without a version signed for 7 days
    // (604800) still holds, one signed for 30 days (2592000) does not.
    return jsonInt(*claims, "exp") - jsonInt(*claims, "iat") <= kMaxUnversionedLinkSeconds;
}

HttpResponse StorageService::removeMany(const HttpRequest &request, const BucketSpec &bucket, const Caller &caller) {
    const auto body = parseJson(request.body);
    if (!body || !body->is_object() || !(*body).contains("prefixes") || !(*body)["prefixes"].is_array())
        return storageError(400, QStringLiteral("InvalidRequest"), QStringLiteral("body must have a prefixes array"));
    Json removed = Json::array();
    // Despite the key's name, each entry is an exact path: "u1" does not remove "u1/a.png".
    for (const Json &p : (*body)["prefixes"]) {
        if (!p.is_string()) continue;
        const QString path = fromStd(p.get<std::string>());
        // Entries that are malformed, refused or missing are passed over so that the others still
        // go through; the caller learns what went from the returned list. A path given twice is
        // listed once, since its row is gone by the second time.
        if (checkObjectPath(path) || !allowed(bucket, caller, path, true)) continue;
        SQLite::Statement q(_db, "SELECT id, content_type, size, created_at, updated_at, cache_control FROM objects WHERE bucket = ? AND path = ?");
        q.bind(1, bucket.name.toStdString());
        q.bind(2, path.toStdString());
        if (!q.executeStep()) continue;
        removed.push_back(objectJson(bucket.name, path, QString::fromStdString(q.getColumn(0).getString()),
                                     QString::fromStdString(q.getColumn(1).getString()), q.getColumn(2).getInt64(),
                                     QString::fromStdString(q.getColumn(3).getString()),
                                     QString::fromStdString(q.getColumn(4).getString()),
                                     QString::fromStdString(q.getColumn(5).getString())));
        // Ends the read of the row, whose columns have been copied out, before the same row is
        // deleted.
        q.reset();
        SQLite::Statement d(_db, "DELETE FROM objects WHERE bucket = ? AND path = ?");
        d.bind(1, bucket.name.toStdString());
        d.bind(2, path.toStdString());
        d.exec();
        // After the row, so that a delete that throws leaves the file where it was.
        QFile::remove(filePath(bucket.name, path));
    }
    return HttpResponse::json(200, removed);
}

// Works in batches, so that one call holds the writer only briefly; true means there may be more
// and the caller should call again. With 250 objects and `atMost` 100, three calls remove 100, 100
// and 50 and return true, true, false. `atMost` must be positive: with 0 nothing is removed and
// the answer is true each time.
bool StorageService::removeObjectsOwnedBy(const QString &userId, qint64 atMost) {
    std::vector<std::pair<QString, QString>> owned;
    {
        WriteTransaction tx(_rows.transactions());
        // The limit sits in a subquery because SQLite accepts LIMIT directly on a DELETE only when
        // built with that option. RETURNING hands back the names needed to find the files.
        SQLite::Statement q(_db, "DELETE FROM objects WHERE rowid IN (SELECT rowid FROM objects WHERE owner = ? LIMIT ?) RETURNING bucket, path");
        q.bind(1, userId.toStdString());
        q.bind(2, static_cast<int64_t>(atMost));
        while (q.executeStep())
            owned.emplace_back(QString::fromStdString(q.getColumn(0).getString()), QString::fromStdString(q.getColumn(1).getString()));
        // The deleting statement must be finished first: SQLite refuses to commit while a writing
        // statement is still running.
        q.reset();
        tx.commit();
    }
    // Only once their rows have gone: an object whose removal was undone keeps its file.
    for (const auto &[bucket, path] : owned) QFile::remove(filePath(bucket, path));
    return qint64(owned.size()) == atMost;
}

}  // namespace tl::backend
