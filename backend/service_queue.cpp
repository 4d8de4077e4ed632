#include "service_queue.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <qcoro/qcorotask.h>

#include <QTimer>

#include "backend_database.h"
#include "backend_service.h"
#include "utils/log.h"
#include "write_transaction.h"

namespace tl::backend {
namespace {

bool inTransaction(SQLite::Database &db) { return sqlite3_get_autocommit(db.getHandle()) == 0; }

QCoro::Task<void> serveWaiting(BackendService *service, HttpRequest request, ServiceQueue::Answer answer) {
    HttpResponse response;
    try {
        response = co_await service->handle(std::move(request));
    } catch (const std::exception &e) {
        response = internalFailure(e);
    }
    answer(response);
}

/// The lane a request waits in: its signed-in user's, the service key's, or its connection's.
QString laneOf(const HttpRequest &request, const void *connection) {
    if (const CheckedCaller *checked = request.checkedCaller.get()) {
        if (checked->caller.isSignedIn()) return QStringLiteral("user:") + checked->caller.userId;
        if (checked->caller.isService()) return QStringLiteral("service");
    }
    return QStringLiteral("connection:") + QString::number(quintptr(connection), 16);
}

HttpResponse laneFull() {
    HttpResponse r = HttpResponse::json(
        503, Json{{"message", QStringLiteral("Too many requests of this user are waiting (at most %1): try again shortly")
                                  .arg(ServiceQueue::kMaxQueuedPerLane)}});
    r.setHeader("Retry-After", "1");
    return r;
}

}  // namespace

/// A request of a batch that has run: its answer and what it published wait for the commit.
struct ServiceQueue::Ran {
    Job job;
    HttpResponse response;
    std::vector<std::vector<RowChange>> published;
};

ServiceQueue::ServiceQueue(BackendService &service) : _service(service) {}

ServiceQueue::~ServiceQueue() = default;

std::optional<HttpResponse> ServiceQueue::submit(HttpRequest request, Answer answer, const void *connection) {
    if (std::optional<HttpResponse> refusal = _service.prepare(request)) return refusal;
    QString lane = laneOf(request, connection);
    {
        const std::lock_guard guard(_lock);
        Turns *turns = BackendService::isAuthRoute(request) ? &_auth : &_rest;
        Queued *before = nullptr;
        if (connection) {
            before = &_byConnection[connection];
            if (before->count > 0) {
                turns = before->turns;
                lane = before->lane;
            }
        }
        std::deque<Job> &jobs = turns->lanes[lane];
        if (jobs.size() >= kMaxQueuedPerLane) {
            if (before && before->count == 0) _byConnection.erase(connection);
            return laneFull();
        }
        if (jobs.empty()) turns->order.push_back(lane);
        jobs.push_back(Job{std::move(request), std::move(answer), connection});
        if (before) *before = Queued{turns, lane, before->count + 1};
        ++_queued;
        if (std::exchange(_posted, true)) return std::nullopt;
    }
    QMetaObject::invokeMethod(this, &ServiceQueue::runNext, Qt::QueuedConnection);
    return std::nullopt;
}

std::optional<ServiceQueue::Job> ServiceQueue::take(bool batchable) {
    const bool restHeld = _service.database().writesHeld();
    const std::lock_guard guard(_lock);
    for (Turns *turns : {&_auth, &_rest}) {
        if (turns->order.empty() || (turns == &_rest && restHeld)) continue;
        const QString lane = turns->order.front();
        auto it = turns->lanes.find(lane);
        if (batchable && !BackendService::answersWithoutWaiting(it->second.front().request)) return std::nullopt;
        Job job = std::move(it->second.front());
        it->second.pop_front();
        turns->order.pop_front();
        // The lane takes its next turn after every other lane waiting now.
        if (it->second.empty()) turns->lanes.erase(it);
        else turns->order.push_back(lane);
        if (job.connection) {
            const auto queued = _byConnection.find(job.connection);
            if (queued != _byConnection.end() && --queued->second.count == 0) _byConnection.erase(queued);
        }
        --_queued;
        return job;
    }
    return std::nullopt;
}

bool ServiceQueue::waiting() {
    const std::lock_guard guard(_lock);
    return _queued > 0;
}

void ServiceQueue::run(Job job) {
    if (BackendService::answersWithoutWaiting(job.request)) runBatch(std::move(job));
    else runAlone(std::move(job));
}

void ServiceQueue::runNext() {
    std::optional<Job> job = take();
    if (job) {
        const BackendDatabase::AnswersFirst answersFirst(_service.database());
        run(std::move(*job));
    }
    {
        const std::lock_guard guard(_lock);
        if (_queued == 0) {
            _posted = false;
            return;
        }
    }
    // What waits is held until the log can start again: looked at again shortly (the thread's
    // other events, and requests to authentication, go on meanwhile).
    if (!job) QTimer::singleShot(kHeldRetry, this, &ServiceQueue::runNext);
    else QMetaObject::invokeMethod(this, &ServiceQueue::runNext, Qt::QueuedConnection);
}

void ServiceQueue::runAlone(Job job) {
    if (!BackendService::answersWithoutWaiting(job.request)) {
        serveWaiting(&_service, std::move(job.request), std::move(job.answer));
        return;
    }
    HttpResponse response;
    try {
        response = _service.handleNow(job.request);
    } catch (const std::exception &e) {
        response = internalFailure(e);
    }
    job.answer(response);
}

void ServiceQueue::runBatch(Job first) {
    SQLite::Database &db = _service.rows().db();
    // With nothing queued behind it, the request has nobody to share a commit with. Another
    // transaction left open, or none can begin (the lock held elsewhere past its wait): the
    // request finds that out on its own, as it would without batches.
    if (!waiting() || inTransaction(db)) return runAlone(std::move(first));
    TransactionStatements &kept = _service.rows().transactions();
    try {
        kept.run(TransactionStatements::Begin);
    } catch (const std::exception &) {
        return runAlone(std::move(first));
    }
    AuthService &auth = _service.auth();
    const quint64 sessionChanges = auth.sessionChanges().load();
    const auto until = std::chrono::steady_clock::now() + kBatchTime;
    // The users' sequence numbers are counted in memory for the whole batch and stored once
    // before its commit: each write numbered its row with a statement of its own on the same row
    // of user_seqs, a tenth of a small write's time. A request undone keeps its numbers taken,
    // which no row then holds (a gap, as after any failed write).
    std::optional<RowStore::SequenceBatch> sequences;
    sequences.emplace(_service.rows());
    std::vector<Ran> batch;
    for (std::optional<Job> job = std::move(first); job; job = take(true)) {
        Ran &ran = batch.emplace_back(Ran{std::move(*job), {}, {}});
        if (!runInBatch(ran)) {
            // The shared transaction ended under this request (a full disk, a statement of a
            // table's own follow-up write stopped): this one has its answer; what the others
            // wrote is gone, and so are the numbers counted for them.
            sequences.reset();
            Ran ended = std::move(batch.back());
            batch.pop_back();
            runAgainAlone(batch);
            ended.job.answer(ended.response);
            return;
        }
        if (batch.size() >= kBatchRequests || std::chrono::steady_clock::now() >= until) break;
    }
    try {
        sequences->store();
        kept.run(TransactionStatements::Commit);
    } catch (const std::exception &e) {
        sequences.reset();
        logLine(QStringLiteral("[backend] a batch of %1 requests did not commit, running them one by one: ").arg(batch.size()) +
                QString::fromUtf8(e.what()));
        return runAgainAlone(batch);
    }
    sequences.reset();
    // Sessions ended in the batch are ended for the readers only now.
    if (auth.sessionChanges().load() != sessionChanges) auth.sessionsMayHaveChanged();
    RowStore &rows = _service.rows();
    for (Ran &ran : batch) {
        for (const std::vector<RowChange> &changes : ran.published) rows.publish(changes);
        ran.job.answer(ran.response);
    }
}

bool ServiceQueue::runInBatch(Ran &ran) {
    RowStore &rows = _service.rows();
    SQLite::Database &db = rows.db();
    TransactionStatements &kept = rows.transactions();
    bool failed = false;
    try {
        kept.run(TransactionStatements::SavepointRequest);
    } catch (const std::exception &e) {
        ran.response = internalFailure(e);
        return inTransaction(db);
    }
    rows.holdPublishes(&ran.published);
    try {
        ran.response = _service.handleNow(ran.job.request);
    } catch (const std::exception &e) {
        ran.response = internalFailure(e);
        failed = true;
    }
    rows.holdPublishes(nullptr);
    if (!inTransaction(db)) return false;
    try {
        // What a request that failed half way left undone goes alone; the others keep theirs.
        if (failed) {
            kept.run(TransactionStatements::RollbackToRequest);
            ran.published.clear();
        }
        kept.run(TransactionStatements::ReleaseRequest);
    } catch (const std::exception &e) {
        ran.response = internalFailure(e);
        return false;
    }
    return true;
}

void ServiceQueue::runAgainAlone(std::vector<Ran> &batch) {
    if (inTransaction(_service.rows().db())) {
        try {
            _service.rows().transactions().run(TransactionStatements::Rollback);
        } catch (const std::exception &) {
            // Rolled back already.
        }
    }
    for (Ran &ran : batch) runAlone(std::move(ran.job));
}

}  // namespace tl::backend
