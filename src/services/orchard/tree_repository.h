#pragma once
// The one way the rest of the program reads and writes trees. Local-first: reads come from the
// signed-in user's local tree rows; a write lands there first and is then handed to the generic
// sync, which pushes it to `orchard_trees` or keeps it in the outbox until the backend answers.
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/orchard/tree_entity.h"

namespace tl {
class GenericSyncService;
class LocalDatabase;
class LocalDatabaseWatch;
}  // namespace tl

namespace tl::orchard {

inline constexpr const char *kTreesTable = "orchard_trees";

class TreeRepository {
public:
    /// Waits until a synced table has been pulled once in this sign-in (the sync controller's
    /// readiness); a failure reaches the reader.
    using EnsureTableReady = std::function<QCoro::Task<void>(QString table)>;
    /// The signed-in user's id, none without a session.
    using CurrentUserId = std::function<std::optional<QString>()>;

    TreeRepository(LocalDatabase *db, GenericSyncService *sync, CurrentUserId currentUserId, EnsureTableReady ensureReady);

    /// The user's live trees, newest created first, now and after every change of the tree rows.
    /// A row that does not decode fails the whole list (`onError`). Destroy the watch to stop.
    std::unique_ptr<LocalDatabaseWatch> watchAllTrees(std::function<void(const QList<TreeEntity> &)> onTrees,
                                                      std::function<void(const QString &)> onError = {}) const;
    QCoro::Task<QList<TreeEntity>> getAllTrees() const;
    /// None for an unknown or deleted tree.
    QCoro::Task<std::optional<TreeEntity>> getTreeById(QString id) const;

    /// Writes the tree as given (the caller sets ids and times) and starts its push.
    QCoro::Task<TreeEntity> createTree(TreeEntity tree) const;
    /// Stamps `updatedAt` with now; a deleted tree stays deleted.
    QCoro::Task<TreeEntity> updateTree(TreeEntity tree) const;
    /// Soft-deletes the tree; its care logs, photos and reports stay as they are.
    QCoro::Task<void> deleteTree(QString id) const;

private:
    QString uid() const;
    void startPush(Json row) const;

    LocalDatabase *_db;
    GenericSyncService *_sync;
    CurrentUserId _currentUserId;
    EnsureTableReady _ensureReady;
};

}  // namespace tl::orchard
