/*
 * Pulls synced data for the signed-in user, by domain and by table. A domain request waits in
 * _queued with a SyncCompleter that its callers share; drainQueue takes one entry at a time, lets
 * runDomain race the adapter against a timer, and settles that completer with the result. Generic
 * table pulls go straight to their service; the queue serves the dictionary's first pull and the
 * fallback after a failed retry. Coroutines can outlive a sign-out or the controller, so those
 * that use members after a wait check a QPointer, and table work also compares _epoch, which
 * resetRuntime raises, before storing its results.
 */
#include "services/sync/application/global_sync_controller.h"

#include <QDateTime>
#include <QPointer>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include "services/sync/application/dictionary_sync_service.h"
#include "services/sync/application/generic_sync_service.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tl {

namespace {

// The completed check comes first because a signal emitted earlier would never reach a wait that
// starts afterwards. The shared_ptr is taken by value, so the coroutine frame keeps the completer
// alive while suspended.
QCoro::Task<DomainSyncResult> awaitSyncCompleter(std::shared_ptr<SyncCompleter> completer) {
    if (!completer->isCompleted()) co_await qCoro(completer.get(), &SyncCompleter::completed);
    co_return completer->result();
}

/// Runs the adapter and hands its result (or its exception's text) to the completer.
QCoro::Task<void> runAdapterInto(std::shared_ptr<SyncDomainAdapter> adapter, std::shared_ptr<SyncCompleter> completer) {
    try {
        auto task = adapter->run();
        DomainSyncResult result = co_await std::move(task);
        completer->complete(std::move(result));
    } catch (const std::exception &e) {
        completer->complete(DomainSyncResult::done(false, QString::fromUtf8(e.what())));
    }
}

}  // namespace

GlobalSyncController::GlobalSyncController(std::shared_ptr<const SyncServiceContainer> services, GlobalSyncTimings timings,
                                           QObject *parent)
    : QObject(parent), _services(std::move(services)), _timings(timings), _state(GlobalSyncState::initial(std::nullopt)) {
    _periodic.setInterval(_timings.periodicChat);
    connect(&_periodic, &QTimer::timeout, this, [this] {
        // Low priority makes this pull subject to the back-off. Dropping the task does not cancel
        // it: a QCoro task runs on without its handle.
        auto t = requestDomainPull(SyncDomain::durevudChat, QStringLiteral("periodic"), SyncPriority::low);
        Q_UNUSED(t);
    });
}

GlobalSyncController::~GlobalSyncController() {
    _disposed = true;
    resetRuntime();
}

std::optional<SyncDomain> GlobalSyncController::domainOfTable(const QString &table) {
    if (GenericSyncService::allTables().contains(table)) return SyncDomain::generic;
    if (DictionarySyncService::tables().contains(table)) return SyncDomain::dictionary;
    return std::nullopt;
}

QString GlobalSyncController::queuedReason(SyncDomain domain) const {
    auto it = _queued.find(domain);
    return it == _queued.end() ? QString() : it->second.reason;
}

void GlobalSyncController::publish() {
    if (_disposed) return;
    Q_EMIT stateChanged(_state);
}

void GlobalSyncController::setStatus(SyncDomain domain, const std::function<void(DomainSyncStatus &)> &change) {
    if (_disposed) return;
    DomainSyncStatus status = _state.statusOf(domain);
    change(status);
    _state.statuses.insert(domain, status);
    publish();
}

// ---- the scheduler -------------------------------------------------------------------------

QCoro::Task<DomainSyncResult> GlobalSyncController::requestDomainPull(SyncDomain domain, QString reason,
                                                                      SyncPriority priority) {
    QPointer<GlobalSyncController> self(this);
    // Goes back to the event loop once, so the caller has its task before the queue changes. The
    // controller may be destroyed meanwhile, which is why self is tested before any member is
    // read.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (!self || _disposed || !_state.userId) co_return DomainSyncResult::skippedResult();
    if (priority == SyncPriority::low && _backoffUntil.value(int(domain), 0) > nowMs())
        co_return DomainSyncResult::skippedResult();
    Q_EMIT domainRequested(domain, reason, priority);
    std::shared_ptr<SyncCompleter> completer;
    if (auto it = _queued.find(domain); it != _queued.end()) {
        // Joining a waiting request can raise its priority but not lower it, and the latest reason
        // replaces the earlier one. The sequence stays, so a request keeps its age among equals
        // however often it is joined.
        if (priority > it->second.priority) it->second.priority = priority;
        it->second.reason = reason;
        completer = it->second.completer;
    } else {
        // Also while the domain runs: what asks now (a realtime event, say) may be a change that
        // run has already read past, so it gets a run of its own after that one.
        QueuedRequest request{domain, priority, reason, nowMs(), _nextSequence++, std::make_shared<SyncCompleter>()};
        completer = request.completer;
        _queued.emplace(domain, std::move(request));
        setStatus(domain, [](DomainSyncStatus &s) { s.queued = true; });
        // The entry is already in _queued here, so a loop started now finds it. drainQueue sets
        // _draining before it first suspends, which keeps a second loop from starting.
        if (!_draining) {
            auto loop = drainQueue();
            Q_UNUSED(loop);
        }
    }
    auto wait = awaitSyncCompleter(completer);
    co_return co_await std::move(wait);
}

// Chooses anew on each pass, so a request that arrives during a run competes with those already
// waiting. Awaiting the run inside the loop keeps domains from overlapping, except that a run past
// its time limit goes on in the background.
QCoro::Task<void> GlobalSyncController::drainQueue() {
    _draining = true;
    QPointer<GlobalSyncController> self(this);
    try {
        while (self && !_queued.empty()) {
            auto next = _queued.begin();
            // With low/1, high/5 and high/3 waiting (priority/sequence), high/3 wins: priority
            // decides first, then the lower sequence.
            for (auto it = _queued.begin(); it != _queued.end(); ++it) {
                const QueuedRequest &a = it->second, &b = next->second;
                if (a.priority > b.priority || (a.priority == b.priority && a.sequence < b.sequence)) next = it;
            }
            QueuedRequest request = next->second;
            const SyncDomain domain = request.domain;
            _queued.erase(next);
            _inFlight[domain] = request;
            setStatus(domain, [](DomainSyncStatus &s) {
                s.queued = false;
                s.inFlight = true;
                s.lastError.reset();
            });
            auto run = runDomain(domain);
            DomainSyncResult result = co_await std::move(run);
            if (!self) co_return;
            request.completer->complete(result);
            if (auto it = _inFlight.find(domain); it != _inFlight.end() && it->second.completer == request.completer)
                _inFlight.erase(it);
            // A skipped run clears the back-off like a successful one. syncedOnce and
            // lastSuccessAt depend on ok alone, and syncedOnce, once true, stays true until a
            // sign-in or sign-out replaces the state.
            if (result.ok || result.skipped) {
                _failureCounts.remove(int(domain));
                _backoffUntil.remove(int(domain));
                const bool ok = result.ok;
                setStatus(domain, [ok](DomainSyncStatus &s) {
                    s.inFlight = false;
                    s.syncedOnce = s.syncedOnce || ok;
                    s.runCount += 1;
                    if (ok) s.lastSuccessAt = QDateTime::currentDateTime();
                    s.lastError.reset();
                });
            } else {
                // n counts the failures before this one. With the default base the first failure
                // (n = 0) waits 5000 ms × 1, the third (n = 2) 5000 × 4 = 20 s, and from the fifth
                // (n = 4) on it stays at 5000 × 16 = 80 s.
                const int n = _failureCounts.value(int(domain), 0);
                _failureCounts.insert(int(domain), n + 1);
                _backoffUntil.insert(int(domain), nowMs() + _timings.backoffBase.count() * (qint64(1) << std::min(n, 4)));
                const QString error = result.error.value_or(QStringLiteral("unknown_error"));
                logLine(QStringLiteral("[sync] %1 failed: %2").arg(toString(domain), error));
                setStatus(domain, [error](DomainSyncStatus &s) {
                    s.inFlight = false;
                    s.runCount += 1;
                    s.lastError = error;
                });
            }
        }
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[sync] the run loop stopped: ") + QString::fromUtf8(e.what()));
    }
    // Reached after an exception too, so that a request queued later can start a new loop.
    if (self) _draining = false;
}

QCoro::Task<DomainSyncResult> GlobalSyncController::runDomain(SyncDomain domain) {
    auto adapters = buildSyncDomainAdapters(_services);
    auto it = adapters.find(domain);
    if (it == adapters.end()) co_return DomainSyncResult::skippedResult();
    auto completer = std::make_shared<SyncCompleter>();
    auto running = runAdapterInto(it->second, completer);
    Q_UNUSED(running);
    // A run past the limit is not interrupted; its late outcome is ignored.
    QTimer::singleShot(_timings.runTimeout, completer.get(), [completer, limit = _timings.runTimeout] {
        // The callback owns a share of the completer, which is also the timer's context, so the
        // completer lives until the timer fires even when the run ended long before. To drainQueue
        // a timeout is an ordinary failure and starts the back-off.
        completer->complete(DomainSyncResult::done(
            false, QStringLiteral("TimeoutException after %1 ms: Future not completed").arg(limit.count())));
    });
    auto wait = awaitSyncCompleter(completer);
    co_return co_await std::move(wait);
}

// ---- lifecycle -----------------------------------------------------------------------------

void GlobalSyncController::fire(SyncDomain domain, const QString &reason, SyncPriority priority) {
    auto request = requestDomainPull(domain, reason, priority);
    Q_UNUSED(request);
}

// Common to sign-in, sign-out and disposal. _draining is not touched, because a loop may be
// suspended in a run; it carries on with whatever is queued after the reset, and clearing the flag
// would let a second loop start beside it.
void GlobalSyncController::resetRuntime() {
    ++_epoch;
    _periodic.stop();
    _lastResume.reset();
    _readyTables.clear();
    for (QTimer *t : std::as_const(_debounceTimers)) t->deleteLater();
    for (QTimer *t : std::as_const(_retryTimers)) t->deleteLater();
    for (QTimer *t : std::as_const(_debounceTimers)) t->stop();
    for (QTimer *t : std::as_const(_retryTimers)) t->stop();
    _debounceTimers.clear();
    _retryTimers.clear();
    _runningTables.clear();
    _deferredTables.clear();
    _readiness.clear();
    _failureCounts.clear();
    _backoffUntil.clear();
    // Moved to a local map first: a caller woken by its skipped result may request again and
    // change _queued, which must not be the map being walked. A moved-from map has unspecified
    // contents, hence the clear.
    auto queued = std::move(_queued);
    _queued.clear();
    _inFlight.clear();
    for (auto &[domain, request] : queued) request.completer->complete(DomainSyncResult::skippedResult());
}

QCoro::Task<void> GlobalSyncController::onSignedIn(QString userId) {
    if (_state.userId == userId) co_return;
    resetRuntime();
    _state = GlobalSyncState::initial(userId);
    publish();
    const QString reason = QStringLiteral("signed_in");
    fire(SyncDomain::friendChat, reason, SyncPriority::high);
    fire(SyncDomain::durevudChat, reason, SyncPriority::high);
    fire(SyncDomain::memory, reason, SyncPriority::normal);
    fire(SyncDomain::agentMemory, reason, SyncPriority::low);
    fire(SyncDomain::projectFiles, reason, SyncPriority::low);
    _periodic.start();
}

void GlobalSyncController::onSignedOut() {
    resetRuntime();
    _state = GlobalSyncState::initial(std::nullopt);
    publish();
}

qint64 GlobalSyncController::nowMs() const {
    return _timings.clockMs ? _timings.clockMs() : QDateTime::currentMSecsSinceEpoch();
}

void GlobalSyncController::onResumed() {
    if (!_state.userId) return;
    const qint64 now = nowMs();
    // With the default 15 s, resumes at 100 s, 110 s and 116 s give pulls at 100 s and 116 s. A
    // dropped resume does not move _lastResume, so it cannot push the window further out.
    if (_lastResume && now - *_lastResume < _timings.resumeThrottle.count()) return;
    _lastResume = now;
    fire(SyncDomain::friendChat, QStringLiteral("resume_friend_compensation"), SyncPriority::high);
    fire(SyncDomain::durevudChat, QStringLiteral("resume_chat_compensation"), SyncPriority::normal);
    fire(SyncDomain::memory, QStringLiteral("resume_memory_compensation"), SyncPriority::low);
    fire(SyncDomain::agentMemory, QStringLiteral("resume_agent_memory_compensation"), SyncPriority::low);
    fire(SyncDomain::projectFiles, QStringLiteral("resume_project_files_compensation"), SyncPriority::low);
    for (SyncDomain d : {SyncDomain::generic, SyncDomain::dictionary})
        if (_state.statusOf(d).syncedOnce) fire(d, QStringLiteral("resume_activated_compensation"), SyncPriority::low);
}

void GlobalSyncController::dispose() {
    if (_disposed) return;
    _disposed = true;
    resetRuntime();
}

void GlobalSyncController::onEnabledFeatureIdsChanged(const QStringList &ids) {
    bool gained = false;
    for (const QString &id : ids) gained = gained || !_lastFeatureIds.contains(id);
    _lastFeatureIds = ids;
    if (_disposed) return;
    GenericSyncService *service = _services->generic ? _services->generic() : nullptr;
    if (!service) return;
    // A table a reader asked for while its feature was off (or the list not loaded yet) is
    // pulled now that it is on.
    for (const QString &table : QStringList(_deferredTables.values()))
        if (service->isTableAllowed(table)) {
            // Taken off the set before the pull, which starts at once and may defer the table
            // again. The loop walks a copy because both steps change the set.
            _deferredTables.remove(table);
            auto pull = runTablePull(table, false);
            Q_UNUSED(pull);
        }
    if (gained) drainGenericSoon(QStringLiteral("a feature change"));
}

void GlobalSyncController::drainGenericSoon(const QString &why) {
    GenericSyncService *service = _services->generic ? _services->generic() : nullptr;
    if (_disposed || !_state.userId || !service) return;
    // The lambda captures nothing and gets its values as parameters: these live in the coroutine
    // frame, while captures would be gone with the temporary lambda once this statement ends. held
    // keeps the services' owner alive until the drain ends.
    [](QPointer<GenericSyncService> s, std::shared_ptr<void> held, QString why) -> QCoro::Task<void> {
        Q_UNUSED(held);
        try {
            if (s) co_await s->drainPending();
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[sync] drain after %1 failed: %2").arg(why, QString::fromUtf8(e.what())));
        }
    }(service, _services->owner.lock(), why);
}

// ---- table readiness -----------------------------------------------------------------------

QCoro::Task<DomainSyncResult> GlobalSyncController::ensureDomainReady(SyncDomain domain) {
    if (_state.statusOf(domain).syncedOnce) co_return DomainSyncResult{true, true, std::nullopt};
    auto t = requestDomainPull(domain, QStringLiteral("lazy_ensure_ready"), SyncPriority::high);
    co_return co_await std::move(t);
}

// Callers asking for the same table at the same time share one pull through _readiness. A normal
// return does not prove the table was pulled: a switched-off table, an absent service or a table
// of no domain also ends without an error.
QCoro::Task<void> GlobalSyncController::ensureTableReady(QString table) {
    if (_readyTables.contains(table)) co_return;
    std::shared_ptr<SyncCompleter> completer = _readiness.value(table);
    if (!completer) {
        completer = std::make_shared<SyncCompleter>();
        // Stored before the pull starts, because ensureTableReadyInner runs at once up to its
        // first suspension and may already remove the entry. Storing it afterwards would leave a
        // finished completer behind.
        _readiness.insert(table, completer);
        auto run = ensureTableReadyInner(table, completer);
        Q_UNUSED(run);
    }
    if (!completer->isCompleted()) co_await qCoro(completer.get(), &SyncCompleter::completed);
    if (completer->failure()) throw StateError(*completer->failure());
}

QCoro::Task<void> GlobalSyncController::ensureTableReadyInner(QString table, std::shared_ptr<SyncCompleter> completer) {
    QPointer<GlobalSyncController> self(this);
    const quint64 epoch = _epoch;
    // Records the outcome only while the same sign-in lasts, but settles the completer in any
    // case, so callers are not left waiting after a sign-out. self is tested before _epoch, since
    // this may already be destroyed.
    auto finish = [this, self, epoch, table, completer](bool markReady) {
        if (self && epoch == _epoch) {
            if (markReady) _readyTables.insert(table);
            if (_readiness.value(table) == completer) _readiness.remove(table);
        }
        completer->complete(DomainSyncResult::done(true));
    };
    try {
        const auto domain = domainOfTable(table);
        if (domain == SyncDomain::generic) {
            GenericSyncService *service = _services->generic ? _services->generic() : nullptr;
            if (!service) {
                finish(false);
                co_return;
            }
            // A table its feature keeps off is not pulled, so it is not ready either: it is
            // pulled once the feature list lets it through.
            if (!service->isTableAllowed(table)) {
                if (self && epoch == _epoch) _deferredTables.insert(table);
                finish(false);
                co_return;
            }
            auto pull = service->pullTable(table);
            co_await std::move(pull);
            finish(true);
        } else if (domain == SyncDomain::dictionary) {
            auto ready = ensureDomainReady(SyncDomain::dictionary);
            co_await std::move(ready);
            finish(true);
        } else {
            finish(false);
        }
    } catch (const std::exception &e) {
        // Removed before the completer fails, so a caller that tries again on waking starts a
        // fresh pull instead of meeting the failed one.
        if (self && epoch == _epoch && _readiness.value(table) == completer) _readiness.remove(table);
        completer->fail(QString::fromUtf8(e.what()));
    }
}

QTimer *GlobalSyncController::oneShot(std::chrono::milliseconds delay, std::function<void()> fire) {
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(delay);
    connect(timer, &QTimer::timeout, this, [timer, fire = std::move(fire)] {
        // Deferred, because the timer is still emitting and deleting it now would destroy the
        // running callback. Whoever stored the pointer has to drop it in fire, as it dangles
        // afterwards.
        timer->deleteLater();
        fire();
    });
    timer->start();
    return timer;
}

void GlobalSyncController::requestTablePull(const QString &table) {
    if (_disposed) return;
    // Each request restarts the wait: calls at 0, 100 and 250 ms lead to one pull at 550 ms with
    // the default delay.
    if (QTimer *old = _debounceTimers.take(table)) {
        old->stop();
        old->deleteLater();
    }
    _debounceTimers.insert(table, oneShot(_timings.tableDebounce, [this, table] {
        _debounceTimers.remove(table);
        auto run = runTablePull(table, false);
        Q_UNUSED(run);
    }));
}

// Pulls the table even when it is already marked ready. It ends without tablePullFinished when
// nobody is signed in, or when the table is being pulled already, is switched off or belongs to no
// domain.
QCoro::Task<void> GlobalSyncController::runTablePull(QString table, bool isRetry) {
    if (!_state.userId) co_return;
    if (_runningTables.contains(table)) co_return;
    _runningTables.insert(table);
    QPointer<GlobalSyncController> self(this);
    const quint64 epoch = _epoch;
    const auto domain = domainOfTable(table);
    bool failed = false;
    try {
        if (domain == SyncDomain::generic) {
            if (GenericSyncService *service = _services->generic ? _services->generic() : nullptr) {
                if (!service->isTableAllowed(table)) {
                    // Switched off: nothing pulled, so not ready; it is pulled once switched on.
                    _deferredTables.insert(table);
                    _runningTables.remove(table);
                    co_return;
                }
                auto pull = service->pullTable(table);
                co_await std::move(pull);
            }
        } else if (domain == SyncDomain::dictionary) {
            if (DictionarySyncService *service = _services->dictionary ? _services->dictionary() : nullptr) {
                auto pull = service->pull();
                co_await std::move(pull);
            }
        } else {
            _runningTables.remove(table);
            co_return;
        }
        if (self && epoch == _epoch) _readyTables.insert(table);
    } catch (const std::exception &e) {
        failed = true;
        logLine(QStringLiteral("[sync] table pull of %1 failed: %2").arg(table, QString::fromUtf8(e.what())));
    }
    if (!self) co_return;
    // After a reset the set may hold a newer pull of the same table, whose mark must stay.
    if (epoch == _epoch) _runningTables.remove(table);
    Q_EMIT tablePullFinished(table, !failed);
    if (!failed || _disposed || epoch != _epoch) co_return;
    if (isRetry) {
        // domain has a value here, because a table of no domain has already left above. At low
        // priority this last step is skipped while the domain is backed off.
        auto fallback = requestDomainPull(*domain, QStringLiteral("table_pull_retry_fallback"), SyncPriority::low);
        Q_UNUSED(fallback);
        co_return;
    }
    if (QTimer *old = _retryTimers.take(table)) {
        old->stop();
        old->deleteLater();
    }
    _retryTimers.insert(table, oneShot(_timings.tableRetry, [this, table] {
        _retryTimers.remove(table);
        auto run = runTablePull(table, true);
        Q_UNUSED(run);
    }));
}

}  // namespace tl
