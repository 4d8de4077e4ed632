/*
 * Keeps the user's episodes in the local database and hands changes on to the sync service when
 * there is one. A save reads the user's rows first to find the one it overwrites, writes the
 * result locally, and pushes it only once that write is done. The lookup goes through the same
 * listing as outside reads, so the readiness hook has finished before a save decides between
 * overwriting and adding.
 */
#include "services/domain_data/episodes.h"

#include <QUuid>

#include "services/sync/application/generic_sync_service.h"
#include "services/sync/local_database.h"

namespace tl {

EpisodeRepository::EpisodeRepository(LocalDatabase *db, GenericSyncService *sync, TableReadiness ensureReady)
    : _db(db), _sync(sync), _ensureReady(std::move(ensureReady)) {}

QCoro::Task<QList<LocalGenericRow>> EpisodeRepository::listRows(QString userId) {
    // An error thrown by the hook leaves from here, before any row is read, and so also ends a
    // save before it writes.
    if (_ensureReady) {
        auto ready = _ensureReady(kEpisodeTable);
        co_await std::move(ready);
    }
    auto listing = _db->listGenericRows(kEpisodeTable, userId);
    co_return co_await std::move(listing);
}

QCoro::Task<QString> EpisodeRepository::save(EpisodeSave episode) {
    auto listing = listRows(episode.userId);
    const QList<LocalGenericRow> rows = co_await std::move(listing);
    std::optional<LocalGenericRow> found;
    if (episode.episodeId && !episode.episodeId->isEmpty())
        for (const LocalGenericRow &row : rows)
            if (row.id == *episode.episodeId) {
                found = row;
                break;
            }
    // Calling value() on JSON that is not an object throws, so such attributes count as having no
    // key.
    const Json eventKey = episode.attrs.is_object() ? episode.attrs.value("event_key", Json()) : Json();
    if (!found && eventKey.is_string() && !eventKey.get<std::string>().empty())
        for (const LocalGenericRow &row : rows) {
            // A row whose stored JSON does not parse is passed over, so it cannot block the save.
            const std::optional<Json> entity = parseJson(row.entityJson);
            if (!entity || !entity->is_object()) continue;
            const Json rowAttrs = entity->value("attrs", Json());
            if (rowAttrs.is_object() && rowAttrs.value("event_key", Json()) == eventKey) {
                found = row;
                break;
            }
        }
    // A match by event key beats the id given: id "a" that no row has, with a key found in row
    // "b", saves under "b".
    const QString id = found ? found->id
                             : (episode.episodeId && !episode.episodeId->isEmpty() ? *episode.episodeId
                                                                                   : QUuid::createUuid().toString(QUuid::WithoutBraces));
    Json entity = Json::object();
    entity["id"] = toStd(id);
    entity["user_id"] = toStd(episode.userId);
    entity["title"] = toStd(episode.title);
    entity["occurred_at"] = toStd(episode.occurredAt.toIso8601());
    // The attributes replace the stored ones whole; a key left out of this save is gone from the
    // episode.
    entity["attrs"] = episode.attrs;
    // Saved under the id of a deleted episode, the episode is live again on the backend too: the
    // upsert sets only the columns it names, and a deletion left standing there would hide it on
    // every device once the answer or the next pull came down.
    entity["deleted_at"] = nullptr;
    // The listing holds live rows only, so an episode brought back by its id is not found there
    // and is given the current time.
    const QDateTime createdAt = found ? found->createdAt : QDateTime::currentDateTimeUtc();
    LocalGenericRowsCompanion row = LocalGenericRowsCompanion::insert(kEpisodeTable, id, episode.userId, fromStd(entity.dump()), createdAt);
    row.deletedAt = std::optional<QDateTime>();
    auto writing = _db->upsertGenericRow(row);
    co_await std::move(writing);
    if (_sync) {
        auto pushing = _sync->pushUpsert(entity, kEpisodeTable);
        co_await std::move(pushing);
    }
    co_return id;
}

QCoro::Task<void> EpisodeRepository::softDelete(QString episodeId) {
    if (!_sync) {
        auto marking = _db->softDeleteGenericRow(episodeId, kEpisodeTable, QDateTime::currentDateTimeUtc());
        co_await std::move(marking);
        co_return;
    }
    // The marking must finish first, because pushDelete needs the number it returns.
    auto marking = _sync->markDeleted(episodeId, kEpisodeTable);
    const qint64 queued = co_await std::move(marking);
    auto pushing = _sync->pushDelete(episodeId, kEpisodeTable, queued);
    co_await std::move(pushing);
}

}  // namespace tl
