/*
 * Builds the function that stores a pest-treatment log. The row goes into the local care logs
 * first; the same row is then handed to a background push, and the caller gets its log back
 * without waiting for that push. A push that throws a standard exception therefore leaves only a
 * log line.
 */
#include "services/orchard/pest_care_log.h"

#include "services/orchard/tree_entity.h"
#include "services/sync/application/generic_sync_service.h"
#include "services/sync/local_database.h"
#include "utils/log.h"

namespace tl::orchard {

CreateCareLog localCareLogWriter(LocalDatabase *db, GenericSyncService *sync) {
    return [db, sync](PestTreatmentLog log) -> QCoro::Task<PestTreatmentLog> {
        const Json row{{"id", log.id},
                       {"tree_id", log.treeId},
                       {"user_id", log.userId},
                       {"action_type", careActionDbValue(CareActionType::pestTreatment)},
                       {"notes", log.notes ? Json(*log.notes) : Json(nullptr)},
                       {"metrics", log.metrics},
                       {"performed_at", isoDateTimeText(log.performedAt)},
                       {"created_at", isoDateTimeText(log.createdAt)}};
        co_await db->upsertCareLog(
            LocalCareLogsCompanion::insert(log.id, log.treeId, log.userId, fromStd(row.dump()), log.performedAt, log.createdAt));
        // With no sync service the log stays local. The inner lambda takes its values as
        // parameters, since these are copied into the coroutine's frame, while captures would die
        // with the temporary lambda.
        if (sync)
            [](GenericSyncService *sync, Json row) -> QCoro::Task<void> {
                try {
                    co_await sync->pushUpsert(std::move(row), QStringLiteral("orchard_care_logs"));
                } catch (const std::exception &error) {
                    logLine(QStringLiteral("[orchard] care log push failed: %1").arg(QString::fromUtf8(error.what())));
                }
            }(sync, row);
        co_return log;
    };
}

}  // namespace tl::orchard
