#pragma once
// The plain reads of rows (see BackendReader), a shared part of the service given out by owner.
// Its readers, read-only connections of their own, each run one read at a time on a thread of
// their own; the reads waiting for one are taken in turn by the reading time each owner has used
// recently (FairQueue), and an owner runs at most half of the readers at once, so that a reader
// is free for another owner however many budget-long reads one keeps sending; the last free
// reader is kept for an owner with no read running, so that a crowd of owners each running one
// leaves it to the next that has none. The server threads
// only hand reads over and take their answers back: a read run on the thread of the connection
// that read it held every other connection of that thread, other users' too, for up to its
// budget. A read is tried at once on the thread of the loop that read it, through that loop's own
// reader (`mayRunHere`), for at most kTriedHereFor: nearly every read is a look-up that ends well
// within it, and answered there it costs no hand-over to a reader and back, which under load took
// several times the look-up's own time. A read still running then stops and is queued as any
// other, to run again on a reader from its start; the time tried is charged to its owner as a
// reader's is. Such a read shows its owner's reads to be long: its next ones go straight to the
// readers, without holding a loop for a try again, until one of them ends on a reader within the
// try's time or the owner has none running there. An owner whose reads merely wait there behind
// another's (a short read that outlasted its try on a busy machine) has them tried again: held to
// the readers as long as it had any there, a user's eight connections of look-ups never came back
// to their loops.
//
// Each owner may have at most so many reads waiting (one for each of its connections), the callers
// without a token together and everyone too (LimitTable::kReadsWaiting); past its own cap a read
// is refused at once (429 with Retry-After), and at the limit of all the owner holding the most
// gives up its newest. A read whose client has gone is dropped before it runs.
//
// Thread-safe: any server thread submits; `done` is called on a reader's thread, or on the
// submitting one when the read is refused at once.
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "scheduler/fair_queue.h"
#include "scheduler/http_types.h"

namespace tl::backend {

class BackendReader;
class BackendService;

class ReadQueue {
public:
    struct Outcome {
        /// The answer; none when the request is not the readers' to answer after all (it goes to
        /// the service's thread).
        std::optional<HttpResponse> response;
        /// The request, given back.
        HttpRequest request;
    };
    using Done = std::function<void(Outcome)>;

    /// Opens `readers` (at least two) connections to the database; throws when one cannot be.
    ReadQueue(BackendService &service, int readers);
    /// Closes the queue (see close).
    ~ReadQueue();

    /// How long a read tried on the thread of its loop may run there before it is handed over.
    static constexpr std::chrono::milliseconds kTriedHereFor{2};

    /// Refuses every read from here on, drops the reads still waiting (their connections end with
    /// the server) and waits for the running ones, which end within their budget: once it returns,
    /// no answer of a read comes from the readers' threads any more.
    void close();

    /// How a read came to the readers.
    enum class Sent { Straight, PastItsTry };
    /// Queues `owner`'s read; `done` gets its answer, or the refusal when it has no place. A read
    /// sent `PastItsTry` was tried on its loop for kTriedHereFor and did not end there.
    void submit(const Owner &owner, HttpRequest request, Done done, Sent sent = Sent::Straight);
    /// Whether `owner`'s read may be tried at once on the asking thread: its owner's reads are not
    /// known to be long (see above).
    bool mayRunHere(const Owner &owner);
    /// How long a busy loop keeps the time of the reads it tried before charging it (Charges).
    static constexpr std::chrono::milliseconds kChargedWithin{1};
    /// The time of the reads one loop tried on its thread, answered or given up, charged to their
    /// owners together (`flush`): when the loop next waits for its sockets, before it queues a
    /// read (whose turn then counts them), and by the next read tried kChargedWithin after the
    /// first of them ended. Charged one by one, every read tried took the queue's lock, and the
    /// loops' look-ups waited on each other for it. Used by one thread.
    class Charges {
    public:
        explicit Charges(ReadQueue &queue) : _queue(queue) {}
        ~Charges() { flush(); }
        Charges(const Charges &) = delete;
        Charges &operator=(const Charges &) = delete;
        void add(const Owner &owner, std::chrono::nanoseconds used);
        void flush();

    private:
        ReadQueue &_queue;
        std::vector<std::pair<Owner, std::chrono::nanoseconds>> _due;
        std::chrono::steady_clock::time_point _firstEnded;
    };

private:
    struct Job {
        HttpRequest request;
        Done done;
    };
    /// Charges the time of reads tried on a loop to their owners.
    void ranHere(const std::vector<std::pair<Owner, std::chrono::nanoseconds>> &used);
    /// Starts what the free readers can take; under `_lock`.
    void startNextLocked();

    std::vector<std::unique_ptr<BackendReader>> _readers;
    /// How many reads one owner (or the callers without a token together) may run at once, and
    /// how many free readers are kept for an owner with none running.
    int _atOncePerOwner = 1;
    size_t _keptForNone = 1;
    QThreadPool _pool;
    std::mutex _lock;  // of everything below
    FairQueue<Job> _queue;
    std::vector<BackendReader *> _free;
    /// Reads running, by owner's group (each user its own; every caller without a token one).
    std::unordered_map<QString, int> _running;
    /// The groups whose reads are known to be long, sent straight here (see above), and how
    /// many, read without the lock: nearly always none, and then no loop's try waits for it.
    std::unordered_set<QString> _long;
    std::atomic<size_t> _longGroups{0};
    std::atomic<bool> _closed{false};
};

}  // namespace tl::backend
