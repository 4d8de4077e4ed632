/*
 * Feeds two sources into one row callback: a realtime channel filtered to a single key value, and
 * read(), a coroutine query started by the constructor and by each timer tick. The two are not
 * ordered against each other, so the owner may get the same row more than once. A shared flag
 * outlives the object and lets a suspended read notice its end.
 */
#include "services/supabase/own_row_watch.h"

#include "services/supabase/query_builder.h"
#include "services/supabase/realtime_client.h"

namespace tl {

OwnRowWatch::OwnRowWatch(BackendClient *client, RealtimeClient *realtime, Row row, QString userId,
                         std::function<void(const Json &)> onRow, std::function<void(const QString &)> onFailure)
    : _client(client), _realtime(realtime), _row(std::move(row)), _userId(std::move(userId)), _onRow(std::move(onRow)),
      _onFailure(std::move(onFailure)) {
    _channel = _realtime->channel(channelName());
    // The binding has to exist before subscribe(), because the join message lists the bindings
    // known at that moment.
    _channel->onPostgresChanges(QStringLiteral("*"), _row.table, _row.keyColumn + QStringLiteral("=eq.") + _userId,
                                [this](const PostgresChange &change) {
                                    // A delete comes with an empty record and stops here; the next
                                    // read reports it as null.
                                    if (!change.record.is_object() || change.record.empty()) return;
                                    _onRow(change.record);
                                });
    _channel->subscribe();
    _timer.setInterval(15000);
    QObject::connect(&_timer, &QTimer::timeout, &_timer, [this] { read(); });
    _timer.start();
    read();
}

OwnRowWatch::~OwnRowWatch() {
    *_alive = false;
    _timer.stop();
    if (_channel) _realtime->removeChannel(_channel);
}

QCoro::Task<void> OwnRowWatch::read() {
    // Copied before the first suspension, since the members may be gone when the coroutine
    // resumes.
    const std::shared_ptr<bool> alive = _alive;
    Json row;
    std::optional<QString> failure;
    try {
        auto query = QueryBuilder(_client, _row.table).select(_row.columns).eq(_row.keyColumn, toStd(_userId)).maybeSingle();
        row = co_await std::move(query);
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!*alive) co_return;  // closed meanwhile: nothing is delivered after the end
    if (failure) {
        _onFailure(*failure);
        co_return;
    }
    _onRow(row.is_object() ? row : Json());
}

}  // namespace tl
