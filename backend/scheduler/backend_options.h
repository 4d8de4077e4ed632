#pragma once
#include <QString>
#include <QThread>

#include <algorithm>
#include <cstddef>
#include <functional>

namespace tl::backend {

/// How many attempts one caller may make at once, and in how many milliseconds it earns one
/// back. A burst of 0 sets no limit.
struct AttemptLimit {
    int burst = 0;
    qint64 refillMs = 0;
};

/// Wrong password guesses of one caller at one account: how many go unslowed, the delay after the
/// first one beyond them (doubling with each further one, up to the ceiling), and how long after
/// the last guess they are forgotten.
struct GuessDelay {
    int freeGuesses = 5;
    qint64 firstDelayMs = 1000;
    qint64 maxDelayMs = 30 * 1000;
    qint64 forgetMs = 15 * 60 * 1000;
};

struct BackendOptions {
    QString dataDir;
    quint16 port = 0;                       // 0: any free port
    /// The event loops that take the HTTP connections, each on a thread of its own, answering
    /// plain reads of rows themselves and handing everything else to the service's thread. 0:
    /// the service's thread takes every connection itself. By default one for each processor the
    /// process may run on (not each of the machine's: pinned to four of fifteen, eight loops and
    /// the writer waited for each other's turns, and a request waited the milliseconds of another
    /// thread's turn).
    int serverThreads = std::clamp(QThread::idealThreadCount(), 1, 8);
    /// How long a request's head may take to arrive once it has begun; a connection that is
    /// slower is answered 408 and closed.
    int headTimeoutMs = 5000;
    /// How long a kept-alive connection may wait for its next request, or a body for its next bytes.
    int idleTimeoutMs = 30000;
    /// A request's body must keep coming at the pace of a slow link: from its head (or from the
    /// "100 Continue" its client waited for) it may take the grace and as long again as its bytes
    /// so far take at `minBodyBytesPerSec`. The time grows with what has come, so the largest
    /// upload on a link of that pace is never cut, however large (50 MiB at 4 KiB/s, a slower
    /// link than any mobile one still in use, takes three and a half hours, and has them); a body
    /// trickled a byte at a time, which the silence between bytes above never ends, is answered
    /// 408 once the grace has passed, and its connection closed. 0 bytes a second: no bound.
    int bodyGraceMs = 30000;
    qint64 minBodyBytesPerSec = 4 * 1024;
    /// The most connections at once, HTTP and realtime together (0: below the process's file
    /// descriptor limit), of one signed-in user, and of callers without a user's token together
    /// (every connection until a head shows whose it is). Locally every client has the same
    /// address, so an address is no limit. At a limit, the longest idle connection of that kind
    /// on that loop makes room (in all, also a realtime socket that joined nothing with a user's
    /// token); with none, the request that would pass it is answered 503 and its connection
    /// closed. A connection that holds a request or owes an answer is never closed to make room.
    int maxConnections = 0;
    int maxConnectionsPerUser = 256;
    /// Shared by every caller without a token, so tighter than one user's own.
    int maxAnonymousConnections = 256;
    /// Realtime sockets until they join a channel with a user's token (a client sends its token
    /// with the join, after its socket is open) have room of their own beside the other callers
    /// without a token: a crowd of those must not keep a signed-in device from hearing its changes.
    /// At its limit, the oldest socket that has joined nothing makes room; many devices opening
    /// theirs at once must fit.
    int maxJoiningRealtimeConnections = 256;
    /// Callers without a token whose request goes to authentication (sign-up, sign-in, a
    /// token's refresh, a new device's login challenge) have room of their own beside the others
    /// without a token: a crowd of those (bodies trickled a byte at a time, never idle) must not
    /// keep a user from signing in.
    /// At its limit, an idle one makes room, or one whose request's body (a few hundred bytes, sent
    /// at once by any client) has not come whole within `stalledSignInMs` of its head.
    int maxSignInConnections = 256;
    int stalledSignInMs = 2000;
    /// How long a realtime socket may stay open without having joined a channel with a user's
    /// token; heartbeats alone do not keep it.
    int realtimeJoinTimeoutMs = 10000;
    /// The most bytes of request bodies held in memory across all connections (stored objects
    /// go to files and do not count); a body that would pass it is answered 503.
    qint64 maxHeldBodyBytes = 256LL * 1024 * 1024;
    /// The most bytes of answers held in memory across all connections while their clients have
    /// not yet taken them, and of one owner's answers (a user, the service role, or callers
    /// without a token together); past either, an answer waits for its client in a file of the
    /// data folder.
    qint64 maxHeldAnswerBytes = 32LL * 1024 * 1024;
    qint64 maxHeldAnswerBytesPerOwner = 8LL * 1024 * 1024;
    /// The most rows one read of a table answers, and the most bytes their values may take (the
    /// first row comes however large): a read of more gets its first rows, with a Content-Range
    /// saying which, and asks again after them for the rest. 0: no limit.
    int maxRowsPerAnswer = 1000;
    qint64 maxAnswerBytes = 8LL * 1024 * 1024;
    qint64 accessTokenLifetimeSecs = 3600;
    qint64 oneTimeTokenLifetimeSecs = 3600;
    qint64 maxJsonBodyBytes = 8 * 1024 * 1024;
    qint64 maxObjectBytes = 50 * 1024 * 1024;
    /// The longest the statements of one REST request may run (0: no limit): a filter or a
    /// write that would take longer is stopped (a write is undone whole) and answered with an
    /// error, so no request holds a thread or the other users' writes.
    qint64 readBudgetMs = 5000;
    /// The same for a write to the tables: every write runs on the one thread that writes, so it
    /// gets a fraction of a read's time. A write is stopped between rows and undone by itself.
    qint64 writeBudgetMs = 1000;
    /// The most rows one write may send (an insert's array); the app sends one row at a time and
    /// pulls pages of 500. More are refused before the write is queued.
    int maxWriteRows = 1000;
    /// The most bytes of the database's write-ahead log. From half of it the log must start
    /// again: the service's reads that keep it are ended (answered 503, code 57014); a write is
    /// stopped once it has spilled a quarter of it into the log. A read of a connection
    /// outside the service can still hold the log longer: it grows until that read ends.
    qint64 maxLogBytes = 64LL * 1024 * 1024;
    /// Per user, in each table that keeps a quota (the file tables): rows, and bytes of their
    /// text. A write past either is refused; the hosted schema holds the same limits.
    qint64 maxQuotaRowsPerUser = 10000;
    qint64 maxQuotaBytesPerUser = 100 * 1024 * 1024;
    /// The longest a signed storage link lives; the app asks for two weeks and signs a link
    /// again once its time is up, which it reads from the link. Tests shorten it.
    qint64 maxSignedLinkSecs = 7 * 24 * 3600;
    /// Calls to one model provider running at once: of one user (at most 6, the connections one
    /// network manager opens to a host; each user's calls have connections of their own), and of
    /// everyone. A user's calls past its own wait for one of them to end, a few at most (more are
    /// answered 429 with Retry-After); at the total, a freed place goes first to a user below its
    /// share.
    int maxProviderCallsPerUser = 6;
    int maxProviderCalls = 64;
    /// Cost of the password hash (libsodium's interactive limits unless lowered for tests).
    unsigned long long passwordOpsLimit = 2;
    std::size_t passwordMemLimit = 64 * 1024 * 1024;
    /// Password hashes computed or checked at once (each takes `passwordMemLimit`); more wait.
    int passwordHashesAtOnce = 4;
    /// Password checks one owner (the account a sign-in names with its caller, every unknown
    /// e-mail being one account; a sign-up's address) may have queued and hashing; past it a check
    /// is answered 429 at once. A quarter of the hashes at once (at least one) may be sign-ups'.
    int passwordChecksPerOwner = 8;
    /// Wrong password guesses of one caller (its address: the requests carry nothing else that
    /// tells callers apart) at one account make that caller wait before it tries the account
    /// again: until then its sign-ins there are answered 429 with Retry-After, holding no place.
    /// Another caller's sign-in at the account is never kept waiting by them.
    GuessDelay signInGuessesPerCaller;
    /// Sign-ups per address, and of every address together (addresses are free locally), before
    /// the service answers 429 until an attempt is earned back.
    AttemptLimit signUpsPerAddress{30, 2 * 1000};
    AttemptLimit signUpsInAll{60, 1000};
    /// How long after its sign-up an account counts as new: accounts are free to make, so the new
    /// ones are one group, held together to what one owner may have of each part (see Owner). 0:
    /// no account counts as new.
    qint64 youngAccountSecs = 3600;
    /// Login challenges waiting for their confirmation at once, of every device together and of
    /// one caller (its address).
    int maxPendingLoginChallenges = 1024;
    int maxPendingLoginChallengesPerCaller = 8;
    /// The clock of those limits in milliseconds (a steady clock when unset).
    std::function<qint64()> clockMs;
    /// The wall clock in seconds since the epoch that access tokens, one-time tokens and signed
    /// links are issued and checked by (the system clock when unset).
    std::function<qint64()> clockSecs;
};

}  // namespace tl::backend
