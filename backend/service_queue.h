#pragma once
// The requests that run on the service's thread, taken in turn across their senders.
//
// Each sender has a lane: a signed-in user (whatever connections it uses), the service key, or
// a connection without a token. The thread takes one request from each lane with requests
// waiting, in turn, so that one sender's queue delays another's request by at most one of its
// requests however many it sends. Requests to authentication (sign-up, sign-in, token refresh,
// sign-out) have lanes of their own, taken before any other: they never wait behind writes.
// A lane holds at most kMaxQueuedPerLane requests; past it a request is refused at once (503
// with Retry-After), so that no sender grows the queue without end. A request sent on a
// connection behind one of its requests still queued waits in that request's lane, whatever its
// own: a client that pipelines a write and then a sign-out (or a sign-in and then a read) has them
// run in the order it sent them.
//
// While the database's log waits to start again (see BackendDatabase::writesHeld), only the
// requests to authentication are taken: the others wait until the log's readers have let it go.
//
// Those to the tables (reads, writes and procedures, all answered without waiting) run in
// batches under one shared transaction: under a steady stream of writes, one BEGIN and COMMIT per
// request took as long as the writes themselves, and the thread fell behind. Within a batch each
// request runs under a savepoint of the shared transaction, so that every write is whole or undone
// by itself and its error (a failure, or its time budget spent) stays its own while the others
// keep their work. The answers, and the changes announced to subscribers, go out only once the
// batch has committed. Should the batch not commit (or a request's failure end the transaction
// under the others), its requests run again one by one, each in its own transaction as it would
// have alone, and are answered from that. Should a commit take the log to where the writer waits
// for it to start again (BackendDatabase), that wait comes after the answers, before the next
// request: it took up to tens of milliseconds under load, and every request of the batch waited
// with it.
//
// A batch takes requests in the same turns, up to kBatchRequests or kBatchTime, and ends as
// soon as a request that cannot join it comes next (a request to authentication among them): a
// lone write waits for nobody (with nothing queued behind it, it runs in its own transaction, as
// without batches), and the thread's other events (realtime sockets, timers) get their turn
// between batches.
#include <QObject>
#include <QString>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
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
    /// The most requests one lane may have waiting: a user's many connections together.
    static constexpr size_t kMaxQueuedPerLane = 32;
    /// How often requests held for the log are looked at again.
    static constexpr std::chrono::milliseconds kHeldRetry{2};

    /// Lives on the service's thread.
    explicit ServiceQueue(BackendService &service);
    /// Drops what is still queued, unrun: the server's connections end with it, so no answer
    /// could reach its client (who sends the request again), and running every queued request
    /// for nobody kept a stopping service from ending for seconds.
    ~ServiceQueue() override;

    /// Queues a request from any thread; `answer` is called on the service's thread. The body of
    /// a write is parsed and checked first, on the calling thread. Returns, without queueing
    /// (and without calling `answer`), the answer refusing a request: its body is malformed or
    /// past a write's bounds, or its lane is full. `connection` names the connection it came on:
    /// the lane of a request without a signed-in caller.
    std::optional<HttpResponse> submit(HttpRequest request, Answer answer, const void *connection = nullptr);

private:
    struct Job {
        HttpRequest request;
        Answer answer;
        const void *connection = nullptr;
    };
    struct Ran;
    /// Lanes with requests waiting, in the order they take their turns.
    struct Turns {
        std::map<QString, std::deque<Job>> lanes;
        std::deque<QString> order;
    };
    /// Where a connection's requests still queued wait, and how many there are.
    struct Queued {
        Turns *turns = nullptr;
        QString lane;
        size_t count = 0;
    };
    /// Runs the next batch, or the next request that waits on something, then lets the thread's
    /// other events in before going on.
    void runNext();
    /// Runs a job, with what is queued behind it when it can share a transaction.
    void run(Job job);
    /// The next job in turn; with `batchable`, only when it can join a batch.
    std::optional<Job> take(bool batchable = false);
    /// Whether any request is queued.
    bool waiting();
    void runBatch(Job first);
    /// Runs a request within the batch under a savepoint of its own. False: it ended the shared
    /// transaction, and what the others wrote in it is gone.
    bool runInBatch(Ran &ran);
    /// Rolls the batch back and runs its requests one by one, each answered as it would be alone.
    void runAgainAlone(std::vector<Ran> &batch);
    /// Runs a job on its own, as it would run without batches.
    void runAlone(Job job);

    BackendService &_service;
    std::mutex _lock;
    Turns _auth;  // requests to authentication: taken first
    Turns _rest;  // every other request
    std::map<const void *, Queued> _byConnection;
    size_t _queued = 0;
    bool _posted = false;  // a runNext is on its way
};

}  // namespace tl::backend
