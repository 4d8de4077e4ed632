/*
 * Plant groups live as rows in the local mirror: a write lands there first and is then pushed to
 * the backend in the background, and group lists come from a watch on those rows. Membership has
 * no local copy here; it is read from and written to the backend directly, and a realtime channel
 * tells a watch when to read it again. The two shared views at the end connect these streams to
 * the cache and hold them for as long as a view lives.
 */
#include "services/orchard/plant_group_repository.h"

#include "services/orchard/row_decoding.h"

#include <QPointer>
#include <QUuid>

#include <algorithm>

#include "services/orchard/orchard_views.h"
#include "services/state/keyed_view_cache.h"
#include "services/supabase/backend_client.h"
#include "services/supabase/realtime_client.h"
#include "services/sync/application/data_sync_engine.h"
#include "services/orchard/care_push.h"
#include "services/sync/application/generic_sync_service.h"
#include "services/sync/local_database.h"
#include "utils/errors.h"
#include "utils/json_fields.h"
#include "utils/log.h"

namespace tl::orchard {
namespace {

QString groupsTable() { return QString::fromLatin1(kPlantGroupsTable); }
QString membersTable() { return QString::fromLatin1(kPlantGroupMembersTable); }

/// The backend does not know the members table (an older installation).
bool isUnknownTable(const std::exception &error) {
    const auto *backend = dynamic_cast<const BackendException *>(&error);
    return backend && backend->error().code == u"PGRST205";
}

PlantGroupEntity decode(const LocalGenericRow &row) {
    const std::optional<Json> json = parseJson(row.entityJson);
    // The check lets `fromJson` count on getting an object; the id in the message tells which row
    // is damaged.
    if (!json || !json->is_object()) throw ArgumentError(QStringLiteral("Plant group %1 holds unreadable JSON").arg(row.id));
    return PlantGroupEntity::fromJson(*json);
}

QList<PlantGroupEntity> sortedDecode(const QList<LocalGenericRow> &rows) {
    QList<PlantGroupEntity> groups = decodeReadableRows<PlantGroupEntity>(rows, decode, "plant group");
    // Lowest `sortOrder` first, then the oldest. `createGroup` writes 0 for every new group, so
    // among those the creation time decides; rows equal in both keep the order they arrived in.
    std::stable_sort(groups.begin(), groups.end(), [](const PlantGroupEntity &a, const PlantGroupEntity &b) {
        if (a.sortOrder != b.sortOrder) return a.sortOrder < b.sortOrder;
        return a.createdAt < b.createdAt;
    });
    return groups;
}

QStringList treeIdsOf(const Json &rows) {
    QStringList ids;
    if (rows.is_array())
        for (const Json &row : rows) ids << jsonString(row, "tree_id");
    return ids;
}

/// The group's tree ids, most recently added first; none when the backend lacks the table.
QCoro::Task<QStringList> readMembers(BackendClient *client, QString groupId) {
    Json rows;
    try {
        auto reading = client->from(membersTable())
                           .select(QStringLiteral("tree_id"))
                           .eq(QStringLiteral("group_id"), toStd(groupId))
                           .order(QStringLiteral("added_at"), false, false)
                           .execute();
        rows = co_await std::move(reading);
    } catch (const std::exception &error) {
        // Only the missing table counts as "no members"; a network or permission error goes on to
        // the caller, so it can't be mistaken for an empty group.
        if (isUnknownTable(error)) co_return QStringList();
        throw;
    }
    co_return treeIdsOf(rows);
}

/// Hands the members to a watch that is still there.
QCoro::Task<void> rereadMembers(BackendClient *client, std::weak_ptr<bool> alive, QString groupId,
                                PlantGroupRepository::OnMembers onMembers, PlantGroupRepository::OnError onError) {
    try {
        const QStringList ids = co_await readMembers(client, groupId);
        // The watch can be destroyed while the request is running, so the test comes after the
        // await. An expired pointer means the callbacks may no longer be called.
        if (!alive.expired()) onMembers(ids);
    } catch (const std::exception &error) {
        if (!alive.expired() && onError) onError(QString::fromUtf8(error.what()));
    }
}

// What keeps a group view running: the generic domain's realtime watches and the repository's
// stream.
struct GroupViewRun {
    // Owns the domain subscription: it is the object handed to `subscribeToDomain`. Declared
    // first, it is destroyed last, after the streams below.
    std::unique_ptr<QObject> realtime = std::make_unique<QObject>();
    // One run fills either `groups` or `members`, depending on the view; both are null until the
    // groups table is ready.
    std::unique_ptr<LocalDatabaseWatch> groups;
    std::unique_ptr<PlantGroupMembersWatch> members;
};

}  // namespace

PlantGroupEntity PlantGroupEntity::fromJson(const Json &json) {
    using namespace json_fields;
    PlantGroupEntity g;
    g.id = requiredText(json, "id");
    g.userId = requiredText(json, "user_id");
    g.name = requiredText(json, "name");
    // The only field here that may be absent; such a group sorts as 0.
    g.sortOrder = int(optionalInteger(json, "sort_order").value_or(0));
    g.createdAt = requiredTime(json, "created_at");
    g.updatedAt = requiredTime(json, "updated_at");
    return g;
}

// Writes the same keys that `fromJson` reads, with both times as UTC text.
Json PlantGroupEntity::toJson() const {
    using json_fields::isoUtc;
    return Json{{"id", toStd(id)},           {"user_id", toStd(userId)},
                {"name", toStd(name)},       {"sort_order", sortOrder},
                {"created_at", toStd(isoUtc(createdAt))}, {"updated_at", toStd(isoUtc(updatedAt))}};
}

QString PlantGroupEntity::toString() const {
    // All six values go in through one `arg` call, so a group name containing "%1" stays as it is
    // instead of being filled in by a later value.
    return QStringLiteral("PlantGroupEntity(id: %1, userId: %2, name: %3, sortOrder: %4, createdAt: %5, updatedAt: %6)")
        .arg(id, userId, name, QString::number(sortOrder), isoDateTimeText(createdAt), isoDateTimeText(updatedAt));
}

PlantGroupMembersWatch::~PlantGroupMembersWatch() {
    *_alive = false;
    // The channel is assigned only after the first read and the probe have succeeded; a watch
    // dropped earlier has none to remove.
    if (_channel && _client) _client->realtime()->removeChannel(_channel);
}

PlantGroupRepositoryImpl::PlantGroupRepositoryImpl(BackendClient *client, LocalDatabase *db, GenericSyncService *sync,
                                                   TreeRepository::CurrentUserId currentUserId)
    : _client(client), _db(db), _sync(sync), _currentUserId(std::move(currentUserId)) {
    // Only the member methods use the client, and they need it to be non-null; group methods work
    // with the database and the sync service alone.
    if (!_db || !_sync) throw StateError(QStringLiteral("plantGroupRepositoryProvider read before sign-in."));
}

std::optional<QString> PlantGroupRepositoryImpl::_uid() const {
    std::optional<QString> id = _currentUserId ? _currentUserId() : std::nullopt;
    // An empty id counts as signed out, the same as no id or no callback, so no row is written
    // under an empty user.
    if (id && id->isEmpty()) return std::nullopt;
    return id;
}

QCoro::Task<void> PlantGroupRepositoryImpl::_mirrorLocal(Json object) const {
    using namespace json_fields;
    // The whole object is stored as text beside the columns, so fields that `PlantGroupEntity`
    // doesn't know survive in the mirror.
    LocalGenericRowsCompanion row = LocalGenericRowsCompanion::insert(
        groupsTable(), requiredText(object, "id"), requiredText(object, "user_id"), fromStd(object.dump()),
        optionalTime(object, "created_at").value_or(QDateTime::currentDateTimeUtc()));
    // Set only when the object carries a sequence number; otherwise the column is left out of the
    // companion.
    if (const std::optional<qint64> seq = optionalInteger(object, "user_seq")) row.userSeq = std::optional<qint64>(*seq);
    // Writing a live object always makes the local row live.
    row.deletedAt = optionalTime(object, "deleted_at");
    co_await _db->upsertGenericRow(std::move(row));
}

// Starts the push without waiting for it. The lambda captures nothing and takes its values as
// parameters, because those are copied into the coroutine while the lambda itself is gone after
// this statement. No caller awaits the task, so errors must be caught and logged inside. The sync
// service has to outlive the push.
void PlantGroupRepositoryImpl::startPush(Json object) const {
    // Uploaded now or queued by the sync service (also while the plant library is off).
    [](GenericSyncService *sync, Json object) -> QCoro::Task<void> {
        try {
            co_await sync->pushUpsert(std::move(object), groupsTable());
        } catch (const std::exception &error) {
            logLine(QStringLiteral("[orchard] plant group push failed: %1").arg(QString::fromUtf8(error.what())));
        }
    }(_sync, std::move(object));
}

QCoro::Task<PlantGroupEntity> PlantGroupRepositoryImpl::createGroup(QString name) const {
    const std::optional<QString> user = _uid();
    if (!user) throw StateError(QStringLiteral("Not authenticated"));
    const std::string now = toStd(json_fields::isoUtc(QDateTime::currentDateTimeUtc()));
    // The id is made here, so the group is complete before the backend has seen it. Both times
    // share one `now`, so a new group starts with equal creation and update times.
    const Json object{{"id", toStd(json_fields::newUuid())}, {"user_id", toStd(*user)}, {"name", toStd(name)},
                      {"sort_order", 0},                      {"created_at", now},        {"updated_at", now}};
    // Awaited before the push: if the local write fails, the caller gets the error and nothing is
    // uploaded.
    co_await _mirrorLocal(object);
    startPush(object);
    co_return PlantGroupEntity::fromJson(object);
}

QCoro::Task<void> PlantGroupRepositoryImpl::updateGroup(QString id, QString name) const {
    const std::optional<QString> user = _uid();
    // Signed out, a rename does nothing, whereas `createGroup` throws because it has to return a
    // group.
    if (!user) co_return;
    const std::optional<LocalGenericRow> row = co_await _db->getActiveGenericRow(id, groupsTable());
    // A row of another user is treated like a missing one and ends in the error below.
    const std::optional<Json> stored = row && row->userId == *user ? parseJson(row->entityJson) : std::nullopt;
    // Without the stored group its order and creation time are unknown, and the name alone
    // would make a row nobody can read.
    if (!stored || !stored->is_object()) throw StateError(QStringLiteral("Cannot rename unknown plant group ") + id);
    // Starting from the stored object keeps everything a rename doesn't touch: a group with
    // `sort_order` 3 still has 3 afterwards, and its creation time is unchanged.
    Json merged = *stored;
    merged["id"] = toStd(id);
    merged["user_id"] = toStd(*user);
    merged["updated_at"] = toStd(json_fields::isoUtc(QDateTime::currentDateTimeUtc()));
    merged["name"] = toStd(name);
    co_await _mirrorLocal(merged);
    startPush(merged);
}

QCoro::Task<void> PlantGroupRepositoryImpl::deleteGroup(QString id) const {
    // The member rows stay: deleting a group never touches its plants.
    const qint64 queued = co_await _sync->markDeleted(id, groupsTable());
    // Needs the value returned by `markDeleted`, so the local deletion has to finish first. The
    // upload isn't awaited here.
    startPushDelete(_sync, id, groupsTable(), queued);
}

std::unique_ptr<LocalDatabaseWatch> PlantGroupRepositoryImpl::watchAllGroups(OnGroups onGroups, OnError onError) const {
    const std::optional<QString> user = _uid();
    // Signed out there is no watch, and neither callback is ever called.
    if (!user) return nullptr;
    return _db->watchGenericRows(groupsTable(), *user, [onGroups = std::move(onGroups), onError = std::move(onError)](const QList<LocalGenericRow> &rows) {
        try {
            onGroups(sortedDecode(rows));
        } catch (const std::exception &error) {
            // Reached when decoding or `onGroups` itself throws, so the exception doesn't escape
            // into the database's notification.
            if (onError) onError(QString::fromUtf8(error.what()));
        }
    });
}

QCoro::Task<QStringList> PlantGroupRepositoryImpl::getMembers(QString groupId) const { return readMembers(_client, std::move(groupId)); }

std::unique_ptr<PlantGroupMembersWatch> PlantGroupRepositoryImpl::watchMembers(QString groupId, OnMembers onMembers, OnError onError) const {
    std::unique_ptr<PlantGroupMembersWatch> watch(new PlantGroupMembersWatch());
    watch->_client = _client;
    std::weak_ptr<bool> alive = watch->_alive;
    // Valid only while `alive` hasn't expired; the coroutine below must test that after each await
    // before using it.
    PlantGroupMembersWatch *target = watch.get();
    BackendClient *client = _client;
    // Captures the client and the weak flag but not the watch, so a late call can't reach a
    // destroyed watch.
    std::function<void()> reread = [client, alive, groupId, onMembers, onError] { rereadMembers(client, alive, groupId, onMembers, onError); };
    [](BackendClient *client, std::weak_ptr<bool> alive, PlantGroupMembersWatch *target, QString groupId, OnMembers onMembers,
       OnError onError, std::function<void()> reread) -> QCoro::Task<void> {
        try {
            const QStringList first = co_await readMembers(client, groupId);
            if (alive.expired()) co_return;
            onMembers(first);
            // A backend without the members table has nothing to follow.
            auto probing = client->from(membersTable()).select(QStringLiteral("id")).limit(0).execute();
            // `readMembers` turns a missing table into an empty list, so this query, which asks
            // for no rows, is what brings the error out. The watch has then delivered one empty
            // list and ends quietly without opening a channel.
            co_await std::move(probing);
        } catch (const std::exception &error) {
            if (!alive.expired() && !isUnknownTable(error) && onError) onError(QString::fromUtf8(error.what()));
            co_return;
        }
        // The probe suspended as well, and `target` is written next.
        if (alive.expired()) co_return;
        // Each change of the group's rows, and each (re)join of the channel, reads the members
        // again: the list is always the backend's, whatever happened while disconnected.
        RealtimeChannel *channel = client->realtime()->channel(QStringLiteral("plant-group-members:%1:%2")
                                                                   .arg(groupId, QUuid::createUuid().toString(QUuid::WithoutBraces)));
        // Stored before subscribing, so the destructor can remove the channel at any later point.
        // The random part of its name gives two watches of the same group separate channels, and
        // removing one leaves the other running.
        target->_channel = channel;
        channel->onPostgresChanges(QStringLiteral("*"), membersTable(), QStringLiteral("group_id=eq.") + groupId,
                                   [reread](const PostgresChange &) { reread(); });
        // Connected before `subscribe` so that the first join is seen too; its read picks up
        // changes made between the first read and the join. With `target` as context, Qt drops the
        // connection when the watch is destroyed.
        QObject::connect(channel, &RealtimeChannel::stateChanged, target, [reread](RealtimeChannelState state) {
            if (state == RealtimeChannelState::Joined) reread();
        });
        channel->subscribe();
    }(_client, alive, target, groupId, onMembers, onError, reread);
    return watch;
}

// Sends only the differences: with members a, b and wanted b, c it removes a, adds c and leaves
// b's row alone. Each change is its own request, so an error stops the rest and keeps what was
// already done; calling again with the same list continues from there.
QCoro::Task<void> PlantGroupRepositoryImpl::setMembers(QString groupId, QStringList treeIds) const {
    const QStringList current = co_await getMembers(groupId);
    for (const QString &id : current)
        if (!treeIds.contains(id)) co_await removeMember(groupId, id);
    for (const QString &id : treeIds)
        if (!current.contains(id)) co_await addMember(groupId, id);
}

QCoro::Task<void> PlantGroupRepositoryImpl::addMember(QString groupId, QString treeId) const {
    // Conflicts are resolved on the pair of group and tree, so adding a tree that is already a
    // member doesn't create a second row.
    auto writing = _client->from(membersTable())
                       .upsert(Json{{"group_id", toStd(groupId)}, {"tree_id", toStd(treeId)}}, QStringLiteral("group_id,tree_id"))
                       .execute();
    co_await std::move(writing);
}

QCoro::Task<void> PlantGroupRepositoryImpl::removeMember(QString groupId, QString treeId) const {
    // Both filters are needed: the group alone would remove all its members, the tree alone would
    // take it out of every group.
    auto removing = _client->from(membersTable())
                        .remove()
                        .eq(QStringLiteral("group_id"), toStd(groupId))
                        .eq(QStringLiteral("tree_id"), toStd(treeId))
                        .execute();
    co_await std::move(removing);
}

void definePlantGroupViews(KeyedViewCache &cache, std::weak_ptr<const PlantGroupRepository> repository, DataSyncEngine *engine,
                           TreeRepository::EnsureTableReady ensureReady) {
    using Emit = KeyedViewCache::Emit;
    using EmitError = KeyedViewCache::EmitError;
    // Becomes null when the engine is destroyed; views opened after that skip the realtime
    // subscription.
    QPointer<DataSyncEngine> sync = engine;
    // Both views: the groups table ready (a failure fails the view), the domain's realtime
    // watches for the view's life, then the repository's stream.
    auto view = [sync, ensureReady, repository](bool members) {
        return [=](const QString &key, Emit deliver, EmitError fail) -> std::shared_ptr<void> {
            // The cache gets the only lasting reference to the run, and the coroutine holds a weak
            // one. Releasing the view therefore ends its subscription and stream even while the
            // table is still being prepared.
            auto run = std::make_shared<GroupViewRun>();
            if (sync) sync->subscribeToDomain(run->realtime.get());
            [](std::weak_ptr<GroupViewRun> run, TreeRepository::EnsureTableReady ready, std::weak_ptr<const PlantGroupRepository> repository,
               bool members, QString groupId, Emit deliver, EmitError fail) -> QCoro::Task<void> {
                try {
                    if (ready) co_await ready(groupsTable());
                    // Both are locked after the wait, since either can disappear during it. A
                    // released view is checked first and ends silently; a missing repository fails
                    // a view that is still open.
                    auto live = run.lock();
                    auto repo = repository.lock();
                    if (!live) co_return;
                    if (!repo) throw StateError(QStringLiteral("plantGroupRepositoryProvider read before sign-in."));
                    if (members)
                        live->members = repo->watchMembers(groupId, [deliver](const QStringList &ids) { deliver(ids); }, fail);
                    else
                        live->groups = repo->watchAllGroups([deliver](const QList<PlantGroupEntity> &groups) { deliver(groups); }, fail);
                } catch (const std::exception &error) {
                    if (!run.expired()) fail(QString::fromUtf8(error.what()));
                }
            }(run, ensureReady, repository, members, key, deliver, fail);
            return run;
        };
    };
    // The group list ignores its key, as it covers the whole user; for the members view the key is
    // the group id.
    cache.define(views::allGroups, view(false));
    cache.define(views::groupMembers, view(true));
}

}  // namespace tl::orchard
