#pragma once
// The one scheduler through which every domain pull runs. Callers ask for a pull of a domain
// with a priority and a reason; at most one request per domain waits (later callers share its
// result, a higher priority raises it), also while that domain runs, so that a change announced
// during a run is pulled by the next one; one domain runs at a time, highest priority first and
// then oldest, with a time limit; a failing domain is backed off for low-priority requests
// (5 s doubling to 80 s). It also makes sure each synced table is pulled once per sign-in
// before it is read (`ensureTableReady`), and pulls one table again 300 ms after the last
// change event on it (`requestTablePull`), retrying once and then handing the table's domain
// to the scheduler.
#include <QHash>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <map>
#include <memory>

#include <functional>

#include <qcoro/qcorotask.h>

#include "services/sync/application/sync_domain.h"
#include "services/sync/application/sync_domain_adapters.h"

namespace tl {

/// The controller's intervals (tests shorten them).
struct GlobalSyncTimings {
    std::chrono::milliseconds runTimeout{30000};
    std::chrono::milliseconds backoffBase{5000};  // 5 × 2^min(n, 4)
    std::chrono::milliseconds periodicChat{120000};
    std::chrono::milliseconds resumeThrottle{15000};
    std::chrono::milliseconds tableDebounce{300};
    std::chrono::milliseconds tableRetry{3000};
    /// The clock the back-off and resume windows are measured on, in ms since the epoch
    /// (tests step one by hand; empty: the system clock).
    std::function<qint64()> clockMs;
};

class GlobalSyncController : public QObject {
    Q_OBJECT
public:
    GlobalSyncController(std::shared_ptr<const SyncServiceContainer> services, GlobalSyncTimings timings = {},
                         QObject *parent = nullptr);
    ~GlobalSyncController() override;

    const GlobalSyncState &state() const { return _state; }

    QCoro::Task<DomainSyncResult> requestDomainPull(SyncDomain domain, QString reason,
                                                    SyncPriority priority = SyncPriority::normal);
    /// A new user: resets, publishes fresh statuses, queues the sign-in pulls and starts the
    /// periodic chat pull. The same user again changes nothing.
    QCoro::Task<void> onSignedIn(QString userId);
    void onSignedOut();
    /// Compensation pulls after the application returns to the foreground (throttled).
    void onResumed();
    QCoro::Task<DomainSyncResult> ensureDomainReady(SyncDomain domain);
    /// Completes once the table has been pulled in this sign-in; fails with the pull's error.
    QCoro::Task<void> ensureTableReady(QString table);
    /// Pulls the table 300 ms after the last request for it.
    void requestTablePull(const QString &table);
    /// The settings' enabled feature ids changed: the tables readers asked for that are now
    /// switched on are pulled, and a newly enabled id drains the queued generic writes (without
    /// waiting).
    void onEnabledFeatureIdsChanged(const QStringList &ids);
    /// Sends the queued generic writes now, without waiting (the backend is reachable again).
    void drainGenericSoon(const QString &why);
    void dispose();
    bool isDisposed() const { return _disposed; }

    /// The domain a table belongs to (generic, dictionary or none).
    static std::optional<SyncDomain> domainOfTable(const QString &table);
    /// Diagnostics: the reason of the domain's waiting request (empty when none waits).
    QString queuedReason(SyncDomain domain) const;
    bool isTableReady(const QString &table) const { return _readyTables.contains(table); }

Q_SIGNALS:
    void stateChanged(const tl::GlobalSyncState &state);
    /// A domain request was made (after the signed-out and back-off checks), for diagnostics.
    void domainRequested(tl::SyncDomain domain, const QString &reason, tl::SyncPriority priority);
    /// A table pull of `requestTablePull` or its retry ended.
    void tablePullFinished(const QString &table, bool ok);

private:
    struct QueuedRequest {
        SyncDomain domain;
        SyncPriority priority;
        QString reason;
        qint64 enqueuedAt = 0;
        qint64 sequence = 0;
        std::shared_ptr<SyncCompleter> completer;
    };

    /// Requests a pull without waiting for it.
    void fire(SyncDomain domain, const QString &reason, SyncPriority priority);
    QCoro::Task<void> drainQueue();
    QCoro::Task<DomainSyncResult> runDomain(SyncDomain domain);
    void setStatus(SyncDomain domain, const std::function<void(DomainSyncStatus &)> &change);
    void publish();
    qint64 nowMs() const;
    void resetRuntime();
    QCoro::Task<void> ensureTableReadyInner(QString table, std::shared_ptr<SyncCompleter> completer);
    QCoro::Task<void> runTablePull(QString table, bool isRetry);
    QTimer *oneShot(std::chrono::milliseconds delay, std::function<void()> fire);

    std::shared_ptr<const SyncServiceContainer> _services;
    GlobalSyncTimings _timings;
    GlobalSyncState _state;
    std::map<SyncDomain, QueuedRequest> _queued;
    std::map<SyncDomain, QueuedRequest> _inFlight;
    bool _draining = false;
    bool _disposed = false;
    QHash<int, int> _failureCounts;
    QHash<int, qint64> _backoffUntil;  // ms since the epoch
    std::optional<qint64> _lastResume;
    QTimer _periodic;
    qint64 _nextSequence = 0;
    quint64 _epoch = 0;  // grows with every reset: late table work of an earlier epoch is dropped

    QSet<QString> _readyTables;
    QSet<QString> _runningTables;
    QSet<QString> _deferredTables;  // asked for while switched off: pulled once switched on
    QHash<QString, std::shared_ptr<SyncCompleter>> _readiness;
    QHash<QString, QTimer *> _debounceTimers;
    QHash<QString, QTimer *> _retryTimers;
    QStringList _lastFeatureIds;
};

}  // namespace tl
