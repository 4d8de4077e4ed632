#pragma once
// The care diary of the signed-in user. Local-first: a new log is written into the local care
// logs at once and then handed to the generic sync, which uploads it to `orchard_care_logs` or
// queues it. Every read comes from the local rows, which the sync also fills from the backend.
#include <QList>
#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "services/orchard/care_log_entity.h"
#include "services/orchard/tree_repository.h"

namespace tl::orchard {

inline constexpr const char *kCareLogsTable = "orchard_care_logs";

class CareLogRepository {
public:
    using LogsCallback = std::function<void(const QList<CareLogEntity> &)>;
    using ErrorCallback = std::function<void(const QString &)>;

    CareLogRepository(LocalDatabase *db, GenericSyncService *sync, TreeRepository::CurrentUserId currentUserId,
                      TreeRepository::EnsureTableReady ensureReady);

    /// Writes the log as given (the caller made its id, user and times) and starts its upload;
    /// fails only when the local write fails.
    QCoro::Task<CareLogEntity> createLog(CareLogEntity log) const;
    /// The user's newest logs by performed time, at most `limit` (none for a negative limit).
    /// Waits for the table's first pull; one row that does not decode fails the read.
    QCoro::Task<QList<CareLogEntity>> getRecentLogs(int limit) const;
    /// Every log of the tree, newest performed first.
    QCoro::Task<QList<CareLogEntity>> getLogsForTree(QString treeId) const;
    /// The same as live queries over the local rows (the recent ones at most 100); they do not
    /// wait for the first pull. Destroy the watch to stop.
    std::unique_ptr<LocalDatabaseWatch> watchRecentLogs(int limit, LogsCallback onLogs, ErrorCallback onError = {}) const;
    std::unique_ptr<LocalDatabaseWatch> watchLogsForTree(QString treeId, LogsCallback onLogs, ErrorCallback onError = {}) const;

private:
    QString uid() const;

    LocalDatabase *_db;
    GenericSyncService *_sync;
    TreeRepository::CurrentUserId _currentUserId;
    TreeRepository::EnsureTableReady _ensureReady;
};

}  // namespace tl::orchard
