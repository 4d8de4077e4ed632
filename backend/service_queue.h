#pragma once
// The requests that run on the service's thread, in the order they came.
//
// Those to the tables (reads, writes and procedures, all answered without waiting) run in
// batches under one shared transaction: under a steady stream of writes, one BEGIN and COMMIT per
// request took as long as the writes themselves, and the thread fell behind. Within a batch each
// transaction of a request is a savepoint of the shared one (see WriteTransaction), so that every
// write is whole or undone by itself and its error stays its own. The answers, and the
// changes announced to subscribers, go out only once the batch has committed. Should the batch
// not commit (or a request's failure end its transaction), its requests run again one by one,
// each in its own transaction as it would have alone, and are answered from that.
//
// A batch takes what is queued when it starts and what comes while it runs, up to
// kBatchRequests or kBatchTime: a lone write waits for nobody (with nothing queued behind it, it
// runs in its own transaction, as without batches), and the thread's other events (realtime
// sockets, timers) get their turn between batches.
#include <QObject>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "http_types.h"

namespace tl::backend {

class BackendService;

class ServiceQueue : public QObject {
public:
    using Answer = std::function<void(const HttpResponse &)>;
    static constexpr size_t kBatchRequests = 64;
    static constexpr std::chrono::microseconds kBatchTime{2000};

    /// Lives on the service's thread.
    explicit ServiceQueue(BackendService &service);
    /// Runs what is still queued (its answers go nowhere once their connections have gone).
    ~ServiceQueue() override;

    /// Queues a request from any thread; `answer` is called on the service's thread.
    void submit(HttpRequest request, Answer answer);

private:
    struct Job {
        HttpRequest request;
        Answer answer;
    };
    struct Ran;
    /// Runs the next batch, or the next request that waits on something, then lets the thread's
    /// other events in before going on.
    void runNext();
    /// Runs a job, with what is queued behind it when it can share a transaction.
    void run(Job job);
    /// The next job; with `batchable`, only when it can join a batch.
    std::optional<Job> take(bool batchable = false);
    /// Whether any request is queued.
    bool waiting();
    void runBatch(Job first);
    /// Runs a request within the batch. False: it failed half way, with what it left undone
    /// mixed with the others' writes; the batch must be run again without being shared.
    bool runInBatch(Ran &ran);
    /// Rolls the batch back and runs its requests one by one, each answered as it would be alone.
    void runAgainAlone(std::vector<Ran> &batch);
    /// Runs a job on its own, as it would run without batches.
    void runAlone(Job job);

    BackendService &_service;
    std::mutex _lock;
    std::deque<Job> _queue;
    bool _posted = false;  // a runNext is on its way
};

}  // namespace tl::backend
