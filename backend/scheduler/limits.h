#pragma once
// Every bound on the service's shared parts, in one table: for each part what one owner may hold,
// the callers without a token together, the accounts in their first hour together, everyone, the
// room kept for owners holding none of it, and what a request past a bound is answered.
// docs/backend.md shows the same table ("Limits, per owner and in all"), and a test keeps the
// two alike.
//
// The parts whose bounds are options (tests and the command line set them) are read from the
// options when the table is made (the sign-ups' and the guesses' rows are the options' own
// records, which their limiters take as they are); the others are fixed here. Each part's user reads its row and
// nothing else: a share of a part (a quarter of the hashes for sign-ups, half of the readers for
// one owner) is worked out here, once. Bounds that are not about sharing (a frame's size, a
// filter's depth, a line's length) stay beside the code that parses what they bound.
#include <QtGlobal>

#include <cstddef>

#include "scheduler/backend_options.h"
#include "scheduler/fair_queue.h"
#include "scheduler/owner_shares.h"

namespace tl::backend {

/// What a request past a bound is answered: its status (0: it is not refused, see the part), and
/// the seconds its Retry-After says (0: none; kUntilEarned: until its owner has room again).
struct PastBound {
    static constexpr int kUntilEarned = -1;
    int status = 0;
    int retryAfterSecs = 0;

    /// The seconds of its Retry-After, for an owner that has room again in `untilEarnedSecs`.
    qint64 retryAfter(qint64 untilEarnedSecs) const { return retryAfterSecs == kUntilEarned ? untilEarnedSecs : retryAfterSecs; }
};

/// The bounds of one shared part; 0 in a column: no bound of that kind. The young accounts hold a
/// part as one owner (Owner::holder); 0 there: each holds it as an owner of its own, in turns
/// taken as one group.
struct PartLimit {
    qint64 perOwner = 0;
    qint64 tokenless = 0;
    qint64 young = 0;
    qint64 inAll = 0;
    /// Room of `inAll` that only an owner holding none of the part may take.
    qint64 keptForNone = 0;
    /// How far an owner below its share may pass a full `inAll` (for room that cannot be given
    /// back at once).
    qint64 pastInAll = 0;
    PastBound pastOwn{};  // past `perOwner`, `tokenless` or `young`
    PastBound pastAll{};  // past `inAll`

    /// The part as a queue of waiting work.
    template <class T>
    typename FairQueue<T>::Limits queue() const {
        return {size_t(perOwner), size_t(tokenless), size_t(inAll)};
    }
    /// The part as room held by owners.
    OwnerShares::Limits shares() const {
        return {.total = inAll, .perOwner = perOwner, .tokenless = tokenless, .young = young, .pastTotal = pastInAll};
    }
};

struct LimitTable {
    /// The requests waiting for a writer (the tables' and the sessions', each a queue of its own):
    /// one on each of the connections a user may hold (a connection's next request waits on it for
    /// the answer before), so that a client sending many writes at once on connections of their
    /// own is never refused for them. At the limit of all, the owner holding the most gives up its
    /// newest.
    static constexpr PartLimit kWriterQueue{.perOwner = 256, .tokenless = 256, .inAll = 4096, .pastOwn = {429, 1}, .pastAll = {503, 1}};
    /// The plain reads waiting for a reader, as the writer's.
    static constexpr PartLimit kReadsWaiting = kWriterQueue;
    /// The readers running at once: an owner (or the callers without a token together) at most
    /// half of them, so that one is free for another owner however many budget-long reads one
    /// keeps sending; the last free one kept for an owner with no read running. More wait.
    static PartLimit readersRunning(int readers);
    /// The bytes of one broadcast's payload, its JSON text or its bytes (an error reply, and it
    /// goes to nobody).
    static constexpr PartLimit kBroadcastPayload{.inAll = 256 * 1024};
    /// Deliveries (one message to one socket) of broadcasts and presence one owner may make a
    /// second; a fan-out to more goes while the owner has some left and takes the rest from the
    /// next seconds.
    static constexpr PartLimit kBroadcastDeliveries{.perOwner = 1000};
    /// The bytes of broadcasts waiting to go out to sockets, slow ones included; an owner below its
    /// share at the full figure passes it by at most its own bound.
    static constexpr PartLimit kBroadcastBytesWaiting{.perOwner = 8 * 1024 * 1024,
                                                      .tokenless = 8 * 1024 * 1024,
                                                      .young = 8 * 1024 * 1024,
                                                      .inAll = 64 * 1024 * 1024,
                                                      .pastInAll = 8 * 1024 * 1024};
    /// The connections one network manager opens to one host: no owner runs more calls to one
    /// provider at once, so that none of them waits inside its manager.
    static constexpr int kProviderConnectionsPerOwner = 6;

    explicit LimitTable(const BackendOptions &options);

    /// Password checks queued or hashing (per owner) and queued in all.
    PartLimit passwordChecks;
    /// Hashes computed at once (each takes the hash's memory cost), and of them the sign-ups'.
    PartLimit passwordHashes;
    PartLimit signUpHashes;
    /// Sign-ups per address and of every address together; wrong guesses of one caller at one
    /// account (a caller that must wait is answered at once, holding no place).
    AttemptLimit signUpsPerAddress;
    AttemptLimit signUpsInAll;
    GuessDelay guesses;
    /// What a sign-up past either bound, and a sign-in its caller must wait for, are answered.
    static constexpr PastBound kPastSignUps{429, PastBound::kUntilEarned};
    static constexpr PastBound kPastGuesses{429, PastBound::kUntilEarned};
    /// Calls running to one model provider (no owner more than one network manager's
    /// connections to a host), and waiting for a place (as many as run, in all).
    PartLimit providerCalls;
    PartLimit providerCallsWaiting;
    /// Login challenges waiting for their confirmation, of one caller and of every device.
    PartLimit loginChallenges;
    /// Bytes of answers held in memory until their clients take them; past a bound an answer waits
    /// in a file (never refused). The callers without a token hold together what one owner may.
    PartLimit heldAnswers;

    /// The connection table, HTTP and realtime together, below the process's `openFiles`
    /// descriptors (room is left for the database, stored objects, bodies being received and the
    /// readers' threads) and at most 8,192 unless the options say more; each bound within it. At a
    /// full table the owner holding the most gives up its oldest idle connection.
    static PartLimit connections(const BackendOptions &options, qint64 openFiles);
    /// The rooms beside the callers without a token, within the table: callers signing in, and
    /// realtime sockets until they join a channel with a user's token.
    static qint64 signInRoom(const BackendOptions &options, qint64 openFiles);
    static qint64 joiningRoom(const BackendOptions &options, qint64 openFiles);
    /// Bytes of request bodies held in memory: each owner half (at least one largest body), the
    /// callers without a token a quarter together, and an owner below its share one largest body
    /// past the figure in all (a body being received cannot give its bytes back).
    PartLimit bodies;
    /// Room past the bodies' figure in all kept for small bodies (a sign-in's, a one-row write's),
    /// which a crowd of large ones would otherwise leave none; bodies of at most kSmallBodyBytes
    /// are small.
    qint64 keptForSmallBodies = 0;
    static constexpr qint64 kSmallBodyBytes = 64 * 1024;
    /// The bodies as room held by owners, the room kept for small ones included.
    OwnerShares::Limits bodyShares() const;
    /// The bodies the sign-in room's connections may hold together: two small ones each.
    qint64 signInRoomBodies(const BackendOptions &options, qint64 openFiles) const;
};

}  // namespace tl::backend
