#include "queues/service_queue.h"

#include <QPointer>

#include <qcoro/qcorotask.h>

#include "scheduler/limits.h"
#include "service/backend_service.h"
#include "service/client_presence.h"
#include "store/backend_database.h"
#include "store/write_transaction.h"
#include "utils/log.h"

namespace tl::backend {
namespace {

/// Serves a request that waits on something (a password's hash, a function's peer); `settled`
/// says, once it is done, whether it left nothing in a transaction (see ServiceQueue::settled).
QCoro::Task<void> serveWaiting(BackendService *service, HttpRequest request, ServiceQueue::Answer answer,
                               std::function<bool()> settled, std::shared_ptr<JobStops> stops) {
    HttpResponse response;
    try {
        response = co_await service->handle(std::move(request));
    } catch (const std::exception &e) {
        response = internalFailure(e);
    }
    answer(settled() ? stops->answer(std::move(response)) : notKept());
}

/// A request as the log names it.
QString described(const HttpRequest &request) { return QString::fromLatin1(request.method) + u' ' + request.path; }

bool clientGone(const HttpRequest &request) { return request.client && request.client->gone(); }

std::chrono::nanoseconds since(std::chrono::steady_clock::time_point start) { return std::chrono::steady_clock::now() - start; }

}  // namespace

HttpResponse queueRefusal(bool ownerFull) {
    // Its owner holds all it may of the queue: that owner's to slow down (429), not the service's.
    constexpr PartLimit queue = LimitTable::kWriterQueue;
    const PastBound past = ownerFull ? queue.pastOwn : queue.pastAll;
    HttpResponse r = HttpResponse::json(
        past.status, Json{{"message", ownerFull ? QStringLiteral("Too many requests of this user are waiting (at most %1): try again shortly").arg(queue.perOwner)
                                                : QStringLiteral("The service is busy: try again shortly")}});
    r.setHeader("Retry-After", QByteArray::number(past.retryAfterSecs));
    return r;
}

HttpResponse notKept() {
    HttpResponse r = HttpResponse::json(503, Json{{"message", "The service could not keep this request's changes: send it again"}});
    r.setHeader("Retry-After", "1");
    return r;
}

/// A part of a job on the tables' writer other than a request to the tables: within a write's
/// budget and the log it may spill, stopped anywhere past them, as it runs in a transaction of its
/// own; its next parts are had through WriterTurn::ofThisJob.
class ServiceQueue::Part {
public:
    Part(ServiceQueue &queue, const Owner &owner, std::shared_ptr<JobStops> stops)
        : _stops(std::move(stops)), _running(&queue, owner, _stops),
          _budget(queue._service.rows().db(), queue._service.options().writeBudgetMs, queue._spill, QueryBudget::Stops::Anywhere) {
        _stops->running = [this]() -> std::optional<HttpResponse> {
            if (!_budget.stoppedAStatement()) return std::nullopt;
            return restError(_budget.stopped(QStringLiteral("request")));
        };
    }
    ~Part() {
        _stops->stoppedBefore = _stops->stopped();
        _stops->running = nullptr;
    }
    Part(const Part &) = delete;
    Part &operator=(const Part &) = delete;

private:
    std::shared_ptr<JobStops> _stops;
    WriterTurn::Running _running;
    WriteBudget _budget;
};

/// A request of a batch that has run: its answer and what it published wait for the commit.
struct ServiceQueue::Ran {
    Entry entry;
    HttpResponse response;
    std::vector<std::vector<RowChange>> published;
};

ServiceQueue::ServiceQueue(BackendService &service, Writes writes)
    : _service(service), _writes(writes),
      _spill(writes == Writes::Tables ? WriteBudget::spillOf(service.rows().db(), service.options()) : WriteBudget::Spill{}),
      _connections(service.writingConnections(writes == Writes::Sessions)),
      _stuck(_connections.size(), false), _jobs(LimitTable::kWriterQueue.queue<Job>()) {
    if (writes == Writes::Tables) service.setWriterTurns(this);
}

ServiceQueue::~ServiceQueue() {
    // The parts of jobs begun are told that they get no turn, so that they end.
    markEnded();
    std::vector<std::function<void(bool)>> begun;
    {
        const std::lock_guard guard(_lock);
        while (std::optional<Entry> entry = _jobs.pop())
            if (entry->item.resume) begun.push_back(std::move(entry->item.resume));
    }
    for (const std::function<void(bool)> &resume : begun) resume(false);
}

void ServiceQueue::queueTurn(const Owner &owner, std::shared_ptr<JobStops> stops, std::function<void(bool)> resume) {
    const std::lock_guard guard(_lock);
    _jobs.pushBegun(owner, Job{HttpRequest(), {}, {}, std::move(resume), std::move(stops)});
    if (!std::exchange(_posted, true)) QMetaObject::invokeMethod(this, &ServiceQueue::runNext, Qt::QueuedConnection);
}

std::optional<HttpResponse> ServiceQueue::submit(HttpRequest request, const Owner &owner, Answer answer, Work work) {
    if (std::optional<HttpResponse> refused = _service.prepare(request)) return refused;
    FairQueue<Job>::Pushed pushed;
    {
        const std::lock_guard guard(_lock);
        pushed = _jobs.push(owner, Job{std::move(request), std::move(answer), std::move(work), {}, {}});
        if (pushed.refusal == FairQueue<Job>::Refusal::None && !std::exchange(_posted, true))
            QMetaObject::invokeMethod(this, &ServiceQueue::runNext, Qt::QueuedConnection);
    }
    using Refusal = FairQueue<Job>::Refusal;
    if (pushed.refusal != Refusal::None) return queueRefusal(pushed.refusal == Refusal::OwnerFull);
    // At the limit of all, the owner holding the most gave up its newest: it is told so on the
    // service's thread, where its answers go.
    if (pushed.refused && !clientGone(pushed.refused->request))
        QMetaObject::invokeMethod(this, [job = std::move(*pushed.refused)] {
            if (job.resume) job.resume(false);
            else job.answer(queueRefusal(false));
        }, Qt::QueuedConnection);
    return std::nullopt;
}

std::optional<ServiceQueue::Entry> ServiceQueue::take(bool batchable) {
    const std::lock_guard guard(_lock);
    while (const Job *next = _jobs.peek()) {
        const bool gone = clientGone(next->request);
        if (!gone && batchable && !joinsBatches(*next, *_jobs.peekOwner())) return std::nullopt;
        std::optional<Entry> entry = _jobs.pop();
        if (!gone) return entry;
    }
    return std::nullopt;
}

bool ServiceQueue::waiting() {
    const std::lock_guard guard(_lock);
    return !_jobs.empty();
}

void ServiceQueue::charge(const Owner &owner, std::chrono::nanoseconds used) {
    const std::lock_guard guard(_lock);
    _jobs.charge(owner, used);
}

bool ServiceQueue::joinsBatches(const Job &job) { return !job.work && BackendService::answersWithoutWaiting(job.request); }

bool ServiceQueue::joinsBatches(const Job &job, const Owner &owner) const { return joinsBatches(job) && !_ranLong.count(owner.id); }

void ServiceQueue::noteRun(const Owner &owner, std::chrono::nanoseconds took) {
    if (took < kBatchTime) {
        _ranLong.erase(owner.id);
        return;
    }
    constexpr size_t kKept = 4096;
    if (_ranLong.size() >= kKept) _ranLong.clear();
    _ranLong.insert(owner.id);
}

void ServiceQueue::run(Entry entry) {
    if (joinsBatches(entry.item, entry.owner)) runBatch(std::move(entry));
    else runAlone(std::move(entry));
}

void ServiceQueue::runNext() {
    if (std::optional<Entry> next = take()) {
        // The tables' log is the tables writer's to start again.
        std::optional<BackendDatabase::AnswersFirst> answersFirst;
        if (_writes == Writes::Tables) answersFirst.emplace(_service.database());
        run(std::move(*next));
    }
    {
        const std::lock_guard guard(_lock);
        if (_jobs.empty()) {
            _posted = false;
            return;
        }
    }
    QMetaObject::invokeMethod(this, &ServiceQueue::runNext, Qt::QueuedConnection);
}

void ServiceQueue::runAlone(Entry entry) {
    Job &job = entry.item;
    const auto start = std::chrono::steady_clock::now();
    const QString what = job.resume ? QStringLiteral("a part of a job of ") + entry.owner.id : described(job.request);
    const bool toTheTables = !job.resume && !job.work && BackendService::answersWithoutWaiting(job.request);
    const std::shared_ptr<JobStops> stops = job.stops ? job.stops : std::make_shared<JobStops>();
    std::optional<Part> part;
    if (_writes == Writes::Tables && !toTheTables) part.emplace(*this, entry.owner, stops);
    if (job.resume || (!job.work && !toTheTables)) {
        // Charged the part it runs before it next waits (on a password's hash, a function's peer,
        // its next turn).
        if (job.resume) job.resume(true);
        else
            serveWaiting(&_service, std::move(job.request), std::move(job.answer),
                         [queue = QPointer(this), what] { return !queue || queue->settled(what); }, stops);
        part.reset();
        settled(what);  // nothing it holds across its wait may be joined by the next job
        charge(entry.owner, since(start));
        return;
    }
    HttpResponse response;
    try {
        response = job.work ? job.work(job.request) : _service.handleNow(job.request);
    } catch (const std::exception &e) {
        response = internalFailure(e);
    }
    part.reset();
    response = settled(what) ? stops->answer(std::move(response)) : notKept();
    const auto took = since(start);
    charge(entry.owner, took);
    noteRun(entry.owner, took);
    job.answer(response);
}

void ServiceQueue::runBatch(Entry first) {
    TransactionStatements &kept = _service.rows().transactions();
    // With nothing queued behind it, the request has nobody to share a commit with. No
    // transaction can begin (the lock held elsewhere past its wait): the request finds that out
    // on its own, as it would without batches.
    if (!waiting()) return runAlone(std::move(first));
    try {
        kept.begin();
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
    for (std::optional<Entry> entry = std::move(first); entry; entry = take(true)) {
        Ran &ran = batch.emplace_back(Ran{std::move(*entry), {}, {}});
        const auto start = std::chrono::steady_clock::now();
        const bool kept = runInBatch(ran);
        // Charged at once, so that the batch's next request is taken by what each has used now.
        const auto took = since(start);
        charge(ran.entry.owner, took);
        noteRun(ran.entry.owner, took);
        if (!kept) {
            // The shared transaction ended under this request (a full disk, a statement of a
            // table's own follow-up write stopped), or must not commit after it: what the others
            // wrote is gone (they run again alone), and so are the numbers counted for them. This
            // one has its answer, unless that tells of changes the transaction took with it.
            sequences.reset();
            if (ran.response.status < 400) return runAgainAlone(batch);
            Ran ended = std::move(batch.back());
            batch.pop_back();
            runAgainAlone(batch);
            ended.entry.item.answer(ended.response);
            return;
        }
        if (batch.size() >= kBatchRequests || std::chrono::steady_clock::now() >= until) break;
    }
    const auto committing = std::chrono::steady_clock::now();
    try {
        sequences->store();
        kept.commit();
    } catch (const std::exception &e) {
        sequences.reset();
        logLine(QStringLiteral("[backend] a batch of %1 requests did not commit, running them one by one: ").arg(batch.size()) +
                QString::fromUtf8(e.what()));
        return runAgainAlone(batch);
    }
    sequences.reset();
    if (!settled(QStringLiteral("a batch of %1 requests").arg(batch.size())))
        for (Ran &ran : batch) ran = Ran{std::move(ran.entry), notKept(), {}};
    const auto commitShare = since(committing) / batch.size();
    for (const Ran &ran : batch) charge(ran.entry.owner, commitShare);
    // Sessions ended in the batch are ended for the readers only now.
    if (auth.sessionChanges().load() != sessionChanges) auth.sessionsMayHaveChanged();
    RowStore &rows = _service.rows();
    for (Ran &ran : batch) {
        for (const std::vector<RowChange> &changes : ran.published) rows.publish(changes);
        ran.entry.item.answer(ran.response);
    }
}

bool ServiceQueue::runInBatch(Ran &ran) {
    RowStore &rows = _service.rows();
    TransactionStatements &kept = rows.transactions();
    bool failed = false;
    try {
        kept.run(TransactionStatements::SavepointRequest);
    } catch (const std::exception &e) {
        ran.response = internalFailure(e);
        return kept.inTransaction();
    }
    rows.holdPublishes(&ran.published);
    try {
        ran.response = _service.handleNow(ran.entry.item.request);
    } catch (const std::exception &e) {
        ran.response = internalFailure(e);
        failed = true;
    }
    rows.holdPublishes(nullptr);
    if (!kept.inTransaction()) return false;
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
    // A request stopped or failed part way (its time or the log bytes it may spill spent) was
    // undone by its savepoint, which leaves every page it changed back in the page cache as
    // changed: the shared commit would write them all into the log (all of a long update's
    // pages, many times the log's bound). Rolled back whole, the transaction drops them.
    return ran.response.status != 500;
}

void ServiceQueue::runAgainAlone(std::vector<Ran> &batch) {
    TransactionStatements &kept = _service.rows().transactions();
    // Also when a failure has ended the transaction already: the batch no longer holds it.
    if (kept.owned() || kept.inTransaction()) {
        try {
            kept.rollback();
        } catch (const std::exception &) {
            // Ended below, if SQLite has not ended it with the failure.
        }
    }
    settled(QStringLiteral("a batch rolled back"));
    for (Ran &ran : batch) runAlone(std::move(ran.entry));
}

bool ServiceQueue::settled(const QString &after) {
    bool clean = true;
    for (size_t i = 0; i < _connections.size(); ++i) {
        BackendService::WritingConnection &connection = _connections[i];
        TransactionStatements &kept = connection.statements;
        if (!kept.owned() && !kept.inTransaction()) {
            _stuck[i] = false;
            continue;
        }
        clean = false;
        QString why;
        QString outcome = QStringLiteral("rolled back");
        if (!kept.endLeftOpen(&why)) {
            try {
                connection.reopen();
                outcome = QStringLiteral("closed and opened again, as its rollback failed (%1)").arg(why);
            } catch (const std::exception &e) {
                outcome = QStringLiteral("still open: its rollback failed (%1), and so did opening it again (%2)")
                              .arg(why, QString::fromUtf8(e.what()));
            }
        }
        const bool open = kept.inTransaction();
        // Told once: a connection that cannot be brought back is not told of again for every job.
        const bool told = _stuck[i];
        _stuck[i] = open;
        if (!told)
            logLine(QStringLiteral("[backend] %1 was left inside a transaction after %2: %3; the requests in it are answered 503")
                        .arg(connection.name, after, outcome));
    }
    return clean;
}

}  // namespace tl::backend
