#include "service_queue.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <qcoro/qcorotask.h>

#include "backend_service.h"
#include "utils/log.h"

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

}  // namespace

/// A request of a batch that has run: its answer and what it published wait for the commit.
struct ServiceQueue::Ran {
    Job job;
    HttpResponse response;
    std::vector<std::vector<RowChange>> published;
};

ServiceQueue::ServiceQueue(BackendService &service) : _service(service) {}

ServiceQueue::~ServiceQueue() {
    while (std::optional<Job> job = take()) run(std::move(*job));
}

void ServiceQueue::submit(HttpRequest request, Answer answer) {
    {
        const std::lock_guard guard(_lock);
        _queue.push_back(Job{std::move(request), std::move(answer)});
        if (std::exchange(_posted, true)) return;
    }
    QMetaObject::invokeMethod(this, &ServiceQueue::runNext, Qt::QueuedConnection);
}

std::optional<ServiceQueue::Job> ServiceQueue::take(bool batchable) {
    const std::lock_guard guard(_lock);
    if (_queue.empty() || (batchable && !BackendService::answersWithoutWaiting(_queue.front().request))) return std::nullopt;
    Job job = std::move(_queue.front());
    _queue.pop_front();
    return job;
}

bool ServiceQueue::waiting() {
    const std::lock_guard guard(_lock);
    return !_queue.empty();
}

void ServiceQueue::run(Job job) {
    if (BackendService::answersWithoutWaiting(job.request)) runBatch(std::move(job));
    else runAlone(std::move(job));
}

void ServiceQueue::runNext() {
    if (std::optional<Job> job = take()) run(std::move(*job));
    {
        const std::lock_guard guard(_lock);
        if (_queue.empty()) {
            _posted = false;
            return;
        }
    }
    QMetaObject::invokeMethod(this, &ServiceQueue::runNext, Qt::QueuedConnection);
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
    try {
        db.exec("BEGIN IMMEDIATE");
    } catch (const std::exception &) {
        return runAlone(std::move(first));
    }
    AuthService &auth = _service.auth();
    const quint64 sessionChanges = auth.sessionChanges().load();
    const auto until = std::chrono::steady_clock::now() + kBatchTime;
    std::vector<Ran> batch;
    for (std::optional<Job> job = std::move(first); job; job = take(true)) {
        Ran &ran = batch.emplace_back(Ran{std::move(*job), {}, {}});
        if (!runInBatch(ran)) return runAgainAlone(batch);
        if (!inTransaction(db)) {
            // SQLite ended the whole transaction under this request (a write stopped by its time
            // budget, a full disk): this one has its answer; what the others wrote is gone.
            Ran ended = std::move(batch.back());
            batch.pop_back();
            runAgainAlone(batch);
            ended.job.answer(ended.response);
            return;
        }
        if (batch.size() >= kBatchRequests || std::chrono::steady_clock::now() >= until) break;
    }
    try {
        db.exec("COMMIT");
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[backend] a batch of %1 requests did not commit, running them one by one: ").arg(batch.size()) +
                QString::fromUtf8(e.what()));
        return runAgainAlone(batch);
    }
    // Sessions ended in the batch are ended for the readers only now.
    if (auth.sessionChanges().load() != sessionChanges) auth.sessionsMayHaveChanged();
    RowStore &rows = _service.rows();
    for (Ran &ran : batch) {
        for (const std::vector<RowChange> &changes : ran.published) rows.publish(changes);
        ran.job.answer(ran.response);
    }
}

bool ServiceQueue::runInBatch(Ran &ran) {
    SQLite::Database &db = _service.rows().db();
    RowStore &rows = _service.rows();
    rows.holdPublishes(&ran.published);
    try {
        ran.response = _service.handleNow(ran.job.request);
    } catch (const std::exception &e) {
        rows.holdPublishes(nullptr);
        // What the request left half done cannot be told from the others' writes.
        if (inTransaction(db)) return false;
        ran.response = internalFailure(e);
        ran.published.clear();
        return true;
    }
    rows.holdPublishes(nullptr);
    return true;
}

void ServiceQueue::runAgainAlone(std::vector<Ran> &batch) {
    SQLite::Database &db = _service.rows().db();
    if (inTransaction(db)) {
        try {
            db.exec("ROLLBACK");
        } catch (const std::exception &) {
            // Rolled back already.
        }
    }
    for (Ran &ran : batch) runAlone(std::move(ran.job));
}

}  // namespace tl::backend
