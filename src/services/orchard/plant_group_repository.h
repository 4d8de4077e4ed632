#pragma once
// The user's named groups of plants. Groups are user rows of `orchard_plant_groups`, kept
// local-first like trees: written to the local generic rows, then pushed by the generic sync
// (queued while the plant library is switched off). Which trees a group holds lives on the
// backend only (`orchard_plant_group_members`), read and written there directly and followed
// through a realtime subscription. A plant may be in any number of groups; deleting a group
// leaves its plants and their member rows alone.
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/orchard/tree_repository.h"
#include "utils/json.h"

namespace tl {
class BackendClient;
class DataSyncEngine;
class KeyedViewCache;
class RealtimeChannel;
}  // namespace tl

namespace tl::orchard {

inline constexpr const char *kPlantGroupsTable = "orchard_plant_groups";
inline constexpr const char *kPlantGroupMembersTable = "orchard_plant_group_members";

struct PlantGroupEntity {
    QString id;
    QString userId;
    QString name;
    int sortOrder = 0;
    QDateTime createdAt;
    QDateTime updatedAt;

    /// `sort_order` may be any number (truncated), 0 when missing; the rest are required.
    static PlantGroupEntity fromJson(const Json &json);
    Json toJson() const;
    /// "PlantGroupEntity(id: …, userId: …, …)".
    QString toString() const;
    bool operator==(const PlantGroupEntity &) const = default;
};

/// Follows the tree ids of one group on the backend: the members now, then again after every
/// change of the group's member rows. Destroying it ends the subscription; no callback runs
/// after that.
class PlantGroupMembersWatch : public QObject {
public:
    ~PlantGroupMembersWatch() override;

private:
    friend class PlantGroupRepositoryImpl;
    explicit PlantGroupMembersWatch(QObject *parent = nullptr) : QObject(parent) {}
    BackendClient *_client = nullptr;
    RealtimeChannel *_channel = nullptr;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

class PlantGroupRepository {
public:
    using OnGroups = std::function<void(const QList<PlantGroupEntity> &)>;
    using OnMembers = std::function<void(const QStringList &treeIds)>;
    using OnError = std::function<void(const QString &)>;
    virtual ~PlantGroupRepository() = default;

    /// Fails with "Not authenticated" without a session.
    virtual QCoro::Task<PlantGroupEntity> createGroup(QString name) const = 0;
    /// Renames a group among the user's live local rows; keeps its order and creation time.
    virtual QCoro::Task<void> updateGroup(QString id, QString name) const = 0;
    virtual QCoro::Task<void> deleteGroup(QString id) const = 0;
    /// The user's live groups by sort order, then oldest first, now and after every change; a
    /// row that does not decode fails the list. None without a session (nothing is emitted).
    virtual std::unique_ptr<LocalDatabaseWatch> watchAllGroups(OnGroups onGroups, OnError onError = {}) const = 0;

    /// The group's tree ids, most recently added first; a backend without the members table
    /// gives none.
    virtual QCoro::Task<QStringList> getMembers(QString groupId) const = 0;
    /// Emits `getMembers` at once, then the members after every change (none after the first
    /// list when the backend lacks the members table).
    virtual std::unique_ptr<PlantGroupMembersWatch> watchMembers(QString groupId, OnMembers onMembers, OnError onError = {}) const = 0;
    /// Makes the membership equal to `treeIds`: removals first, then additions, one at a time;
    /// the first failure stops the rest.
    virtual QCoro::Task<void> setMembers(QString groupId, QStringList treeIds) const = 0;
    virtual QCoro::Task<void> addMember(QString groupId, QString treeId) const = 0;
    virtual QCoro::Task<void> removeMember(QString groupId, QString treeId) const = 0;
};

class PlantGroupRepositoryImpl : public PlantGroupRepository {
public:
    /// Throws "plantGroupRepositoryProvider read before sign-in." without a local database or sync.
    PlantGroupRepositoryImpl(BackendClient *client, LocalDatabase *db, GenericSyncService *sync,
                             TreeRepository::CurrentUserId currentUserId);

    QCoro::Task<PlantGroupEntity> createGroup(QString name) const override;
    QCoro::Task<void> updateGroup(QString id, QString name) const override;
    QCoro::Task<void> deleteGroup(QString id) const override;
    std::unique_ptr<LocalDatabaseWatch> watchAllGroups(OnGroups onGroups, OnError onError = {}) const override;
    QCoro::Task<QStringList> getMembers(QString groupId) const override;
    std::unique_ptr<PlantGroupMembersWatch> watchMembers(QString groupId, OnMembers onMembers, OnError onError = {}) const override;
    QCoro::Task<void> setMembers(QString groupId, QStringList treeIds) const override;
    QCoro::Task<void> addMember(QString groupId, QString treeId) const override;
    QCoro::Task<void> removeMember(QString groupId, QString treeId) const override;

private:
    std::optional<QString> _uid() const;
    QCoro::Task<void> _mirrorLocal(Json object) const;
    void startPush(Json object) const;

    BackendClient *_client;
    LocalDatabase *_db;
    GenericSyncService *_sync;
    TreeRepository::CurrentUserId _currentUserId;
};

/// Defines the views `allGroupsStreamProvider` and `groupMembersProvider` (keyed by group id):
/// each waits until the groups table was pulled once, keeps the generic domain's realtime
/// watches running while it lives (none without `engine`), then follows the repository.
void definePlantGroupViews(KeyedViewCache &cache, std::weak_ptr<const PlantGroupRepository> repository, DataSyncEngine *engine,
                           TreeRepository::EnsureTableReady ensureReady);

}  // namespace tl::orchard
