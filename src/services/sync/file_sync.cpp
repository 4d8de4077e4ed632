/*
 * Moves file rows and their versions between the backend, the local key-value store and the disk,
 * as free functions that keep no state of their own. A pull starts at the stored cursor, fetches
 * the rows after it, resolves names with fileSyncPathInside and writes content with writeSyncFile.
 * A send reads the local file and calls writeFileSyncRowAt with the version last seen, which
 * refuses when the backend has moved on. The JSON and text written to the local store here are
 * read back by the matching function, so both halves of a pair must change together.
 */
#include "services/sync/file_sync.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "services/supabase/backend_client.h"
#include "services/sync/local_database.h"
#include "types/timestamp.h"
#include "utils/errors.h"

namespace tl {

namespace {

/// Is `inner` the folder `outer` or below it (canonical paths, case-sensitive)?
bool fileSyncWithin(const QString &inner, const QString &outer) {
    // The added slash keeps siblings apart: /a/bc is not within /a/b, although the text starts
    // with it. An outer that already ends in a slash, such as the root, gets no second one.
    return inner == outer || inner.startsWith(outer.endsWith(u'/') ? outer : outer + u'/');
}

}  // namespace

QCoro::Task<qint64> readFileSyncCursor(LocalDatabase *db, QString userId, QString key) {
    auto read = db->readKv(userId, key);
    const std::optional<QString> text = co_await std::move(read);
    bool ok = false;
    // The whole trimmed text must be a number: "41" gives 41, while "41x" gives 0, from which a
    // pull starts over.
    const qint64 v = text ? text->trimmed().toLongLong(&ok) : 0;
    co_return ok ? v : 0;
}

// Stores the number as given, a lower one too; moving the cursor only forward is up to the caller.
QCoro::Task<void> writeFileSyncCursor(LocalDatabase *db, QString userId, QString key, qint64 seq) {
    auto write = db->writeKv(userId, key, QString::number(seq));
    co_await std::move(write);
}

QCoro::Task<Json> fetchFileSyncRowsAfter(BackendClient *client, QString table, QString userId, qint64 seq, int limit) {
    QueryBuilder query = client->from(table);
    query.select(QStringLiteral("*"))
        .eq(QStringLiteral("user_id"), toStd(userId))
        .gt(QStringLiteral("user_seq"), seq)
        .order(QStringLiteral("user_seq"));
    if (limit > 0) query.limit(limit);
    auto request = query.execute();
    Json rows = co_await std::move(request);
    // Callers can iterate without a check, but cannot tell an odd answer from one with no rows.
    co_return rows.is_array() ? rows : Json::array();
}

// No user filter is added here, so the key must include the owner's column along with those that
// name the file.
QCoro::Task<FileSyncWritten> writeFileSyncRowAt(BackendClient *client, QString table, Json row, QStringList key,
                                                std::optional<qint64> ifAt) {
    QueryBuilder query = client->from(table);
    if (!ifAt) {
        query.insert(row).select(QStringLiteral("user_seq"));
        try {
            auto inserting = query.execute();
            const Json written = co_await std::move(inserting);
            co_return FileSyncWritten{fileSyncWrittenSeq(written), false};
        } catch (const BackendException &e) {
            // The row exists already, so a first upload has lost to another write; other errors go
            // on to the caller.
            if (e.error().code == QLatin1String("23505") || e.error().status == 409) co_return FileSyncWritten{std::nullopt, true};
            throw;
        }
    }
    // The key columns move from the values into the filters. Each must be present in the row,
    // since at() throws for a missing one.
    Json values = row;
    for (const QString &column : key) values.erase(toStd(column));
    query.update(values);
    for (const QString &column : key) query.eq(column, row.at(toStd(column)));
    // With ifAt 7 and the row already at 9, this filter matches nothing and the write is reported
    // as superseded.
    query.eq(QStringLiteral("user_seq"), *ifAt).select(QStringLiteral("user_seq"));
    auto request = query.execute();
    const Json written = co_await std::move(request);
    // No row matched: the row holds a later version (rows are only ever marked deleted, never removed).
    if (!written.is_array() || written.empty()) co_return FileSyncWritten{std::nullopt, true};
    co_return FileSyncWritten{fileSyncWrittenSeq(written), false};
}

QCoro::Task<void> enqueueFileSyncOp(LocalDatabase *db, QString userId, QString kind, QString rowId) {
    // The payload stays an empty object because the row id alone names the file; the time is that
    // of queueing, not the file's.
    auto task = db->enqueue(PendingOpsCompanion::insert(userId, kind, rowId, QStringLiteral("{}"), QDateTime::currentDateTimeUtc()),
                            true);
    co_await std::move(task);
}

std::optional<QDateTime> fileSyncTime(const Json &value) {
    if (!value.is_string()) return std::nullopt;
    const auto time = Timestamp::parseIso8601(fromStd(value.get<std::string>()));
    if (!time) return std::nullopt;
    return time->toDateTime().toUTC();
}

std::optional<qint64> fileSyncUserSeq(const Json &row) {
    // The object check comes first because value() throws on any other JSON type. A missing number
    // gives none, not 0.
    const Json seq = row.is_object() ? row.value("user_seq", Json()) : Json();
    if (!seq.is_number()) return std::nullopt;
    return seq.is_number_float() ? qint64(seq.get<double>()) : seq.get<qint64>();
}

bool fileSyncFlag(const Json &row, const char *key) {
    const Json value = row.is_object() ? row.value(key, Json()) : Json();
    // Strictly a JSON boolean: 1 or the text "true" counts as false.
    return value.is_boolean() && value.get<bool>();
}

std::optional<qint64> fileSyncWrittenSeq(const Json &answer) {
    // Accepts a list of rows or a single row object; an empty list gives none.
    if (answer.is_array()) return answer.empty() ? std::nullopt : fileSyncUserSeq(answer.front());
    return fileSyncUserSeq(answer);
}

bool isPlainSyncName(const QString &name) {
    // The dot names are refused as whole names only, so ".gitignore" passes. Length is counted in
    // UTF-16 units.
    if (name.isEmpty() || name.size() > 200 || name == QLatin1String(".") || name == QLatin1String("..")) return false;
    for (const QChar c : name)
        if (c == u'/' || c == u'\\' || c == u':' || c.unicode() < 0x20 || c.unicode() == 0x7f) return false;
    return true;
}

std::optional<QString> fileSyncPathInside(const QString &folder, const QStringList &parts) {
    if (folder.isEmpty() || parts.isEmpty()) return std::nullopt;
    for (const QString &p : parts)
        if (p.isEmpty() || p == QLatin1String(".") || p == QLatin1String("..") || p.contains(u'\\') || p.contains(QChar(0)))
            return std::nullopt;
    // The folder must exist before it is resolved, as canonicalFilePath returns an empty text for
    // a missing path. A folder that is itself a link is followed here, and its target becomes the
    // root.
    if (!QDir().mkpath(folder)) return std::nullopt;
    const QString root = QFileInfo(folder).canonicalFilePath();
    if (root.isEmpty()) return std::nullopt;
    // Every part that exists on the way must be a plain folder (or, last, a plain file) inside
    // the folder.
    QString at = root;
    for (const QString &p : parts) {
        at += u'/' + p;
        const QFileInfo info(at);
        // exists() follows links and is false for a dangling one, so the link test is needed as
        // well. At the first part that is really missing the walk can end, since nothing exists
        // below it.
        if (!info.exists() && !info.isSymLink()) break;
        if (info.isSymLink()) return std::nullopt;
        if (!fileSyncWithin(info.canonicalFilePath(), root)) return std::nullopt;
    }
    // Describes the disk at this moment only, which is why writeSyncFile takes a check to ask
    // again before it writes.
    return root + u'/' + parts.join(u'/');
}

std::optional<LocalSyncFile> readLocalSyncFile(const QString &path) {
    QFile file(path);
    if (!file.exists()) return std::nullopt;
    if (!file.open(QIODevice::ReadOnly)) throw StateError(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    LocalSyncFile local;
    local.content = QString::fromUtf8(file.readAll());
    local.mtime = QFileInfo(path).lastModified().toUTC();
    return local;
}

// The parts "a" and "b,c" become ["a","b,c"]. Equal parts give equal text, which lets a new entry
// replace the one waiting for the same file.
QString encodeFileSyncOpId(const QStringList &parts) {
    Json array = Json::array();
    for (const QString &p : parts) array.push_back(toStd(p));
    return fromStd(array.dump());
}

std::optional<QStringList> decodeFileSyncOpId(const QString &rowId) {
    // Cheap first test that turns away row ids of another form without parsing them.
    if (!rowId.startsWith(u'[')) return std::nullopt;
    const std::optional<Json> array = parseJson(rowId);
    if (!array || !array->is_array()) return std::nullopt;
    QStringList parts;
    for (const Json &p : *array) {
        // One element that is not text voids the whole id, as a shortened list could name another
        // file.
        if (!p.is_string()) return std::nullopt;
        parts << fromStd(p.get<std::string>());
    }
    return parts;
}

QCoro::Task<std::optional<FileSyncVersion>> readFileSyncVersion(LocalDatabase *db, QString userId, QString key) {
    auto read = db->readKv(userId, key);
    const std::optional<QString> text = co_await std::move(read);
    const std::optional<Json> value = text ? parseJson(*text) : std::nullopt;
    // Without a whole-number seq the record counts as no version at all, the same as a file not
    // seen before.
    if (!value || !value->is_object() || !value->value("seq", Json()).is_number_integer()) co_return std::nullopt;
    co_return FileSyncVersion{value->value("seq", Json()).get<qint64>(), jsonString(*value, "digest")};
}

QCoro::Task<void> writeFileSyncVersion(LocalDatabase *db, QString userId, QString key, FileSyncVersion version) {
    const Json value{{"seq", version.seq}, {"digest", toStd(version.digest)}};
    auto write = db->writeKv(userId, key, fromStd(value.dump()));
    co_await std::move(write);
}

QString fileSyncDigest(const QString &content) {
    // Hashes the same UTF-8 bytes that writeSyncFile puts on disk. The result is 64 hex digits for
    // any content, so it cannot be confused with the empty digest of a deletion.
    return QString::fromLatin1(QCryptographicHash::hash(content.toUtf8(), QCryptographicHash::Sha256).toHex());
}

bool writeSyncFile(const QString &target, const QString &content, const QDateTime &time, const std::function<bool()> &stillInside) {
    if (!QDir().mkpath(QFileInfo(target).absolutePath())) throw StateError(QStringLiteral("cannot create the folder of ") + target);
    // Asked after the folders are made and before anything is written, so a refusal leaves the
    // target untouched.
    if (stillInside && !stillInside()) return false;
    // QSaveFile writes to a temporary file and replaces the target on commit, so a failed write
    // leaves the old content whole.
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly) || out.write(content.toUtf8()) < 0 || !out.commit())
        throw StateError(QStringLiteral("cannot write ") + target);
    // The stamp follows the commit because that puts a new file in place. ReadWrite opens it
    // without truncating. Failing to set the time is no error: the content is already written.
    QFile stamp(target);
    if (stamp.open(QIODevice::ReadWrite)) stamp.setFileTime(time, QFileDevice::FileModificationTime);
    return true;
}

}  // namespace tl
