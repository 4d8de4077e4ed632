/*
 * Turns keyed watches into realtime channels, one for each watched table entry, and hands the
 * table name to the callback on a change or a rejoin. The channels are stored under their key,
 * which is how unwatching finds and removes them.
 */
#include "services/settings_sync/table_watch_registry.h"

#include "services/supabase/query_builder.h"
#include "services/supabase/realtime_client.h"

#include <memory>
#include <utility>

namespace tl {

// Iterates over a copy of the keys, because each unwatch takes an entry out of the hash. The
// client is a raw pointer and must still exist here unless it is null.
RealtimeTableWatchRegistry::~RealtimeTableWatchRegistry() {
    for (const QString &key : _channels.keys()) unwatch(key);
}

// For table "projects", column "user_id" and event "UPDATE" this gives
// "sync_live_projects_user_id_update"; event "*" without a column gives
// "sync_live_projects_all_all".
QString RealtimeTableWatchRegistry::channelName(const SettingsRowWatch &w) {
    const QString event = w.event == QLatin1String("*") ? QStringLiteral("all") : w.event.toLower();
    return QStringLiteral("sync_live_") + w.table + QLatin1Char('_') + w.filterColumn.value_or(QStringLiteral("all")) +
           QLatin1Char('_') + event;
}

void RealtimeTableWatchRegistry::watch(const QString &key, const QList<SettingsRowWatch> &watches,
                                       std::function<void(const QString &)> onEvent) {
    // For a key already held, the new watches and callback are dropped; unwatch first to replace
    // them.
    if (_channels.contains(key) || !_client) return;
    QList<RealtimeChannel *> channels;
    for (const SettingsRowWatch &w : watches) {
        RealtimeChannel *channel = _client->channel(channelName(w) + QLatin1Char('_') + key);
        const QString filter = w.filterColumn ? *w.filterColumn + QLatin1Char('=') +
                                                    QueryBuilder::encodeFilter(QStringLiteral("eq"), w.filterValue.toStdString())
                                              : QString();
        const QString table = w.table;
        // The table name is captured as a copy, since the watch belongs to the caller's list.
        channel->onPostgresChanges(w.event, w.table, filter, [onEvent, table](const PostgresChange &) { onEvent(table); });
        // A change made while the connection was away was announced to nobody: each join after
        // the first counts as a change, so the holder reads its rows again once it is back.
        auto joinedBefore = std::make_shared<bool>(false);
        QObject::connect(channel, &RealtimeChannel::stateChanged, channel, [onEvent, table, joinedBefore](RealtimeChannelState s) {
            if (s != RealtimeChannelState::Joined) return;
            // The exchange returns the old value: false on the first join, which stays quiet, and
            // true on later ones.
            if (std::exchange(*joinedBefore, true)) onEvent(table);
        });
        // Subscribed last, so both handlers are in place before the first join.
        channel->subscribe();
        channels << channel;
    }
    _channels.insert(key, channels);
}

void RealtimeTableWatchRegistry::unwatch(const QString &key) {
    const QList<RealtimeChannel *> channels = _channels.take(key);
    if (!_client) return;
    for (RealtimeChannel *c : channels) _client->removeChannel(c);
}

}  // namespace tl
