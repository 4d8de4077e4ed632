/*
 * Stores care logs as JSON inside local rows and turns those rows back into records. A new log
 * goes to the local database first and reaches the sync only once that write has succeeded.
 * One-time reads and live watches share the same all-or-nothing decoding: the reads pass a failure
 * on as an exception, the watches through their error callback.
 */
#include "services/orchard/care_log_repository.h"

#include "services/orchard/care_push.h"
#include "services/sync/local_database.h"
#include "utils/errors.h"

namespace tl::orchard {
namespace {

// One bad row throws and discards the logs decoded before it, so callers don't get a partial list.
QList<CareLogEntity> decodeAll(const QList<LocalCareLog> &rows) {
    QList<CareLogEntity> logs;
    logs.reserve(rows.size());
    for (const LocalCareLog &row : rows) {
        const std::optional<Json> json = parseJson(row.entityJson);
        if (!json) throw ArgumentError(QStringLiteral("Care log %1 holds unreadable JSON").arg(row.id));
        logs << CareLogEntity::fromJson(*json);
    }
    return logs;
}

QList<CareLogEntity> firstOf(QList<CareLogEntity> logs, int limit) {
    if (limit < 0) limit = 0;
    if (logs.size() > limit) logs.resize(limit);
    return logs;
}

// The shape step runs inside the same try block as the decoding. After a failure the callback
// returns early, so onLogs is not called for that change. onLogs itself runs outside the try, so
// an exception from it is not reported as a decoding error.
std::unique_ptr<LocalDatabaseWatch> decodingWatch(
    const std::function<std::unique_ptr<LocalDatabaseWatch>(std::function<void(const QList<LocalCareLog> &)>)> &watch,
    std::function<QList<CareLogEntity>(QList<CareLogEntity>)> shape, CareLogRepository::LogsCallback onLogs,
    CareLogRepository::ErrorCallback onError) {
    auto live = watch([shape = std::move(shape), onLogs, onError](const QList<LocalCareLog> &rows) {
        QList<CareLogEntity> logs;
        try {
            logs = shape(decodeAll(rows));
        } catch (const std::exception &error) {
            if (onError) onError(QString::fromUtf8(error.what()));
            return;
        }
        onLogs(logs);
    });
    // The watch is also the connection's context object, so destroying it ends the connection.
    if (live && onError) QObject::connect(live.get(), &LocalDatabaseWatch::failed, live.get(), [onError](const QString &e) { onError(e); });
    return live;
}

}  // namespace

CareLogRepository::CareLogRepository(LocalDatabase *db, GenericSyncService *sync, TreeRepository::CurrentUserId currentUserId,
                                     TreeRepository::EnsureTableReady ensureReady)
    : _db(db), _sync(sync), _currentUserId(std::move(currentUserId)), _ensureReady(std::move(ensureReady)) {}

QString CareLogRepository::uid() const {
    auto id = _currentUserId ? _currentUserId() : std::nullopt;
    if (!id || id->isEmpty()) throw StateError(QStringLiteral("careLogRepositoryProvider read before sign-in."));
    return *id;
}

QCoro::Task<CareLogEntity> CareLogRepository::createLog(CareLogEntity log) const {
    const Json row = log.toRow();
    // user_seq and deleted_at are left out, so a row that exists keeps them.
    auto writing = _db->upsertCareLog(
        LocalCareLogsCompanion::insert(log.id, log.treeId, log.userId, fromStd(row.dump()), log.performedAt, log.createdAt));
    // A failed write throws here, before the upload starts, so no log is sent that the local rows
    // lack.
    co_await std::move(writing);
    startPushUpsert(_sync, row, QString::fromLatin1(kCareLogsTable));
    co_return log;
}

QCoro::Task<QList<CareLogEntity>> CareLogRepository::getRecentLogs(int limit) const {
    // Read before the first await, so a change of user while the table is being pulled does not
    // alter whose logs are listed.
    const QString user = uid();
    if (_ensureReady) co_await _ensureReady(QString::fromLatin1(kCareLogsTable));
    auto reading = _db->listCareLogs(std::nullopt, user);
    // The cut comes after decoding: with limit 5 and 40 rows, all 40 are decoded, and a broken
    // 30th row still fails the call.
    co_return firstOf(decodeAll(co_await std::move(reading)), limit);
}

QCoro::Task<QList<CareLogEntity>> CareLogRepository::getLogsForTree(QString treeId) const {
    if (_ensureReady) co_await _ensureReady(QString::fromLatin1(kCareLogsTable));
    auto reading = _db->listCareLogs(treeId, std::nullopt);
    co_return decodeAll(co_await std::move(reading));
}

std::unique_ptr<LocalDatabaseWatch> CareLogRepository::watchRecentLogs(int limit, LogsCallback onLogs, ErrorCallback onError) const {
    const QString user = uid();
    LocalDatabase *db = _db;
    return decodingWatch([db, user](auto rows) { return db->watchRecentCareLogs(user, std::move(rows)); },
                         [limit](QList<CareLogEntity> logs) { return firstOf(std::move(logs), limit); }, std::move(onLogs),
                         std::move(onError));
}

std::unique_ptr<LocalDatabaseWatch> CareLogRepository::watchLogsForTree(QString treeId, LogsCallback onLogs, ErrorCallback onError) const {
    LocalDatabase *db = _db;
    return decodingWatch([db, treeId](auto rows) { return db->watchCareLogs(treeId, std::move(rows)); },
                         [](QList<CareLogEntity> logs) { return logs; }, std::move(onLogs), std::move(onError));
}

}  // namespace tl::orchard
