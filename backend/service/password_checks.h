#pragma once
// The password hashes of sign-ins and sign-ups: a shared part of the service, given out by
// owner (the account a sign-in names with its caller, in the account's group; a sign-up's
// address, in the one group of every sign-up). Each hash takes its memory cost, so only `atOnce`
// run at the same moment; one group runs at most half of them, the sign-ups `signUpsAtOnce`
// (accounts cost nothing to make: a crowd of sign-ups keeps the other threads free for those
// signing in), and the last free thread is kept for a group with no hash running. The rest wait
// in a FairQueue, served in turn by the hashing time each group and owner has used recently, so
// an account signing in once goes next however many checks another account (or a crowd of
// unknown e-mails) keeps sending, on a thread of its own. An owner holds at most `perOwner` checks (queued or
// hashing); past it a check is refused at once. A check whose client has gone is dropped before
// it runs.
//
// Thread-safe: each server thread checks the sign-ins it reads (a check waits on the thread
// that asked for it); only the hashes run on threads of their own.
#include <QThreadPool>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <qcoro/qcorotask.h>

#include "scheduler/fair_queue.h"
#include "service/client_presence.h"

namespace tl::backend {

class PasswordChecks {
public:
    /// Its user's (LimitTable's).
    struct Limits {
        int atOnce = 0;
        int atOncePerGroup = 0;
        int perOwner = 0;
        /// Every owner's queued checks together.
        size_t queued = 0;
        int signUpsAtOnce = 0;
    };
    enum class Outcome {
        Ran,
        Refused,  // the owner held its cap, or gave this check up for another owner's room
        Gone,     // its client went before it ran
        Ended,    // the service has gone: nothing of it may be touched
    };

    explicit PasswordChecks(Limits limits);
    ~PasswordChecks();

    /// Runs `hash` on the hashing threads as one of `owner`'s checks. `client` null: a caller
    /// that stays.
    QCoro::Task<Outcome> run(Owner owner, std::shared_ptr<ClientPresence> client, std::function<void()> hash);

    /// Work that hashes outside the turns (once, at start), on the same threads.
    QThreadPool &pool() { return _pool; }
    /// How many hashes ran, and the most that ran at the same moment.
    qint64 ran() const { return _ran; }
    int peak() const { return _peak; }

private:
    struct Check;
    /// Starts what the free hashing threads can take; under `_lock`.
    void startNextLocked();

    Limits _limits;
    QThreadPool _pool;
    std::mutex _lock;  // of the queue, the counts held and hashing
    FairQueue<std::shared_ptr<Check>> _queue;
    std::unordered_map<QString, int> _held;  // by owner id: checks waiting, queued or hashing
    int _hashing = 0;
    std::unordered_map<QString, int> _hashingByGroup;
    std::atomic<qint64> _ran{0};
    std::atomic<int> _running{0};
    std::atomic<int> _peak{0};
    /// Gone with the service: a check that resumes after it touches nothing of it.
    std::shared_ptr<int> _life = std::make_shared<int>(0);
};

}  // namespace tl::backend
