/*
 * Translates between LogOption and the chat session rows of one user. Reads query the database
 * directly and convert each row with _rowToMeta, while upserts collect in a shared batch that a
 * single writer coroutine saves. An upsert joins the waiting batch, starts the writer if it is
 * idle, then awaits that batch's future. The batch state has no lock, so calls must stay on one
 * thread.
 */
#include "services/sync/session_store/local_database_session_metadata_cache.h"

#include "services/sync/session_store/session_store.h"
#include "services/sync/local_database.h"

#include <QPromise>

#include <qcoro/qcorofuture.h>

namespace tl {

LocalDatabaseSessionMetadataCache::LocalDatabaseSessionMetadataCache(LocalDatabase *database, QString userId)
    : _database(database), _userId(std::move(userId)) {}

// The QPointer turns null when the database object is destroyed, so each use goes through this
// check instead of keeping a reference.
LocalDatabase &LocalDatabaseSessionMetadataCache::db() {
    if (!_database) throw StateError(QStringLiteral("The local database is closed"));
    return *_database;
}

LogOption LocalDatabaseSessionMetadataCache::_rowToMeta(const LocalChatSession &row) {
    LogOption meta;
    meta.sessionId = row.sessionId;
    meta.deviceId = row.deviceId;
    // A null title is how upsert stores an empty one; the fallback is made up again on each read.
    meta.title = row.title ? *row.title : SessionStore::fallbackTitle(row.sessionId);
    // Both times come from `mtime`: upsert passes on only the modified time, so a differing
    // created time does not survive a round trip.
    meta.created = row.mtime;
    meta.modified = row.mtime;
    meta.lineCount = row.lineCount;
    meta.byteSize = row.byteSize;
    meta.deleted = row.deleted;
    meta.forkedFrom = row.forkedFrom;
    meta.projectId = row.projectId;
    meta.personaId = row.personaId;
    meta.modelId = row.modelId;
    return meta;
}

QCoro::Task<std::optional<LogOption>> LocalDatabaseSessionMetadataCache::getById(QString sessionId) {
    auto getChatSessionTask = db().getChatSession(sessionId);
    const std::optional<LocalChatSession> row = co_await std::move(getChatSessionTask);
    // The lookup is by session id alone, so another user's row is treated as absent.
    if (!row || row->userId != _userId) co_return std::nullopt;
    co_return _rowToMeta(*row);
}

// Shared by the writer and the upserts waiting on it. `error` must be set before `written`
// finishes, as the waiters read it right after.
struct LocalDatabaseSessionMetadataCache::UpsertBatch {
    QList<LocalChatSessionsCompanion> rows;
    QPromise<void> written;
    std::exception_ptr error;
};

QCoro::Task<void> LocalDatabaseSessionMetadataCache::upsert(LogOption meta) {
    LocalChatSessionsCompanion row = LocalChatSessionsCompanion::insert(meta.sessionId, _userId, meta.deviceId, meta.modified);
    row.title = meta.title.isEmpty() ? std::optional<QString>() : std::optional<QString>(meta.title);
    row.lineCount = meta.lineCount;
    row.byteSize = meta.byteSize;
    row.forkedFrom = meta.forkedFrom;
    row.projectId = meta.projectId;
    row.personaId = meta.personaId;
    row.modelId = meta.modelId;
    row.deleted = meta.deleted;
    db();  // a closed database fails the call at once
    if (!_waiting) {
        _waiting = std::make_shared<UpsertBatch>();
        _waiting->written.start();
    }
    // The local copy keeps hold of this batch after the writer has taken it out of `_waiting`.
    const std::shared_ptr<UpsertBatch> batch = _waiting;
    batch->rows.append(std::move(row));
    // The row must be appended first, because a QCoro task runs at once up to its first suspension
    // and takes the batch with it. If A starts a write and B and C arrive meanwhile, they share
    // the second batch.
    if (!_writing) _writeBatches();
    co_await batch->written.future();
    // One failed write fails every upsert in its batch, whichever row caused it.
    if (batch->error) std::rethrow_exception(batch->error);
}

QCoro::Task<void> LocalDatabaseSessionMetadataCache::_writeBatches() {
    _writing = true;
    // Taking the batch leaves `_waiting` null, so later upserts open a new one. Nothing suspends
    // between finding it null and clearing `_writing`, so no batch is left without a writer.
    while (const std::shared_ptr<UpsertBatch> batch = std::exchange(_waiting, nullptr)) {
        try {
            auto write = db().upsertChatSessions(batch->rows);
            co_await std::move(write);
        } catch (...) {
            batch->error = std::current_exception();
        }
        // Runs after success and failure alike; otherwise the upserts of a failed batch would wait
        // forever.
        batch->written.finish();
    }
    _writing = false;
}

QCoro::Task<std::vector<LogOption>> LocalDatabaseSessionMetadataCache::listRecent(int limit) {
    auto listTask = db().listRecentChatSessions(_userId, limit);
    const QList<LocalChatSession> rows = co_await std::move(listTask);
    std::vector<LogOption> out;
    out.reserve(size_t(rows.size()));
    for (const LocalChatSession &row : rows) out.push_back(_rowToMeta(row));
    co_return out;
}

QCoro::Task<std::vector<LogOption>> LocalDatabaseSessionMetadataCache::list() {
    auto listChatSessionsTask = db().listChatSessions(_userId);
    const QList<LocalChatSession> rows = co_await std::move(listChatSessionsTask);
    std::vector<LogOption> out;
    out.reserve(size_t(rows.size()));
    for (const LocalChatSession &row : rows) out.push_back(_rowToMeta(row));
    co_return out;
}

// Reads the user's whole id map and filters it here. Ids without an entry are left out of the
// result, and an empty set returns before the database is touched, even a closed one.
QCoro::Task<QHash<QString, QString>> LocalDatabaseSessionMetadataCache::projectIdsOf(QSet<QString> sessionIds) {
    QHash<QString, QString> out;
    if (sessionIds.isEmpty()) co_return out;
    auto reading = db().chatSessionProjectIds(_userId);
    const QHash<QString, QString> all = co_await std::move(reading);
    for (auto it = all.begin(); it != all.end(); ++it)
        if (sessionIds.contains(it.key())) out.insert(it.key(), it.value());
    co_return out;
}

// The ids name the rows to keep. An empty set is passed on like any other, without an early
// return.
QCoro::Task<void> LocalDatabaseSessionMetadataCache::retainOnly(QSet<QString> sessionIds) {
    auto deleteChatSessionsExceptTask = db().deleteChatSessionsExcept(_userId, QStringList(sessionIds.begin(), sessionIds.end()));
    co_await std::move(deleteChatSessionsExceptTask);
}

}  // namespace tl
