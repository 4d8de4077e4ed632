/*
 * Serves trees from the local database and saves changes back to it, handing them on to the sync
 * service. Both read coroutines wait until the table is ready and then decode the stored JSON; the
 * watch decodes rows as they change, without that wait. Create and update finish the local write
 * before starting a push that nobody awaits, so a push failure ends in the log and not at the
 * caller.
 */
#include "services/orchard/tree_repository.h"

#include "services/orchard/row_decoding.h"
#include "services/orchard/care_push.h"
#include "services/sync/application/generic_sync_service.h"
#include "services/sync/local_database.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tl::orchard {
namespace {

// Throws with the row id when the JSON cannot be parsed, so a lookup reports a damaged row and
// does not pass it off as a missing tree.
TreeEntity decode(const LocalTree &row) {
    auto json = parseJson(row.entityJson);
    if (!json) throw ArgumentError(QStringLiteral("Tree %1 holds unreadable JSON").arg(row.id));
    return TreeEntity::fromJson(*json);
}

QList<TreeEntity> decodeAll(const QList<LocalTree> &rows) { return decodeReadableRows<TreeEntity>(rows, decode, "tree"); }

}  // namespace

TreeRepository::TreeRepository(LocalDatabase *db, GenericSyncService *sync, CurrentUserId currentUserId,
                               EnsureTableReady ensureReady)
    : _db(db), _sync(sync), _currentUserId(std::move(currentUserId)), _ensureReady(std::move(ensureReady)) {}

// Throws on a missing or empty id, so no query runs under an empty user.
QString TreeRepository::uid() const {
    auto id = _currentUserId ? _currentUserId() : std::nullopt;
    if (!id || id->isEmpty()) throw StateError(QStringLiteral("Not authenticated — tree repo requires a session."));
    return *id;
}

std::unique_ptr<LocalDatabaseWatch> TreeRepository::watchAllTrees(std::function<void(const QList<TreeEntity> &)> onTrees,
                                                                  std::function<void(const QString &)> onError) const {
    // uid() runs outside the try: a missing session throws at the caller and never reaches
    // onError. What onTrees itself throws is caught here too.
    return _db->watchTrees(uid(), [onTrees = std::move(onTrees), onError = std::move(onError)](const QList<LocalTree> &rows) {
        try {
            onTrees(decodeAll(rows));
        } catch (const std::exception &error) {
            if (onError) onError(QString::fromUtf8(error.what()));
        }
    });
}

QCoro::Task<QList<TreeEntity>> TreeRepository::getAllTrees() const {
    // Taken before the first suspension, so a session change during the wait cannot alter whose
    // trees are listed.
    const QString user = uid();
    co_await _ensureReady(QString::fromLatin1(kTreesTable));
    co_return decodeAll(co_await _db->listTrees(user));
}

QCoro::Task<std::optional<TreeEntity>> TreeRepository::getTreeById(QString id) const {
    co_await _ensureReady(QString::fromLatin1(kTreesTable));
    // No user filter: the local database belongs to the signed-in user.
    std::optional<LocalTree> row = co_await _db->getTree(id);
    if (!row || row->deletedAt) co_return std::nullopt;
    co_return decode(*row);
}

// The lambda captures nothing on purpose: a coroutine keeps its parameters in its own frame, while
// captures would die with the temporary lambda at the first suspension.
void TreeRepository::startPush(Json row) const {
    // The outcome is the sync service's: it queues what the backend cannot take now, and the
    // local row is already written either way.
    [](GenericSyncService *sync, Json row) -> QCoro::Task<void> {
        try {
            co_await sync->pushUpsert(std::move(row), QString::fromLatin1(kTreesTable));
        } catch (const std::exception &error) {
            logLine(QStringLiteral("[orchard] tree push failed: %1").arg(QString::fromUtf8(error.what())));
        }
    }(_sync, std::move(row));
}

QCoro::Task<TreeEntity> TreeRepository::createTree(TreeEntity tree) const {
    const Json json = tree.toJson();
    // user_seq and deleted_at are left out, so a row that exists keeps them.
    co_await _db->upsertTree(LocalTreesCompanion::insert(tree.id, tree.userId, fromStd(json.dump()), tree.updatedAt, tree.createdAt));
    startPush(json);
    co_return tree;
}

QCoro::Task<TreeEntity> TreeRepository::updateTree(TreeEntity tree) const {
    TreeEntity stamped = std::move(tree);
    // Stamped before toJson, so the JSON and the updatedAt column carry the same time.
    stamped.updatedAt = QDateTime::currentDateTimeUtc();
    const Json json = stamped.toJson();
    std::optional<LocalTree> existing = co_await _db->getTree(stamped.id);
    LocalTreesCompanion row =
        LocalTreesCompanion::insert(stamped.id, stamped.userId, fromStd(json.dump()), stamped.updatedAt, stamped.createdAt);
    // With no local row both fields stay null and the upsert inserts the tree.
    row.userSeq = existing ? existing->userSeq : std::nullopt;
    row.deletedAt = existing ? existing->deletedAt : std::nullopt;  // an update never revives a deleted tree
    co_await _db->upsertTree(row);
    startPush(json);
    co_return stamped;
}

QCoro::Task<void> TreeRepository::deleteTree(QString id) const {
    if (!_sync) {
        co_await _db->softDeleteLocalTree(id, QDateTime::currentDateTimeUtc());
        co_return;
    }
    // The deletion is recorded before its push starts, which needs the value markDeleted returns.
    const qint64 queued = co_await _sync->markDeleted(id, QString::fromLatin1(kTreesTable));
    startPushDelete(_sync, id, QString::fromLatin1(kTreesTable), queued);
}

}  // namespace tl::orchard
