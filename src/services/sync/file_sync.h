#pragma once
// The pieces the file sync engine (file_sync_service.h) is made of: the pull cursor kept per
// kind, the outbox entry that names one file, the version of each file this device last saw,
// the resolution of a pulled row's names to a file that stays inside its folder, and the
// writing of a pulled file.
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "utils/json.h"
#include "utils/log.h"

namespace tl {

class BackendClient;
class LocalDatabase;

/// A pull's report: the rows applied, skipped (they name no file this device may write) and
/// failed (kept to be tried again); ok false when the rows could not be fetched or one failed.
struct FileSyncPullResult {
    int applied = 0;
    bool ok = false;
    int skipped = 0;
    int failed = 0;
};

/// The highest user_seq applied, kept as decimal text under `key`; 0 when missing or not an
/// integer.
QCoro::Task<qint64> readFileSyncCursor(LocalDatabase *db, QString userId, QString key);
QCoro::Task<void> writeFileSyncCursor(LocalDatabase *db, QString userId, QString key, qint64 seq);

/// Queues the file that `rowId` names, replacing the entry waiting for the same file: an entry
/// names the file only (the drain sends what it holds then), so one per file loses nothing.
QCoro::Task<void> enqueueFileSyncOp(LocalDatabase *db, QString userId, QString kind, QString rowId);

/// A time text of a backend row (ISO 8601), in UTC; none when absent or not a time.
std::optional<QDateTime> fileSyncTime(const Json &value);
/// The row's "user_seq" when it is a number.
std::optional<qint64> fileSyncUserSeq(const Json &row);
/// A boolean column of a backend row; false when absent or not a boolean.
bool fileSyncFlag(const Json &row, const char *key);
/// The user_seq of the row a write answered with (the first of its rows), when it says.
std::optional<qint64> fileSyncWrittenSeq(const Json &answer);
/// The user's rows of `table` written after `seq`, oldest first, at most `limit` of them (0: all);
/// an empty array when the answer is not one.
QCoro::Task<Json> fetchFileSyncRowsAfter(BackendClient *client, QString table, QString userId, qint64 seq, int limit = 0);

/// What a conditional write did: the version it made (when the backend says), or `superseded`
/// when the file's row is no longer at the version it was made against (another device wrote
/// after it, or, for a first upload, the row is there already): then nothing was written.
struct FileSyncWritten {
    std::optional<qint64> seq;
    bool superseded = false;
};
/// Writes `row` (a whole row, its `key` columns among its keys) into the user's row of `table`
/// while that row is still at version `ifAt`, or, without one, only when there is no such row
/// yet. The version filter and the write are one statement, so a write another device made
/// meanwhile is never overwritten.
QCoro::Task<FileSyncWritten> writeFileSyncRowAt(BackendClient *client, QString table, Json row, QStringList key,
                                                std::optional<qint64> ifAt);

/// A name pulled from the backend that may name one folder or file: not empty, not "." or "..",
/// no path separator, colon or control character, at most 200 characters.
bool isPlainSyncName(const QString &name);

/// The file that `parts` name below `folder` (made when missing), or none when a part is empty,
/// "." or "..", holds a backslash or a NUL, or when a part that exists on the way is a link or
/// leads out of the folder: a link could lead a remote name anywhere.
std::optional<QString> fileSyncPathInside(const QString &folder, const QStringList &parts);

/// A local file as a sync service sends it.
struct LocalSyncFile {
    QString content;
    QDateTime mtime;  // UTC
};
/// None when the file does not exist; throws StateError when it exists but cannot be read.
std::optional<LocalSyncFile> readLocalSyncFile(const QString &path);

/// What became of one pulled row (or one queued entry): applied (a file was written or removed),
/// unchanged (the device already holds that version, or keeps its own unsent change), skipped
/// (the row names no file this device may write: the reason is logged and the cursor moves past
/// it) or failed (the file could not be written: the row is kept on this device and tried again
/// at the next pull on its own, while the cursor moves past it).
struct FileSyncOutcome {
    enum Kind { applied, unchanged, skipped, failed };
    Kind kind = unchanged;
    QString reason;
};

/// A value decoded from a backend row or an outbox entry, or the reason there is none.
template <typename T>
struct FileSyncDecoded {
    std::optional<T> value;
    QString reason;
    static FileSyncDecoded skip(QString why) { return FileSyncDecoded{std::nullopt, std::move(why)}; }
};

/// The rows of a backend answer that decode, in order; the others are dropped.
template <typename Row>
std::vector<Row> decodedFileSyncRows(const Json &rows, FileSyncDecoded<Row> (*decode)(const Json &)) {
    std::vector<Row> out;
    for (const Json &r : rows.is_array() ? rows : Json::array())
        if (FileSyncDecoded<Row> decoded = decode(r); decoded.value) out.push_back(std::move(*decoded.value));
    return out;
}

/// The outbox entry that names one file: its kind and the parts of the file's identity.
struct FileSyncOpId {
    QString kind;
    QStringList parts;
};
/// The entry's row id: the parts as a JSON array of texts, so that no name a part may hold can
/// run into the next part.
QString encodeFileSyncOpId(const QStringList &parts);
/// The parts of a row id written by encodeFileSyncOpId; none for any other text.
std::optional<QStringList> decodeFileSyncOpId(const QString &rowId);

/// The version of one file this device last saw on the backend (pulled and applied, kept over,
/// or sent): the backend's user_seq of the file's row and a digest of its content then (empty
/// when that version is a deletion). A pulled row decides against it, never against a clock.
struct FileSyncVersion {
    qint64 seq = 0;
    QString digest;
};
QCoro::Task<std::optional<FileSyncVersion>> readFileSyncVersion(LocalDatabase *db, QString userId, QString key);
QCoro::Task<void> writeFileSyncVersion(LocalDatabase *db, QString userId, QString key, FileSyncVersion version);
QString fileSyncDigest(const QString &content);

/// Replaces the whole file with `content` and stamps it with `time`, making the folders on the
/// way; `stillInside` is asked again once the folders are made (a link raced in refuses, false).
/// Throws StateError when the file cannot be written.
bool writeSyncFile(const QString &target, const QString &content, const QDateTime &time,
                   const std::function<bool()> &stillInside = {});

}  // namespace tl
