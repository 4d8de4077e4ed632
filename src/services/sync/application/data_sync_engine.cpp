/*
 * Watches backend tables over the realtime connection and turns their changes into pull requests.
 * A change travels from a realtime channel through the source's callback to a `LiveTableWatcher`,
 * and for the generic domain on to `routeDomainEvent`, which asks the controller to pull. A
 * watcher joins its tables one by one, retries failed joins with growing delays and falls back to
 * poll ticks when the tries are used up. Joins are awaited, so the code after each wait checks
 * again that its objects and its activation still hold. The engine keeps one watcher per key and
 * counts the subscribers of the generic one.
 */
#include "services/sync/application/data_sync_engine.h"

#include <qcoro/qcorosignal.h>

#include "services/supabase/backend_client.h"
#include "services/supabase/realtime_client.h"
#include "services/sync/application/global_sync_controller.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tl {

namespace {

// These spellings go into channel names; what the server is asked for comes from `watchWireEvent`.
QString watchEventName(TableWatchEvent e) {
    switch (e) {
    case TableWatchEvent::all: return QStringLiteral("all");
    case TableWatchEvent::insert: return QStringLiteral("insert");
    case TableWatchEvent::update: return QStringLiteral("update");
    case TableWatchEvent::remove: return QStringLiteral("delete");
    }
    return QStringLiteral("all");
}

QString watchWireEvent(TableWatchEvent e) {
    switch (e) {
    case TableWatchEvent::all: return QStringLiteral("*");
    case TableWatchEvent::insert: return QStringLiteral("INSERT");
    case TableWatchEvent::update: return QStringLiteral("UPDATE");
    case TableWatchEvent::remove: return QStringLiteral("DELETE");
    }
    return QStringLiteral("*");
}

/// A joined channel of the backend client; leaves it when destroyed.
class BackendSyncChannel final : public SyncRealtimeChannel {
public:
    BackendSyncChannel(RealtimeClient *client, RealtimeChannel *channel) : _client(client), _channel(channel) {
        // Queued: whoever reacts to the loss may destroy this object, which must not happen
        // inside the channel's own signal.
        connect(channel, &RealtimeChannel::stateChanged, this, [this](RealtimeChannelState s) {
            if (s == RealtimeChannelState::Closed || s == RealtimeChannelState::Errored) Q_EMIT lost();
        }, Qt::QueuedConnection);
    }
    ~BackendSyncChannel() override {
        if (_client && _channel) {
            // Disconnected first, so that the state change caused by leaving is not announced as a
            // loss.
            _channel->disconnect(this);
            _client->removeChannel(_channel);
        }
    }

private:
    QPointer<RealtimeClient> _client;
    QPointer<RealtimeChannel> _channel;
};

class BackendSyncRealtimeSource final : public SyncRealtimeSource {
public:
    BackendSyncRealtimeSource(BackendClient *client, std::chrono::milliseconds joinTimeout)
        : _client(client), _joinTimeout(joinTimeout) {
        connect(client, &BackendClient::authStateChanged, this, [this](const AuthState &state) {
            if (state.event == AuthChangeEvent::TokenRefreshed) Q_EMIT tokenRefreshed();
        });
        connect(client->realtime(), &RealtimeClient::connectedChanged, this, [this](bool connected) {
            // The first connection is no reconnection. Once a drop has been seen, `_wasLost` stays
            // set and each later connection is announced, which lets watchers retry their failed
            // joins.
            if (connected && _wasLost) Q_EMIT reconnected();
            if (!connected) _wasLost = true;
        });
    }

    // Gives a joined channel or throws StateError; it does not return null. The caller owns the
    // channel, and destroying it leaves the channel.
    QCoro::Task<std::unique_ptr<SyncRealtimeChannel>> join(TableWatch watch, std::function<void()> onChange) override {
        if (!_client) throw StateError(QStringLiteral("no backend client"));
        RealtimeClient *realtime = _client->realtime();
        const QString name = watch.channelName();
        RealtimeChannel *channel = realtime->channel(name);
        // A channel in any other state has a user already; sharing it would let whoever leaves
        // first remove it for both.
        if (channel->state() != RealtimeChannelState::Closed)
            throw StateError(QStringLiteral("realtime channel %1 is already in use").arg(name));
        // A filter pair of "owner_id" and "7" becomes "owner_id=eq.7"; no filter gives an empty
        // string.
        const QString filter = watch.filter ? watch.filter->first + QStringLiteral("=eq.") + watch.filter->second : QString();
        channel->onPostgresChanges(watchWireEvent(watch.event), watch.table, filter,
                                   [onChange](const PostgresChange &) { onChange(); });
        auto outcome = std::make_shared<SyncCompleter>();
        // Receiver of the two callbacks below: when this frame ends, by return or throw, both are
        // cut off, so a late timeout does not act on a finished join.
        QObject context;
        connect(channel, &RealtimeChannel::stateChanged, &context, [outcome](RealtimeChannelState s) {
            if (s == RealtimeChannelState::Joined) outcome->complete(DomainSyncResult::done(true));
            else if (s == RealtimeChannelState::Errored || s == RealtimeChannelState::Closed)
                outcome->fail(QStringLiteral("the channel was refused or the connection dropped"));
        });
        QTimer::singleShot(_joinTimeout, &context, [outcome] { outcome->fail(QStringLiteral("no answer to the join")); });
        // Comes last, so that the change handler, the state handler and the time limit are in
        // place before an answer can arrive.
        channel->subscribe();
        // The wait may end after the sync, its client or the channel went (a sign-out closes the
        // channels, which ends the wait): only what is still there is touched afterwards.
        const QPointer<BackendSyncRealtimeSource> self(this);
        const QPointer<RealtimeClient> stillRealtime(realtime);
        const QPointer<RealtimeChannel> still(channel);
        // If the outcome is settled already, its signal has passed and waiting for it would not
        // end.
        if (!outcome->isCompleted()) co_await qCoro(outcome.get(), &SyncCompleter::completed);
        if (!self || !stillRealtime || !still)
            throw StateError(QStringLiteral("realtime channel %1: the sync stopped while it joined").arg(name));
        if (outcome->failure()) {
            // After a timeout the channel may still be joining. Removing it keeps a retry under
            // the same name from running into the in-use check above.
            if (_client) _client->realtime()->removeChannel(channel);
            throw StateError(QStringLiteral("realtime channel %1: %2").arg(name, *outcome->failure()));
        }
        co_return std::make_unique<BackendSyncChannel>(realtime, channel);
    }

private:
    QPointer<BackendClient> _client;
    std::chrono::milliseconds _joinTimeout;
    bool _wasLost = false;
};

}  // namespace

QString TableWatch::channelName() const {
    // A watch of all events on orchard_trees without a filter is named
    // "sync_live_orchard_trees_all_all". Only the filter's column enters the name, so watches that
    // differ just in the filter's value have the same name and cannot be joined side by side.
    return QStringLiteral("sync_live_") + table + u'_' + (filter ? filter->first : QStringLiteral("all")) + u'_' +
           watchEventName(event);
}

std::unique_ptr<SyncRealtimeSource> makeBackendRealtimeSource(BackendClient *client, std::chrono::milliseconds joinTimeout) {
    return std::make_unique<BackendSyncRealtimeSource>(client, joinTimeout);
}

// ---- one key's watcher ---------------------------------------------------------------------

LiveTableWatcher::LiveTableWatcher(std::vector<TableWatch> watches, std::function<void(const QString &)> onChange,
                                   DataSyncTimings timings, QObject *parent)
    : QObject(parent), _watches(std::move(watches)), _onChange(std::move(onChange)), _timings(timings) {
    _poll.setInterval(_timings.pollInterval);
    // The timer runs the whole time the watcher is active, but its ticks are passed on only while
    // degraded.
    connect(&_poll, &QTimer::timeout, this, [this] {
        if (_degraded && _onChange) _onChange(QStringLiteral("poll_tick"));
    });
    _retry.setSingleShot(true);
    connect(&_retry, &QTimer::timeout, this, [this] { retryFailed(); });
}

LiveTableWatcher::~LiveTableWatcher() { deactivate(); }

void LiveTableWatcher::setDegraded(bool degraded) {
    if (_degraded == degraded) return;
    _degraded = degraded;
    Q_EMIT degradedChanged(degraded);
}

void LiveTableWatcher::activate(SyncRealtimeSource *source) {
    if (_active) return;
    _active = true;
    // A new number makes a pass left over from an earlier activation stop at its next check.
    ++_activation;
    setDegraded(false);
    _retryAttempt = 0;
    _source = source;
    _poll.start();
    for (const auto &c : std::as_const(_sourceConnections)) disconnect(c);
    _sourceConnections.clear();
    if (source) {
        // A new token or connection may cure what made the joins fail, so the failed watches get a
        // full set of tries again, even after the watcher had fallen back to polling.
        auto again = [this] {
            if (!_active) return;
            _retryAttempt = 0;
            retryFailed();
        };
        _sourceConnections << connect(source, &SyncRealtimeSource::tokenRefreshed, this, again);
        _sourceConnections << connect(source, &SyncRealtimeSource::reconnected, this, again);
    }
    // Not awaited: a QCoro task keeps running after its handle is dropped, and the pass reports
    // through `joinPassFinished`.
    auto pass = joinPass(_watches, true);
    Q_UNUSED(pass);
}

void LiveTableWatcher::deactivate() {
    _active = false;
    // Tells a pass suspended in a join that its result is no longer wanted; the channel it then
    // receives is destroyed, and so left.
    ++_activation;
    _channels.clear();  // leaves every channel
    _failed.clear();
    _poll.stop();
    _retry.stop();
    for (const auto &c : std::as_const(_sourceConnections)) disconnect(c);
    _sourceConnections.clear();
    _source.clear();
    _passAgain = false;
}

// Joins the watches one after another. After a deactivation followed by a new activation `_active`
// is true again, so only the number taken at the start tells this pass that it is outdated.
QCoro::Task<void> LiveTableWatcher::joinPass(std::vector<TableWatch> watches, bool initial) {
    QPointer<LiveTableWatcher> self(this);
    const quint64 activation = _activation;
    _passRunning = true;
    std::vector<TableWatch> failedAgain;
    QStringList joinedTables;
    for (const TableWatch &w : watches) {
        if (!self || activation != _activation || !_source) co_return;
        try {
            const QString table = w.table;
            auto onChange = [self, table] {
                if (self && self->_active && self->_onChange) self->_onChange(table);
            };
            auto joining = _source->join(w, onChange);
            std::unique_ptr<SyncRealtimeChannel> channel = co_await std::move(joining);
            if (!self || activation != _activation) co_return;  // deactivated meanwhile: the channel leaves
            // The address stays the same when ownership moves into `_channels` below, so
            // `onChannelLost` can use it to find the entry.
            SyncRealtimeChannel *raw = channel.get();
            connect(raw, &SyncRealtimeChannel::lost, this, [this, raw] { onChannelLost(raw); });
            _channels.push_back(Joined{w, std::move(channel)});
            if (!joinedTables.contains(w.table)) joinedTables << w.table;
        } catch (const std::exception &e) {
            if (!self || activation != _activation) co_return;
            logLine(QStringLiteral("[sync/realtime] ") + QString::fromUtf8(e.what()));
            // One refused table does not end the pass; the remaining watches are still tried.
            failedAgain.push_back(w);
        }
    }
    // Cleared before the signals and callbacks below, so that a retry they trigger can start at
    // once.
    _passRunning = false;
    if (initial) {
        _failed.insert(_failed.end(), failedAgain.begin(), failedAgain.end());
        // A join that timed out on a busy start fails alone while the others join: it is retried
        // like the rest, or its table's changes would go unnoticed until the next token refresh.
        if (!_failed.empty()) scheduleRetryOrDegrade();
    } else {
        // Appended, not assigned: channels lost while this pass was running may already have put
        // their watches here.
        _failed.insert(_failed.end(), failedAgain.begin(), failedAgain.end());
        if (!_failed.empty()) {
            scheduleRetryOrDegrade();
        } else {
            // Nothing is left to retry, so polling ends and a later loss starts again with the
            // shortest delay.
            _retryAttempt = 0;
            setDegraded(false);
        }
    }
    Q_EMIT joinPassFinished(int(_channels.size()), int(_failed.size()));
    // A change made before a channel joined was announced to nobody: the owner pulls each newly
    // joined table once, so it arrives now and not at the next periodic pull.
    for (const QString &table : std::as_const(joinedTables)) {
        // Checked before each callback, since the one before may have deactivated or destroyed
        // this watcher.
        if (!self || activation != _activation) co_return;
        if (_active && _onChange) _onChange(table);
    }
    if (!self || activation != _activation) co_return;
    // A retry asked for during the pass was only noted, because two passes must not run at once;
    // it is made up for here.
    if (_passAgain) {
        _passAgain = false;
        retryFailed();
    }
}

void LiveTableWatcher::scheduleRetryOrDegrade() {
    if (_retryAttempt >= 3) {
        setDegraded(true);
        return;
    }
    const int n = _retryAttempt;
    _retryAttempt = n + 1;
    // The delay doubles with each try: a retryBase of 2 s gives 2, 4 and 8 s. The next failure
    // finds `_retryAttempt` at 3 and switches to polling; from then on a token refresh or
    // reconnection is what sets the count back to 0.
    const auto delay = _timings.retryBase * (1 << n);
    _retry.start(delay);
    Q_EMIT retryScheduled(n + 1, delay);
}

void LiveTableWatcher::retryFailed() {
    if (!_active || !_source || _failed.empty()) return;
    if (_passRunning) {
        _passAgain = true;
        return;
    }
    std::vector<TableWatch> watches = std::move(_failed);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly before the pass
    // adds new failures.
    _failed.clear();
    auto pass = joinPass(std::move(watches), false);
    Q_UNUSED(pass);
}

void LiveTableWatcher::onChannelLost(SyncRealtimeChannel *channel) {
    for (auto it = _channels.begin(); it != _channels.end(); ++it) {
        if (it->channel.get() != channel) continue;
        // The watch is copied out before the erase destroys its entry. While other channels remain
        // no retry is scheduled here; the watch waits in `_failed` for the next retry pass.
        _failed.push_back(it->watch);
        _channels.erase(it);
        break;
    }
    // Once every channel is gone the watcher is deaf: retry, then poll.
    if (_active && _channels.empty() && !_retry.isActive() && !_passRunning) scheduleRetryOrDegrade();
}

// ---- the engine ----------------------------------------------------------------------------

DataSyncEngine::DataSyncEngine(SyncRealtimeSource *source, GlobalSyncController *controller, DataSyncTimings timings,
                               QObject *parent)
    : QObject(parent), _source(source), _controller(controller), _timings(timings) {}

DataSyncEngine::~DataSyncEngine() { dispose(); }

// Only the generic domain has tables to watch; any other gets an empty list. Both lists are
// static, so the returned reference stays valid.
const std::vector<TableWatch> &DataSyncEngine::domainWatches(SyncDomain domain) {
    static const std::vector<TableWatch> generic = [] {
        std::vector<TableWatch> w;
        for (const char *t : {"orchard_trees", "orchard_care_logs", "orchard_pest_reports", "orchard_plant_groups",
                              "orchard_care_schedule_completions", "orchard_manual_care_tasks",
                              "orchard_tree_recipe_selections", "orchard_tree_protocol_bundle_adoptions"})
            w.push_back(TableWatch{QString::fromLatin1(t), TableWatchEvent::all, std::nullopt});
        return w;
    }();
    static const std::vector<TableWatch> none;
    return domain == SyncDomain::generic ? generic : none;
}

void DataSyncEngine::watch(const QString &key, std::vector<TableWatch> watches, std::function<void(const QString &)> onChange) {
    if (LiveTableWatcher *old = _watchers.value(key)) {
        // An active watcher stays as it is, and the new watches and callback are dropped; to
        // change them, call `unwatch` first.
        if (old->isActive()) return;
        old->deactivate();
        old->deleteLater();
    }
    auto *live = new LiveTableWatcher(std::move(watches), std::move(onChange), _timings, this);
    _watchers.insert(key, live);
    live->activate(_source);
}

void DataSyncEngine::unwatch(const QString &key) {
    LiveTableWatcher *live = _watchers.take(key);
    if (!live) return;
    live->deactivate();
    // Deletion is put off to the event loop, because this call may come from one of the watcher's
    // own callbacks.
    live->deleteLater();
}

void DataSyncEngine::subscribe() {
    const QString key = QStringLiteral("generic");
    // Each call needs its own `unsubscribe`; the first one creates the watcher and later ones
    // share it.
    _counts[key] = _counts.value(key) + 1;
    LiveTableWatcher *live = _watchers.value(key);
    if (!live) {
        live = new LiveTableWatcher(domainWatches(SyncDomain::generic), [this](const QString &t) { routeDomainEvent(t); },
                                    _timings, this);
        _watchers.insert(key, live);
    }
    if (!live->isActive()) live->activate(_source);
}

void DataSyncEngine::unsubscribe() {
    const QString key = QStringLiteral("generic");
    const int count = _counts.value(key);
    _counts[key] = count - 1;
    // With two subscribers the first call leaves a count of 1 and the watcher running; the second
    // one ends it.
    if (count <= 1) unwatch(key);
}

void DataSyncEngine::subscribeToDomain(QObject *holder) {
    subscribe();
    QPointer<DataSyncEngine> engine(this);
    // The holder's destruction gives the subscription back, so the holder must not also call
    // `unsubscribe` for it. Subscribing the same holder twice counts twice and is given back
    // twice.
    connect(holder, &QObject::destroyed, this, [engine] {
        if (engine) engine->unsubscribe();
    });
}

void DataSyncEngine::dispose() {
    for (LiveTableWatcher *live : std::as_const(_watchers)) {
        live->deactivate();
        live->deleteLater();
    }
    // Emptied so that the destructor's call after an explicit `dispose` finds nothing left to do.
    _watchers.clear();
    _counts.clear();
}

void DataSyncEngine::routeDomainEvent(const QString &table) {
    if (!_controller) return;
    // A marker from the poll timer, not a table name: with no hint of what changed, the whole
    // domain is pulled at low priority, whereas a real table name pulls just that table.
    if (table == QLatin1String("poll_tick")) {
        auto t = _controller->requestDomainPull(SyncDomain::generic, QStringLiteral("poll_tick"), SyncPriority::low);
        Q_UNUSED(t);
        return;
    }
    _controller->requestTablePull(table);
}

}  // namespace tl
