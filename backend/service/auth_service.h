#pragma once
// Sign-up, password and refresh-token grants, the PKCE code grant, one-time (magic-link)
// tokens verified by their hash, the current user and sign-out. Access tokens are HS256
// tokens carrying `sub`, `role`, `exp` and the session id; refresh tokens are opaque,
// stored only as hashes, and rotate on every use. A used token presented again ends its
// session, unless it comes once, soon after its rotation and before its successor was used:
// then the answer to the first use was lost, and the client is only trying again.
#include <QFuture>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include <qcoro/qcorotask.h>

#include "scheduler/attempt_limiter.h"
#include "scheduler/backend_options.h"
#include "scheduler/http_types.h"
#include "scheduler/limits.h"
#include "service/password_checks.h"
#include "store/backend_database.h"
#include "store/backend_keys.h"
#include "store/table_registry.h"
#include "store/write_transaction.h"
#include "tables/schema.h"

namespace SQLite {
class Database;
class Statement;
}

namespace tl::backend {

/// What a verified access token says.
struct TokenClaims {
    QString role;
    QString userId;
    QString sessionId;
    std::optional<double> expiresAt;
};

/// Whether sessions are live, asked through one connection to the database. Each thread that
/// checks tokens keeps its own (a connection and its statements serve one thread at a time).
/// Given the service's count of session changes (AuthService::sessionChanges), it remembers the
/// sessions it found live for as long as that count stays where it was before it asked.
///
/// It also keeps the claims of the access tokens this thread has verified, by the token's exact
/// text, until they expire: checking the signature again on every request costs more than most
/// requests, and a cache of the thread's own needs no lock that the other threads wait on.
class SessionCheck {
public:
    explicit SessionCheck(SQLite::Database &db, const std::atomic<quint64> *changes = nullptr);
    ~SessionCheck();
    /// Whether the session is live; `userSince`, when given, is set to when its user signed up
    /// (seconds since the epoch), remembered with it.
    bool live(const QString &sessionId, qint64 *userSince = nullptr);
    /// Drops its prepared statement (its connection is about to close).
    void forgetStatement() { _query.reset(); }
    /// Called before each time it reads the database: the connection's owner ends a transaction
    /// it keeps open, so that the sessions are read as they are now.
    void beforeReading(std::function<void()> hook) { _beforeReading = std::move(hook); }

    /// The kept claims of `token`, unless they have expired by `now` (then they are dropped).
    const TokenClaims *keptClaims(const QString &token, qint64 now);
    void keepClaims(const QString &token, const TokenClaims &claims);

private:
    SQLite::Database &_db;
    const std::atomic<quint64> *_changes;
    std::unique_ptr<SQLite::Statement> _query;
    std::function<void()> _beforeReading;
    struct Live {
        quint64 changes = 0;  // the count when it was found live
        qint64 userSince = 0;
    };
    std::unordered_map<QString, Live> _liveAt;
    std::unordered_map<QString, TokenClaims> _tokens;
};

class AuthDatabase;

/// The connection one thread writes the sessions' file through (AuthDatabase::openWriter), with
/// that thread's session check. Its transactions also read the tables' file (the users), and mark
/// that read where the tables' log looks for the service's reads.
struct SessionRows {
    SessionRows(const AuthDatabase &file, OpenReads &reads);
    ~SessionRows();
    /// Closes the connection and opens it again (nothing else may hold a statement of it).
    void reopen();
    const AuthDatabase &file;
    std::unique_ptr<SQLite::Database> db;
    TransactionStatements transactions;
    SessionCheck sessions;
    OpenReads::Slot reads;
};

class AuthService {
public:
    /// How long after a refresh token's first use it may be presented once more, as a retry. The
    /// application gives up on a refresh answer after 5 s and asks again 10 s later: a little more
    /// than that covers its retry, and leaves a stolen token little time.
    static constexpr qint64 kRefreshRetryWindowSecs = 20;
    /// Spent refresh tokens each session keeps beside its live one.
    static constexpr int kSpentRefreshTokensKept = 4;

    /// `tables` writes the tables' file on the service's thread; `sessionsFile` holds the sessions,
    /// each thread that writes it with a connection of its own.
    AuthService(TransactionStatements &tables, const AuthDatabase &sessionsFile, OpenReads &reads, const BackendKeys &keys,
                const BackendOptions &options);
    ~AuthService();

    /// Answers a request under "/auth/v1" (`subPath` is the rest, such as "/token") on the
    /// service's thread.
    QCoro::Task<HttpResponse> handle(const HttpRequest &request, QString subPath);

    /// Whether a request writes no row but the sessions' (a refresh, a sign-out) or reads only
    /// (the current user): the sessions' writer answers it, never waiting for a write to the tables.
    static bool isSessionsOnly(const HttpRequest &request);
    /// Answers such a request; on the sessions' writer thread.
    HttpResponse handleOnSessionsWriter(const HttpRequest &request);

    /// Whether a request signs in with a password. A server thread with a reader of its own takes
    /// it in two steps (checkSignIn there, then finishSignIn on the sessions' writer), so that it
    /// needs a writer once, for its session's rows, and never the tables'; `handle` takes both.
    static bool isPasswordSignIn(const HttpRequest &request);
    /// An account whose password was right, and whose turn its session's rows take.
    struct SignedIn {
        QString userId;
        Owner owner;
        QString at;  // when it signed in: the user's last sign-in, as its answer tells
    };
    /// Reads the account a sign-in names through `db` (a connection of the calling thread's own)
    /// and checks its password in the account's turn. The answer refusing it, or the account
    /// signed in. Any thread; the check resumes on the calling thread.
    QCoro::Task<std::variant<HttpResponse, SignedIn>> checkSignIn(const HttpRequest &request, SQLite::Database &db);
    /// Opens the session of an account signed in: its rows in one transaction. On the sessions'
    /// writer thread; the user's last sign-in is then stamped on the tables' (`stampSignIn`).
    HttpResponse finishSignIn(const SignedIn &signedIn);
    /// Stamps the user's last sign-in; on the service's thread.
    void stampSignIn(const SignedIn &signedIn);
    /// A connection of the service's thread that sees the users and their sessions both.
    SQLite::Database &sessionsAndUsers() { return *_here.db; }
    /// The service thread's connection to the sessions' file, and the sessions' writer's.
    SessionRows &sessionsHere() { return _here; }
    SessionRows &sessionsWriter() { return _writer; }

    /// The caller of a request: the publishable or service key must come in "apikey" (header
    /// or query), and a bearer token, when present, must be a live access token. Safe on any
    /// thread given that thread's own `sessions`; without, only on the service's thread.
    /// `expiresAt`, when given, is set to when the caller's token expires (none: it does not).
    std::variant<Caller, AuthFailure> callerFor(const HttpRequest &request, SessionCheck *sessions = nullptr,
                                                std::optional<double> *expiresAt = nullptr) const;
    /// The caller of a bare access token (or key), as realtime joins present them.
    std::variant<Caller, AuthFailure> callerForToken(const QString &token, SessionCheck *sessions = nullptr,
                                                     std::optional<double> *expiresAt = nullptr) const;
    bool isKnownApiKey(const QString &key) const;
    /// The wall clock, in seconds since the epoch, that tokens and login challenges are issued
    /// and checked by: the options' clock when set, else the system's.
    qint64 nowSecs() const;
    /// Counts the moments after which a session may have ended: it moves at a sign-out or a
    /// deleted user, and again when the request that made the change ends, once it has committed.
    const std::atomic<quint64> &sessionChanges() const { return _sessionChanges; }
    void sessionsMayHaveChanged() { ++_sessionChanges; }
    /// While one lives, a session ended meanwhile moves the count again when it goes (the request
    /// that ended it has committed by then): readers on other threads ask again whether their
    /// sessions are live. A request that ended none leaves what they remember alone.
    struct SessionsSettle {
        AuthService &auth;
        const quint64 before = auth.sessionChanges().load();
        ~SessionsSettle() {
            if (auth.sessionChanges().load() != before) auth.sessionsMayHaveChanged();
        }
    };

    void onUserCreated(UserCreated callback);
    void onSignUpCheck(SignUpCheck check);

    /// A one-time magic-link token for the user; returns the token hash that verification
    /// takes. For the functions that hand out sign-in links.
    /// `lifetimeSecs` <= 0 takes the service's one-time token lifetime.
    QString issueMagicLinkTokenHash(const QString &userId, qint64 lifetimeSecs = 0);
    /// A PKCE authorisation code bound to the challenge ("S256" or "plain").
    QString issueAuthCode(const QString &userId, const QString &codeChallenge, const QString &method);

    /// The user's public JSON form, or null when there is no such user.
    Json userJson(const QString &userId) const;
    std::optional<QString> userIdByEmail(const QString &email) const;
    /// Deletes the user with every session, refresh token, one-time token and code of theirs:
    /// the sessions first, in a transaction of the sessions' file held until `commit` (or undone
    /// when it goes first), and the rest within the tables' transaction that the caller has open
    /// and commits before it. A sign-in then either opened its session before, which goes with the
    /// others, or waits and finds no user.
    class UserDeletion {
    public:
        UserDeletion(AuthService &auth, const QString &userId);
        ~UserDeletion();
        void commit();

    private:
        AuthService &_auth;
        const OpenReads::Slot::Read _reading;
        WriteTransaction _sessions;
    };
    /// How many password hashes sign-ins and sign-ups have run: a sign-in's one whether or not
    /// the e-mail belongs to a user, so that the answer's time does not tell which; none for a
    /// check dropped because its client had gone.
    qint64 passwordChecks() const { return _checks.ran(); }
    /// The most password hashes that ran at the same moment.
    int peakPasswordHashes() const { return _checks.peak(); }

private:
    /// What the hash of a sign-up or sign-in found, written on a hashing thread.
    struct Hashed {
        QString newHash;  // a sign-up's; empty when hashing failed
        bool matches = false;  // a sign-in's
    };
    struct PendingAuth {
        std::optional<HttpResponse> response;  // answered without waiting
        Json body;
        QString userId;
        Owner owner;  // whose turn the hash takes
        std::optional<AttemptDelay::Booking> guess;  // a sign-in's, counted as wrong until it proves right
        std::function<void()> hash;  // run on a hashing thread in the owner's turn
        std::shared_ptr<Hashed> hashed = std::make_shared<Hashed>();
    };
    PendingAuth prepare(const HttpRequest &request, const QString &subPath);
    /// A request's JSON object body once its key is known, or the answer refusing it.
    std::variant<Json, HttpResponse> keyedBody(const HttpRequest &request) const;
    /// A password sign-in's check, its account read through `db`.
    PendingAuth prepareSignIn(const HttpRequest &request, const Json &body, SQLite::Database &db);
    /// Runs a sign-in's or sign-up's hash in its owner's turn: the answer refusing it, or none
    /// when it ran.
    QCoro::Task<std::optional<HttpResponse>> checkPassword(const HttpRequest &request, PendingAuth &pending);
    /// A request that `isSessionsOnly`, answered through `rows`; none: not one of those.
    std::optional<HttpResponse> sessionsOnly(const HttpRequest &request, const QString &subPath, SessionRows &rows);
    HttpResponse signUp(Json body, const QString &passwordHash);
    /// A new session of a user who has just signed in, or none when the user is gone: its rows in
    /// one transaction of `rows`, whose answer names `at` as the user's last sign-in.
    std::optional<Json> openSession(SessionRows &rows, const QString &userId, const QString &at);
    /// A new access and refresh token for the session; `parentHash` is the hash of the refresh
    /// token this one succeeds (none for a new session).
    Json issueSession(SessionRows &rows, const QString &userId, const QString &sessionId, const std::string &parentHash = {});
    HttpResponse refreshGrant(SessionRows &rows, const Json &body);
    HttpResponse pkceGrant(const Json &body);
    HttpResponse verify(const Json &body);
    /// The answer to a grant that signs a user in on the service's thread.
    HttpResponse signedInHere(const QString &userId);
    HttpResponse currentUser(SessionRows &rows, const HttpRequest &request);
    HttpResponse logout(SessionRows &rows, const HttpRequest &request);
    void revokeSession(SessionRows &rows, const QString &sessionId);

    /// What a verified access token says, kept by the thread's `sessions` (the service thread's
    /// own without). Its session is still looked up on every use, so that a signed-out token
    /// stops at once.
    std::optional<TokenClaims> verified(const QString &token, bool *expired, SessionCheck &sessions) const;

    SQLite::Database &_db;
    TransactionStatements &_tables;
    const BackendKeys &_keys;
    const BackendOptions &_options;
    std::vector<UserCreated> _userCreated;
    std::vector<SignUpCheck> _signUpChecks;
    const LimitTable _limits;
    AttemptDelay _guesses;  // by account and caller
    AttemptLimiter _addressSignUps;
    AttemptLimiter _allSignUps;
    PasswordChecks _checks;
    /// A hash of a random password, checked in place of a stored one for an unknown e-mail.
    /// Read by every server thread (a finished future's result is safe to share).
    QFuture<QString> _dummyHash;
    std::atomic<quint64> _sessionChanges{0};
    mutable SessionRows _here;  // the service thread's; its session check is asked on every request
    SessionRows _writer;  // the sessions' writer thread's
};

/// The error body of the authentication routes.
HttpResponse authError(int status, const QString &code, const QString &message);

}  // namespace tl::backend
