#pragma once
// Realtime table watches. Each owner registers, under a key of its own, a list of table
// watches; the engine joins one realtime channel per watch and calls the owner back with the
// table's name whenever a row of it changes (the payload is not used: the owner pulls), and
// once when its channel joins, for what changed before. When
// a channel cannot be joined it retries the failed ones 1, 2 and 4 s apart, then counts as
// degraded and calls back with "poll_tick" every 30 s until a token refresh (or the realtime
// connection coming back) lets every channel join again. A joined channel that drops (the socket is lost) is retried
// the same way.
//
// The generic domain is watched while at least one subscriber holds it (`subscribe`); its
// changes become debounced table pulls of the global sync controller, its poll ticks
// low-priority pulls of the generic domain.
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "services/sync/application/sync_domain.h"

namespace tl {

class BackendClient;
class GlobalSyncController;

enum class TableWatchEvent { all, insert, update, remove };

struct TableWatch {
    QString table;
    TableWatchEvent event = TableWatchEvent::all;
    /// An equality filter: column and value.
    std::optional<std::pair<QString, QString>> filter;
    bool operator==(const TableWatch &) const = default;

    /// "sync_live_" + table + "_" + (filter column or "all") + "_" + event name.
    QString channelName() const;
};

/// One joined channel; leaving it happens on destruction. `lost` reports that the channel
/// stopped delivering (the connection dropped or the server closed it).
class SyncRealtimeChannel : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    void lost();
};

/// The realtime side of the watchers (the backend client's channels in the application).
class SyncRealtimeSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    /// Joins a channel for the watch; `onChange` runs for every matching row change. Throws when
    /// the channel cannot be joined.
    virtual QCoro::Task<std::unique_ptr<SyncRealtimeChannel>> join(TableWatch watch, std::function<void()> onChange) = 0;
Q_SIGNALS:
    /// The access token was refreshed.
    void tokenRefreshed();
    /// The realtime connection is up again after a loss.
    void reconnected();
};

/// Channels of the backend client's realtime connection; a join waits for the server's
/// answer at most `joinTimeout`.
std::unique_ptr<SyncRealtimeSource> makeBackendRealtimeSource(BackendClient *client,
                                                              std::chrono::milliseconds joinTimeout = std::chrono::seconds(10));

struct DataSyncTimings {
    std::chrono::milliseconds retryBase{1000};  // 1, 2, 4 s
    std::chrono::milliseconds pollInterval{30000};
};

/// The watcher of one key.
class LiveTableWatcher : public QObject {
    Q_OBJECT
public:
    LiveTableWatcher(std::vector<TableWatch> watches, std::function<void(const QString &)> onChange,
                     DataSyncTimings timings, QObject *parent = nullptr);
    ~LiveTableWatcher() override;

    void activate(SyncRealtimeSource *source);
    void deactivate();
    void markDegraded() { setDegraded(true); }

    bool isActive() const { return _active; }
    bool isDegraded() const { return _degraded; }
    int retryAttempt() const { return _retryAttempt; }
    int joinedCount() const { return int(_channels.size()); }
    int failedCount() const { return int(_failed.size()); }

Q_SIGNALS:
    /// A retry was scheduled: its number (1…3) and delay.
    void retryScheduled(int attempt, std::chrono::milliseconds delay);
    void degradedChanged(bool degraded);
    /// A join pass ended (activation, retry or token refresh).
    void joinPassFinished(int joined, int failed);

private:
    struct Joined {
        TableWatch watch;
        std::unique_ptr<SyncRealtimeChannel> channel;
    };
    QCoro::Task<void> joinPass(std::vector<TableWatch> watches, bool initial);
    void scheduleRetryOrDegrade();
    void retryFailed();
    void onChannelLost(SyncRealtimeChannel *channel);
    void setDegraded(bool degraded);

    std::vector<TableWatch> _watches;
    std::function<void(const QString &)> _onChange;
    DataSyncTimings _timings;
    bool _active = false;
    bool _degraded = false;
    bool _passRunning = false;
    bool _passAgain = false;
    std::vector<Joined> _channels;
    std::vector<TableWatch> _failed;
    QTimer _poll;
    QTimer _retry;
    int _retryAttempt = 0;
    QPointer<SyncRealtimeSource> _source;
    QList<QMetaObject::Connection> _sourceConnections;
    quint64 _activation = 0;
};

class DataSyncEngine : public QObject {
    Q_OBJECT
public:
    /// `source`: the realtime channels; `controller`: where domain events go.
    DataSyncEngine(SyncRealtimeSource *source, GlobalSyncController *controller, DataSyncTimings timings = {},
                   QObject *parent = nullptr);
    ~DataSyncEngine() override;

    /// The watches of the generic domain (eight orchard tables, all events, unfiltered).
    static const std::vector<TableWatch> &domainWatches(SyncDomain domain);

    /// Registers watches under a key; an active watcher of that key is kept as it is.
    void watch(const QString &key, std::vector<TableWatch> watches, std::function<void(const QString &)> onChange);
    void unwatch(const QString &key);
    /// One more subscriber of the generic domain (the watcher starts with the first).
    void subscribe();
    /// One subscriber fewer (the watcher stops with the last).
    void unsubscribe();
    /// Deactivates every watcher and forgets them and the counts.
    void dispose();

    LiveTableWatcher *watcher(const QString &key) const { return _watchers.value(key); }
    int subscriberCount(const QString &key) const { return _counts.value(key); }

    /// A subscription for the life of `holder`: subscribes now and unsubscribes exactly once
    /// when the holder is destroyed.
    void subscribeToDomain(QObject *holder);

private:
    void routeDomainEvent(const QString &table);

    QPointer<SyncRealtimeSource> _source;
    QPointer<GlobalSyncController> _controller;
    DataSyncTimings _timings;
    QHash<QString, LiveTableWatcher *> _watchers;
    QHash<QString, int> _counts;
};

}  // namespace tl
