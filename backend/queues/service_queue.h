#pragma once
// The requests that run on the service's thread (the writer), taken in turn by owner (see
// FairQueue and ownerOf): the owner that has used the writer least recently goes next, however
// many accounts or connections the others hold, and an owner's own requests keep the order they
// came in. A request's owner and class are its own: a sign-in is an owner's request like any
// other, and goes next because its owner has used little. Each owner may have at most so many
// requests waiting, the callers without a token together and everyone too (LimitTable::kWriterQueue);
// past its own cap a request is refused at once (429 with Retry-After), and at the limit of all
// the owner holding the most gives up its newest. Each request is
// charged the time it used the writer. A request whose client has gone is dropped before it runs.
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
// with it. Each request of a batch is charged its own time, and the commit split among them.
//
// A batch takes requests in the same turns, up to kBatchRequests or kBatchTime, and ends as
// soon as a request that cannot join it comes next (a request to authentication among them, or
// one of an owner whose last request ran past kBatchTime: it runs alone, so that no other
// request's answer waits for a write that may take its whole budget): a
// lone write waits for nobody (with nothing queued behind it, it runs in its own transaction, as
// without batches), and the thread's other events (realtime sockets, timers) get their turn
// between batches.
//
// The sessions' writer is a second queue of this kind on a thread of its own, taken in turn by
// owner in the same way: its requests write only the sessions' file (AuthDatabase), each with the
// work readied for it, and so never wait for a write to the tables.
//
// Every job on the tables' writer that is not a request to the tables (those have bounds of their
// own, see RestService) runs within a write's budget and the log its changes may spill
// (WriteBudget), stopped anywhere past them: a job runs in a transaction of its own, so SQLite undoes
// it whole. A job that waits on something (a password's hash, a function's peer) or is long (an
// account's deletion) runs in parts, each a job of its owner's in turn (WriterTurn), with the same
// bounds. A job a part of which was stopped and that answers a failure is answered as a stopped
// request to the tables is.
//
// A request is answered only once it is known that nothing it did waits in a transaction: after
// every job and every batch, each connection the queue's jobs write is outside any transaction.
// One still inside (a failure left it open) is ended there (every statement of the connection
// reset, rolled back, and should that fail the connection opened again), said once in the log
// with the request it came after, and the requests that ran in it are answered 503 with
// Retry-After (`notKept`): a write joined to a transaction that never commits would be answered as
// stored, invisible to everyone else and gone at the next start, and every later one with it.
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "scheduler/fair_queue.h"
#include "scheduler/http_types.h"
#include "scheduler/writer_turn.h"
#include "service/backend_service.h"
#include "service/rest_service.h"

namespace tl::backend {

/// The answer to a request a queue has no place for: when its owner holds all it may
/// (`ownerFull`), else at the limit of all (LimitTable::kWriterQueue).
HttpResponse queueRefusal(bool ownerFull);
/// The answer to a request whose changes a transaction left open took with it when it was ended.
HttpResponse notKept();

class ServiceQueue : public WriterTurns {
public:
    using Answer = std::function<void(const HttpResponse &)>;
    /// A request's part on the writer, readied on the thread that received it (the session's rows
    /// of a sign-in whose password was checked there); it runs alone, answered without waiting.
    using Work = std::function<HttpResponse(const HttpRequest &)>;
    /// Which file the queue's thread writes.
    enum class Writes { Tables, Sessions };
    static constexpr size_t kBatchRequests = 64;
    static constexpr std::chrono::microseconds kBatchTime{2000};

    /// Lives on the service's thread, or for the sessions on a thread of its own (whose requests
    /// all come with their work).
    explicit ServiceQueue(BackendService &service, Writes writes = Writes::Tables);
    /// Drops what is still queued, unrun: the server's connections end with it, so no answer
    /// could reach its client (who sends the request again), and running every queued request
    /// for nobody kept a stopping service from ending for seconds.
    ~ServiceQueue() override;

    /// Queues a request of `owner` (see ownerOf) from any thread; `answer` is called on the
    /// service's thread. The body of a write is parsed and checked first, on the calling thread.
    /// Returns, without queueing (and without calling `answer`), the answer refusing a request:
    /// its body is malformed or past a write's bounds, or its owner has as many waiting as it may.
    /// With `work`, that runs in the request's place (the request is kept for its client).
    std::optional<HttpResponse> submit(HttpRequest request, const Owner &owner, Answer answer, Work work = {});

    void queueTurn(const Owner &owner, std::shared_ptr<JobStops> stops, std::function<void(bool)> resume) override;

private:
    struct Job {
        HttpRequest request;
        Answer answer;
        Work work;
        /// A part of a job already begun (see WriterTurn), and what it notes of stops.
        std::function<void(bool)> resume;
        std::shared_ptr<JobStops> stops;
    };
    class Part;
    /// Whether a job may share a batch's transaction: a request to the tables.
    static bool joinsBatches(const Job &job);
    using Entry = FairQueue<Job>::Entry;
    struct Ran;
    /// Runs the next batch, or the next request that waits on something, then lets the thread's
    /// other events in before going on.
    void runNext();
    /// Runs a job, with what is queued behind it when it can share a transaction.
    void run(Entry entry);
    /// The next job in turn, dropping those whose client has gone; with `batchable`, only when
    /// it can join a batch.
    std::optional<Entry> take(bool batchable = false);
    /// Whether any request is queued.
    bool waiting();
    /// Charges the owner for the time it used the writer.
    void charge(const Owner &owner, std::chrono::nanoseconds used);
    /// Notes how long a request of the owner ran, and so whether its next joins a batch.
    void noteRun(const Owner &owner, std::chrono::nanoseconds took);
    /// Whether a job of the owner may share a batch's transaction.
    bool joinsBatches(const Job &job, const Owner &owner) const;
    void runBatch(Entry first);
    /// Runs a request within the batch under a savepoint of its own. False: it ended the shared
    /// transaction, and what the others wrote in it is gone, or it was stopped or failed part way
    /// and the transaction must not commit after it.
    bool runInBatch(Ran &ran);
    /// Rolls the batch back and runs its requests one by one, each answered as it would be alone.
    void runAgainAlone(std::vector<Ran> &batch);
    /// Runs a job on its own, as it would run without batches.
    void runAlone(Entry entry);
    /// Whether every connection the queue's jobs write is outside any transaction, as it must be
    /// after each job and batch; one that is not is made so (see above), and false returned: the
    /// requests that ran in it are answered `notKept`. `after` names the request it came after.
    bool settled(const QString &after);

    BackendService &_service;
    const Writes _writes;
    const WriteBudget::Spill _spill;  // what one job may spill into the tables' log
    std::vector<BackendService::WritingConnection> _connections;
    std::vector<bool> _stuck;  // per connection: found inside a transaction it could not leave (told once)
    std::mutex _lock;
    FairQueue<Job> _jobs;
    bool _posted = false;  // a runNext is on its way
    std::unordered_set<QString> _ranLong;  // owners whose last request ran past kBatchTime; the writer's own
};

}  // namespace tl::backend
