#pragma once
// Episodes: the user's dated daily notes (a dish that came out too salty, a tree pruned hard),
// kept as local generic rows of "g_user_episodes" and pushed through the generic sync service.
// A save naming an existing episode, by its id or else by the stable "event_key" of its
// attributes, overwrites that episode and keeps its creation time. The agent's episode tools and
// the after-turn extractor both save through here.
#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/sync/local_database_rows.h"
#include "types/timestamp.h"
#include "utils/json.h"

namespace tl {

class GenericSyncService;
class LocalDatabase;

inline const QString kEpisodeTable = QStringLiteral("g_user_episodes");

struct EpisodeSave {
    QString userId;
    QString title;  // trimmed
    Timestamp occurredAt;
    Json attrs = Json::object();
    std::optional<QString> episodeId;
};

class EpisodeRepository {
public:
    /// Pulls the table once after sign-in before it is first read (unset: read at once).
    using TableReadiness = std::function<QCoro::Task<void>(QString table)>;
    EpisodeRepository(LocalDatabase *db, GenericSyncService *sync, TableReadiness ensureReady = {});

    /// The user's live episodes, newest creation first.
    QCoro::Task<QList<LocalGenericRow>> listRows(QString userId);
    /// Writes the episode locally (bringing back a deleted one of that id), then hands it to
    /// the sync service, whose upload or queueing does not change the answer: the id saved under.
    QCoro::Task<QString> save(EpisodeSave episode);
    /// Marks the row of that id deleted, whoever owns it, and pushes the deletion.
    QCoro::Task<void> softDelete(QString episodeId);

private:
    LocalDatabase *_db;
    GenericSyncService *_sync;
    TableReadiness _ensureReady;
};

}  // namespace tl
