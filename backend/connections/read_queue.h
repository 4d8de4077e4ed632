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
// budget.
//
// Each owner may have at most ServiceQueue::kMaxQueuedPerOwner reads waiting (one for each of
// its connections), the callers without a token together kMaxQueuedTokenless, and everyone
// kMaxQueued; past its own cap a read is refused at once (429 with Retry-After), and at the
// limit of all the owner holding the most gives up its newest. A read whose client has gone is
// dropped before it runs.
//
// Thread-safe: any server thread submits; `done` is called on a reader's thread, or on the
// submitting one when the read is refused at once.
#include <QThreadPool>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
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

    /// Refuses every read from here on, drops the reads still waiting (their connections end with
    /// the server) and waits for the running ones, which end within their budget: once it returns,
    /// no answer of a read comes from the readers' threads any more.
    void close();

    /// Queues `owner`'s read; `done` gets its answer, or the refusal when it has no place.
    void submit(const Owner &owner, HttpRequest request, Done done);

private:
    struct Job {
        HttpRequest request;
        Done done;
    };
    /// Starts what the free readers can take; under `_lock`.
    void startNextLocked();

    std::vector<std::unique_ptr<BackendReader>> _readers;
    /// How many reads one owner (or the callers without a token together) may run at once.
    int _atOncePerOwner = 1;
    QThreadPool _pool;
    std::mutex _lock;  // of everything below
    FairQueue<Job> _queue;
    std::vector<BackendReader *> _free;
    /// Reads running, by owner's group (each user its own; every caller without a token one).
    std::unordered_map<QString, int> _running;
    bool _closed = false;
};

}  // namespace tl::backend
