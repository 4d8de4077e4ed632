#pragma once
// What the sync services of files (a project's instruction files, sub-agents' memory files,
// memory notes) share: the pull cursor kept per kind, the outbox entry that names one file,
// the resolution of a pulled row's names to a file that stays inside its folder, and the
// last-writer-wins rule on modification times that decides whether a pulled row is written.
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

struct FileSyncPullResult {
    int applied = 0;
    bool ok = false;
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
/// The user's rows of `table` written after `seq`, oldest first (an empty array when the
/// answer is not one).
QCoro::Task<Json> fetchFileSyncRowsAfter(BackendClient *client, QString table, QString userId, qint64 seq);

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

enum class FileSyncApplied { unchanged, written, removed };

/// Last writer wins on modification times: a row strictly later than the local file (or with
/// no local file) replaces the whole file and stamps it with the row's time, so pulling it
/// again changes nothing; a deleted row strictly later than the local file removes it. Equal
/// times leave the file alone. `stillInside` is asked again once the folders are made (a link
/// raced in refuses). Throws StateError when the file cannot be written or removed.
FileSyncApplied applyFileByMtime(const QString &target, const QString &content, const QDateTime &time, bool deleted,
                                 const std::function<bool()> &stillInside = {});

/// A pull of the user's own rows after the kind's cursor: each row fetched by `fetch(cursor)` is
/// given to `apply` in order (true when it changed a file), and the cursor moves to the highest
/// `userSeq` seen once all of them were applied. Any failure gives (0, false), logged with
/// `logPrefix`, and leaves the cursor where it was, so the next pull fetches the rows again.
template <typename Row, typename Fetch, typename Apply>
QCoro::Task<FileSyncPullResult> pullFileSyncRowsAfterCursor(LocalDatabase *db, QString userId, QString cursorKey, Fetch fetch,
                                                            Apply apply, QString logPrefix) {
    int applied = 0;
    try {
        auto readCursor = readFileSyncCursor(db, userId, cursorKey);
        const qint64 cursor = co_await std::move(readCursor);
        auto fetching = fetch(cursor);
        const std::vector<Row> rows = co_await std::move(fetching);
        qint64 highest = cursor;
        for (const Row &row : rows) {
            if (apply(row)) ++applied;
            highest = std::max(highest, row.userSeq.value_or(0));
        }
        if (highest > cursor) {
            auto write = writeFileSyncCursor(db, userId, cursorKey, highest);
            co_await std::move(write);
        }
    } catch (const std::exception &e) {
        logLine(logPrefix + QStringLiteral(" pull failed: ") + QString::fromUtf8(e.what()));
        co_return FileSyncPullResult{0, false};
    }
    co_return FileSyncPullResult{applied, true};
}

}  // namespace tl
