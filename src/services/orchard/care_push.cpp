/*
 * Starts an upsert or delete upload as a detached coroutine and returns to the caller; a standard
 * exception thrown on the way ends as a log line, and without a sync service nothing is started.
 */
#include "services/orchard/care_push.h"

#include <qcoro/qcorotask.h>

#include "services/sync/application/generic_sync_service.h"
#include "utils/log.h"

namespace tl::orchard {

void startPushUpsert(GenericSyncService *sync, Json row, QString table) {
    if (!sync) return;
    // The values come in as parameters, not captures: parameters are kept in the coroutine's
    // frame, while captures would go with the temporary lambda.
    [](GenericSyncService *sync, Json row, QString table) -> QCoro::Task<void> {
        try {
            co_await sync->pushUpsert(std::move(row), table);
        } catch (const std::exception &error) {
            logLine(QStringLiteral("[orchard] %1 push failed: %2").arg(table, QString::fromUtf8(error.what())));
        }
    }(sync, std::move(row), std::move(table));
}

void startPushDelete(GenericSyncService *sync, QString id, QString table, std::optional<qint64> queued) {
    if (!sync) return;
    [](GenericSyncService *sync, QString id, QString table, std::optional<qint64> queued) -> QCoro::Task<void> {
        try {
            co_await sync->pushDelete(std::move(id), table, queued);
        } catch (const std::exception &error) {
            logLine(QStringLiteral("[orchard] %1 delete push failed: %2").arg(table, QString::fromUtf8(error.what())));
        }
    }(sync, std::move(id), std::move(table), queued);
}

}  // namespace tl::orchard
