/*
 * Signs users up and in, works out who is behind a request, and rotates or ends sessions. A
 * password request goes through `handle`: `prepare` or `checkSignIn` validates it and builds a
 * hash job, `checkPassword` waits for that job, and only then, on a new writer turn, are rows
 * written. Accounts, one-time tokens and auth codes go through the tables' connection `_db`;
 * sessions and refresh tokens go through a `SessionRows`, of which there are two, `_here` and
 * `_writer`, each with its own connection and session cache. The two files commit apart, so a
 * session counts only while its user's row exists too. Ending a session must be followed by
 * `sessionsMayHaveChanged()`, or a remembered answer could outlive it.
 */
#include "service/auth_service.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QtConcurrent>

#include <qcoro/qcorofuture.h>
#include <sodium.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "scheduler/limits.h"
#include "scheduler/request_owner.h"
#include "scheduler/writer_turn.h"
#include "store/auth_database.h"
#include "store/backend_database.h"
#include "store/write_transaction.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tl::backend {
namespace {

/// The most bytes of a user's metadata (its JSON text). Every access token carries it, and a
/// request's head holds at most 64 KB: an account with more would be made, then have each of its
/// requests refused for the size of its token.
constexpr size_t kMaxUserMetadataBytes = 16 * 1024;

// The scheme is matched without regard to case and its 7 characters, space included, are cut off:
// "Bearer abc" gives "abc". A header of another scheme, or one with nothing after the scheme,
// gives an empty string, which callers take as no token at all.
QString bearerToken(const HttpRequest &request) {
    const QByteArray auth = request.header("authorization");
    if (auth.size() > 7 && auth.left(7).compare("bearer ", Qt::CaseInsensitive) == 0)
        return QString::fromLatin1(auth.mid(7).trimmed());
    return {};
}

/// The password checks' limits, as the table gives them.
PasswordChecks::Limits checksOf(const LimitTable &limits) {
    return {.atOnce = int(limits.passwordHashes.inAll),
            .atOncePerGroup = int(limits.passwordHashes.perOwner),
            .perOwner = int(limits.passwordChecks.perOwner),
            .queued = size_t(limits.passwordChecks.inAll),
            .signUpsAtOnce = int(limits.signUpHashes.inAll)};
}

/// A libsodium password hash of `password` at the given cost; empty when hashing failed.
QString hashPassword(const QByteArray &password, unsigned long long ops, std::size_t mem) {
    // The result is a zero-terminated text that carries its own salt and cost settings, so a later
    // check needs only this string and the password, and still works for old hashes when the
    // configured cost changes. Hashing fails mainly when the memory for `mem` cannot be had.
    char hashed[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hashed, password.constData(), password.size(), ops, mem) != 0) return QString();
    return QString::fromLatin1(hashed);
}

/// The hosted service's words for a refused burst, which the application turns into its own;
/// `waitMs`: until the caller may try again.
HttpResponse tooManyAttempts(const PastBound &past, qint64 waitMs) {
    // Rounded up to whole seconds, and never below one, so that a client that waits as told does
    // not come back too early: 1500 ms gives 2, 1 ms gives 1, and 0 (a full queue, with no known
    // wait) gives 1 as well.
    const qint64 secs = past.retryAfter(std::max<qint64>(1, (waitMs + 999) / 1000));
    HttpResponse r = authError(past.status, QStringLiteral("over_request_rate_limit"),
                               QStringLiteral("For security purposes, you can only request this after %1 seconds.").arg(secs));
    r.setHeader("Retry-After", QByteArray::number(secs));
    return r;
}

/// A client value of the wrong JSON kind answers its request alone.
HttpResponse wrongKind(const Json::exception &e) {
    return authError(400, QStringLiteral("validation_failed"), QStringLiteral("A value of the request has the wrong JSON type: ") +
                                                                   QString::fromUtf8(e.what()));
}

// An unknown e-mail, a wrong password and an account deleted during the check share this one
// answer, so that it does not tell which of them it was.
HttpResponse invalidCredentials() {
    return authError(400, QStringLiteral("invalid_credentials"), QStringLiteral("Invalid login credentials"));
}

// Only the shape is checked: exactly one @ with something on both sides, and no space. "a@b"
// passes; "@b" fails as the @ is at 0, "a@" as it is the last character, and "a@b@c" as the first
// and last @ differ. A domain without a dot is accepted.
bool plausibleEmail(const QString &email) {
    const int at = email.indexOf('@');
    return at > 0 && at == email.lastIndexOf('@') && at < email.size() - 1 && !email.contains(' ');
}

}  // namespace

// The status is given twice, as the HTTP status and as `code` in the body; `error_code` is the
// fixed name a program can branch on, while `msg` is text for people.
HttpResponse authError(int status, const QString &code, const QString &message) {
    return HttpResponse::json(status, Json{{"code", status}, {"error_code", code}, {"msg", message}});
}

// `transactions` and `sessions` are built on `*db`, so `db` must be declared before them in the
// class: members are initialised in the order of declaration, not in the order written here.
SessionRows::SessionRows(const AuthDatabase &file, OpenReads &reads)
    : file(file), db(file.openWriter()), transactions(*db), sessions(*db), reads(reads.claim()) {}

SessionRows::~SessionRows() = default;

// Prepared statements belong to the connection they were made on, so both holders drop theirs
// before that connection is replaced. The new connection is moved into the existing object rather
// than put in its place: `transactions` and `sessions` were given that object, and it must stay
// where it is.
void SessionRows::reopen() {
    transactions.forget();
    sessions.forgetStatement();
    *db = std::move(*file.openWriter());
}

// `_checks` is sized from `_limits`, which must therefore be declared first. `_here` serves the
// requests that also work on the tables through `_db`; `_writer` serves `finishSignIn` and
// `handleOnSessionsWriter`. They share no connection and no cache.
AuthService::AuthService(TransactionStatements &tables, const AuthDatabase &sessionsFile, OpenReads &reads, const BackendKeys &keys,
                         const BackendOptions &options)
    : _db(tables.db()), _tables(tables), _keys(keys), _options(options), _limits(options), _guesses(options.signInGuessesPerCaller, options.clockMs),
      _addressSignUps(options.signUpsPerAddress, options.clockMs), _allSignUps(options.signUpsInAll, options.clockMs),
      _checks(checksOf(_limits)),
      _here(sessionsFile, reads),
      _writer(sessionsFile, reads) {
    // A repeated call returns 1, which is no failure; only a negative result is. It has to succeed
    // before the first hash is started on the pool just below.
    if (sodium_init() < 0) throw StateError(QStringLiteral("Cannot initialise the crypto library"));
    // The stand-by hash for sign-ins with an unknown e-mail. It is made at the same cost as a real
    // one, since the time of a check follows from the cost stored in the hash. The work runs on
    // the pool so that construction does not wait for it; a check that needs it earlier waits in
    // `result()`.
    const QByteArray unguessable = randomToken(32).toLatin1();
    _dummyHash = QtConcurrent::run(&_checks.pool(), [unguessable, ops = options.passwordOpsLimit, mem = options.passwordMemLimit] {
        return hashPassword(unguessable, ops, mem);
    });
}

AuthService::~AuthService() = default;

// Expiry of access tokens, one-time tokens and auth codes, and the retry window of refresh tokens,
// go by this clock, which the options may replace. The stored `created_at` texts come from
// `timestampNow()` instead.
qint64 AuthService::nowSecs() const {
    return _options.clockSecs ? _options.clockSecs() : QDateTime::currentSecsSinceEpoch();
}

// Callbacks run in the order they were added, inside the sign-up's transaction and before its
// commit: what they write through the tables' connection commits with the user, and one that
// throws keeps the user from being committed.
void AuthService::onUserCreated(UserCreated callback) { _userCreated.push_back(std::move(callback)); }

// Checks run before the sign-up's transaction opens, in the order they were added; the first that
// returns a failure ends the sign-up with that answer, and the later ones are not asked.
void AuthService::onSignUpCheck(SignUpCheck check) { _signUpChecks.push_back(std::move(check)); }

bool AuthService::isKnownApiKey(const QString &key) const {
    // Without this, an empty key would equal a configured key that is itself empty.
    if (key.isEmpty()) return false;
    // Compared as they are held, without a copy in another encoding on every request.
    auto same = [](const QString &a, const QString &b) {
        // `sodium_memcmp` takes the same time wherever the first difference lies, but needs both
        // sides to be equally long, hence the size test before it. A QChar is two bytes, so a key
        // of 40 characters is compared over 80.
        return a.size() == b.size() && sodium_memcmp(a.constData(), b.constData(), size_t(a.size()) * sizeof(QChar)) == 0;
    };
    return same(key, _keys.publishableKey) || same(key, _keys.serviceKey);
}

// Gives the claims of a token whose signature and expiry hold, and remembers them, so that a token
// sent with each request is verified once. Whether its session still lives is not decided here;
// `callerForToken` asks that each time. A remembered token past its expiry is dropped by
// `keptClaims` and goes through `verifyJwt` again, which is where `expired` gets its value.
std::optional<TokenClaims> AuthService::verified(const QString &token, bool *expired, SessionCheck &sessions) const {
    const qint64 now = nowSecs();
    if (const TokenClaims *kept = sessions.keptClaims(token, now)) return *kept;
    const auto claims = verifyJwt(token, _keys.jwtSecret, now, expired);
    if (!claims) return std::nullopt;
    TokenClaims v{jsonString(*claims, "role"), jsonString(*claims, "sub"), jsonString(*claims, "session_id"), std::nullopt};
    // A token without `exp` leaves `expiresAt` empty, and `keptClaims` then keeps it without a
    // time limit.
    if (claims->contains("exp")) v.expiresAt = (*claims)["exp"].get<double>();
    sessions.keepClaims(token, v);
    return v;
}

// The role decides how much is asked: `service_role` and `anon` are taken on the token's signature
// alone, `authenticated` also needs a user id and a live session, and another role is refused.
// `expiresAt` is emptied first, so that a variable used again does not keep the expiry of an
// earlier token.
std::variant<Caller, AuthFailure> AuthService::callerForToken(const QString &token, SessionCheck *sessions,
                                                             std::optional<double> *expiresAt) const {
    if (expiresAt) expiresAt->reset();
    // Matched before verification, so the publishable key sent as a bearer token means an
    // anonymous caller and is not refused as a bad JWT.
    if (token.isEmpty() || token == _keys.publishableKey) return Caller{QString(), QStringLiteral("anon"), QString()};
    bool expired = false;
    // A SessionCheck keeps its maps and its prepared statement without a lock. Code running on
    // another thread than `_here` must therefore pass the check that belongs to its own
    // connection.
    SessionCheck &check = sessions ? *sessions : _here.sessions;
    const std::optional<TokenClaims> claims = verified(token, &expired, check);
    if (!claims) {
        if (expired) return AuthFailure{401, QStringLiteral("PGRST303"), QStringLiteral("JWT expired")};
        return AuthFailure{401, QStringLiteral("PGRST301"), QStringLiteral("invalid JWT")};
    }
    if (expiresAt) *expiresAt = claims->expiresAt;
    const QString &role = claims->role;
    if (role == QLatin1String("service_role")) return Caller{QString(), role, QString()};
    if (role == QLatin1String("anon")) return Caller{QString(), role, QString()};
    // Filled by `live()` with the user's creation time in seconds, which tells a young account
    // from an older one without a second query.
    qint64 userSince = 0;
    if (role != QLatin1String("authenticated") || claims->userId.isEmpty() || !check.live(claims->sessionId, &userSince))
        return AuthFailure{401, QStringLiteral("PGRST301"), QStringLiteral("invalid JWT")};
    return Caller{claims->userId, role, claims->sessionId, isYoungAccount(userSince, _options.youngAccountSecs)};
}

// The API key is needed whatever else is sent, and is looked for in the query when the header
// lacks it, for clients that cannot set headers. It says which application calls; the bearer token
// says who.
std::variant<Caller, AuthFailure> AuthService::callerFor(const HttpRequest &request, SessionCheck *sessions,
                                                        std::optional<double> *expiresAt) const {
    if (expiresAt) expiresAt->reset();
    QString apiKey = QString::fromLatin1(request.header("apikey"));
    if (apiKey.isEmpty()) apiKey = request.queryValue(QStringLiteral("apikey"));
    if (!isKnownApiKey(apiKey))
        return AuthFailure{401, QStringLiteral("no_api_key"),
                           apiKey.isEmpty() ? QStringLiteral("No API key found in request") : QStringLiteral("Invalid API key")};
    // A bearer token outranks the key: the service key together with a user's token acts as that
    // user, with that user's rights. Only the service key alone gives `service_role`.
    const QString bearer = bearerToken(request);
    if (!bearer.isEmpty()) return callerForToken(bearer, sessions, expiresAt);
    if (apiKey == _keys.serviceKey) return Caller{QString(), QStringLiteral("service_role"), QString()};
    return Caller{QString(), QStringLiteral("anon"), QString()};
}

// With `changes` null nothing is remembered about sessions: `live()` then asks the database on
// each call and `_liveAt` stays empty. Token claims are kept either way.
SessionCheck::SessionCheck(SQLite::Database &db, const std::atomic<quint64> *changes) : _db(db), _changes(changes) {}

SessionCheck::~SessionCheck() = default;

// The pointer leads into the cache and holds only until that entry is erased or the cache is
// cleared, so `verified` copies it at once. A token counts as expired in the very second of its
// `exp`: with `exp` 1000 it is still returned at 999 and dropped at 1000.
const TokenClaims *SessionCheck::keptClaims(const QString &token, qint64 now) {
    const auto kept = _tokens.find(token);
    if (kept == _tokens.end()) return nullptr;
    if (!kept->second.expiresAt || *kept->second.expiresAt > double(now)) return &kept->second;
    _tokens.erase(kept);
    return nullptr;
}

void SessionCheck::keepClaims(const QString &token, const TokenClaims &claims) {
    constexpr size_t kKeptTokens = 4096;
    // The bound is kept by forgetting everything: the 4097th token finds 4096 entries, clears them
    // and is stored alone. Nothing is lost but time, as a forgotten token is simply verified
    // again.
    if (_tokens.size() >= kKeptTokens) _tokens.clear();
    _tokens.insert_or_assign(token, claims);
}

bool SessionCheck::live(const QString &sessionId, qint64 *userSince) {
    // `userSince` is left untouched here, so callers give it a start value themselves.
    if (sessionId.isEmpty()) return false;
    // The count is read before the database: a session ended while this asks moves it past
    // what is remembered, and the next check asks again.
    const quint64 changes = _changes ? _changes->load() : 0;
    if (_changes) {
        // Only live sessions are remembered, and each only for the count it was read at. One
        // change anywhere makes every remembered answer stale, which costs a query per session but
        // needs no list of what changed.
        if (const auto known = _liveAt.find(sessionId); known != _liveAt.end() && known->second.changes == changes) {
            if (userSince) *userSince = known->second.userSince;
            return true;
        }
    }
    // Reached only when the remembered answer did not serve.
    if (_beforeReading) _beforeReading();
    // A session of a user that has gone is none (an account's deletion cut short between its two
    // files leaves it).
    if (!_query)
        _query = std::make_unique<SQLite::Statement>(_db, "SELECT sessions.revoked, CAST(strftime('%s', users.created_at) AS INTEGER) "
                                                          "FROM sessions JOIN users ON users.id = sessions.user_id WHERE sessions.id = ?");
    // The statement is kept between calls, and one that an exception left in the middle of its run
    // could not be bound again; the reset here makes it ready whatever happened before.
    SQLite::Statement &q = *_query;
    q.reset();
    q.clearBindings();
    q.bind(1, sessionId.toStdString());
    // No row (an unknown session, or one whose user has gone) and `revoked` = 1 both mean not
    // live. Both columns are read before the reset below, after which the row can no longer be
    // read.
    const bool live = q.executeStep() && q.getColumn(0).getInt() == 0;
    const qint64 since = live ? q.getColumn(1).getInt64() : 0;
    q.reset();  // ends its read of the database, so that its next one sees every commit since
    if (_changes) {
        constexpr size_t kKeptSessions = 4096;
        if (_liveAt.size() >= kKeptSessions) _liveAt.clear();
        // Suppose the count was 7 when read above and the session was ended during the query,
        // which moved it to 8. The answer is stored under 7, the next check loads 8, finds them
        // unequal and asks again.
        if (live) _liveAt.insert_or_assign(sessionId, Live{changes, since});
        else _liveAt.erase(sessionId);
    }
    if (userSince) *userSince = since;
    return live;
}

// The session is marked before its refresh tokens go, so a stop between the two statements already
// leaves it ended. The notice comes last: given before the writes, a check in between could
// remember the session as live under the new count.
void AuthService::revokeSession(SessionRows &rows, const QString &sessionId) {
    SQLite::Statement a(*rows.db, "UPDATE sessions SET revoked = 1 WHERE id = ?");
    a.bind(1, sessionId.toStdString());
    a.exec();
    // An ended session's tokens are of no use to anyone: presented again, they are not found.
    SQLite::Statement b(*rows.db, "DELETE FROM refresh_tokens WHERE session_id = ?");
    b.bind(1, sessionId.toStdString());
    b.exec();
    sessionsMayHaveChanged();
}

namespace {

/// The user's public JSON form through `db` (the tables' writer, or a connection that has their
/// file attached), or null when there is no such user.
Json userJsonThrough(SQLite::Database &db, const QString &userId) {
    // SQLite looks an unqualified table name up in the main file and then in the attached ones, so
    // the same text serves both kinds of connection.
    SQLite::Statement q(db, "SELECT email, user_metadata, created_at, updated_at, last_sign_in_at FROM users WHERE id = ?");
    q.bind(1, userId.toStdString());
    if (!q.executeStep()) return Json();
    const QString created = QString::fromStdString(q.getColumn(2).getString());
    Json user = Json::object();
    user["id"] = userId;
    user["aud"] = "authenticated";
    user["role"] = "authenticated";
    user["email"] = q.getColumn(0).getString();
    // There is no confirmation step: an account counts as confirmed from its creation, in line
    // with the `mailer_autoconfirm` that `/settings` reports.
    user["email_confirmed_at"] = created;
    user["phone"] = "";
    user["confirmed_at"] = created;
    user["last_sign_in_at"] = q.getColumn(4).isNull() ? Json() : Json(q.getColumn(4).getString());
    user["app_metadata"] = Json{{"provider", "email"}, {"providers", Json::array({"email"})}};
    // Stored text that does not parse gives an empty object, so that a damaged value does not keep
    // its user from being read or signed in.
    user["user_metadata"] = parseJson(QByteArray::fromStdString(q.getColumn(1).getString())).value_or(Json::object());
    user["identities"] = Json::array();
    user["created_at"] = created;
    user["updated_at"] = q.getColumn(3).getString();
    user["is_anonymous"] = false;
    return user;
}

}  // namespace

Json AuthService::userJson(const QString &userId) const { return userJsonThrough(_db, userId); }

// The address is trimmed and lowered just as `prepare` and `signUp` do before they compare or
// store it: " A@B " finds the user stored as "a@b". Another writer of `users.email` must do the
// same, or its users are not found.
std::optional<QString> AuthService::userIdByEmail(const QString &email) const {
    SQLite::Statement q(_db, "SELECT id FROM users WHERE email = ?");
    q.bind(1, email.trimmed().toLower().toStdString());
    if (!q.executeStep()) return std::nullopt;
    return QString::fromStdString(q.getColumn(0).getString());
}

// Build it inside an open transaction on the tables: the deletes on `_db` belong to that
// transaction, while those on the sessions' file wait in `_sessions`. The caller commits the
// tables first and then calls `commit()`. If that second commit fails, the sessions left over are
// already dead, as `live()` joins them to a user that is gone; in the opposite order, a failure
// would leave an account that has merely lost its sessions.
AuthService::UserDeletion::UserDeletion(AuthService &auth, const QString &userId)
    : _auth(auth), _reading(auth._here.reads.read()), _sessions(auth._here.transactions) {
    const std::string id = userId.toStdString();
    for (const char *sql : {"DELETE FROM refresh_tokens WHERE user_id = ?", "DELETE FROM sessions WHERE user_id = ?"}) {
        SQLite::Statement q(*auth._here.db, sql);
        q.bind(1, id);
        q.exec();
    }
    for (const char *sql : {"DELETE FROM one_time_tokens WHERE user_id = ?", "DELETE FROM auth_codes WHERE user_id = ?",
                            "DELETE FROM users WHERE id = ?"}) {
        SQLite::Statement q(auth._db, sql);
        q.bind(1, id);
        q.exec();
    }
}

AuthService::UserDeletion::~UserDeletion() = default;

// To be called after the tables' commit. The notice follows the sessions' own commit, because
// until then another connection still reads the old rows and could remember them under the new
// count.
void AuthService::UserDeletion::commit() {
    _sessions.commit();
    _auth.sessionsMayHaveChanged();
}

// Opens a new session with its first refresh token, both in one transaction, so that neither
// exists without the other. Nothing is returned when the user has gone, and each caller turns that
// into an answer of its own.
std::optional<Json> AuthService::openSession(SessionRows &rows, const QString &userId, const QString &at) {
    const auto reading = rows.reads.read();
    WriteTransaction tx(rows.transactions);
    // Read within the transaction: a deletion of the user holds it until the user has gone.
    if (userJsonThrough(*rows.db, userId).is_null()) return std::nullopt;
    const QString id = newUuid();
    SQLite::Statement q(*rows.db, "INSERT INTO sessions(id, user_id, created_at) VALUES(?, ?, ?)");
    q.bind(1, id.toStdString());
    q.bind(2, userId.toStdString());
    q.bind(3, timestampNow().toStdString());
    q.exec();
    Json session = issueSession(rows, userId, id);
    tx.commit();
    // Only the answer is patched. The user's row may still hold the previous sign-in here, since
    // `stampSignIn` writes the new time on the tables' connection separately.
    session["user"]["last_sign_in_at"] = at;
    return session;
}

// Adds a refresh token to a session and signs an access token for it. The caller holds the
// transaction and has made sure that the user exists: for a missing user `user` is null, and
// `value()` on a null throws. `parentHash` names the token this one replaces and is empty for a
// session's first.
Json AuthService::issueSession(SessionRows &rows, const QString &userId, const QString &sessionId, const std::string &parentHash) {
    const qint64 now = nowSecs();
    const qint64 exp = now + _options.accessTokenLifetimeSecs;
    const Json user = userJsonThrough(*rows.db, userId);
    Json claims = Json::object();
    claims["aud"] = "authenticated";
    claims["exp"] = exp;
    claims["iat"] = now;
    claims["iss"] = "tolvane-backend";
    claims["sub"] = userId;
    claims["email"] = user.value("email", "");
    claims["phone"] = "";
    // The metadata is a copy taken at this moment. A change to it reaches the access token only
    // when the next one is issued, by a refresh or a new sign-in.
    claims["app_metadata"] = user.value("app_metadata", Json::object());
    claims["user_metadata"] = user.value("user_metadata", Json::object());
    claims["role"] = "authenticated";
    claims["aal"] = "aal1";
    claims["session_id"] = sessionId;
    claims["is_anonymous"] = false;
    // The token itself goes only into the answer; the table gets its SHA-256, by which
    // `refreshGrant` finds it again. It cannot be read back from the database later.
    const QString refresh = randomToken(32);
    SQLite::Statement q(*rows.db, "INSERT INTO refresh_tokens(token_hash, session_id, user_id, created_at, parent_hash, issued_at) "
                             "VALUES(?, ?, ?, ?, ?, ?)");
    q.bind(1, sha256Hex(refresh.toLatin1()).toStdString());
    q.bind(2, sessionId.toStdString());
    q.bind(3, userId.toStdString());
    q.bind(4, timestampNow().toStdString());
    // Binding without a value stores NULL, so a first token is nobody's successor and is not
    // counted by the retry query in `refreshGrant`.
    if (parentHash.empty()) q.bind(5);
    else q.bind(5, parentHash);
    // In seconds of `nowSecs()`, because `refreshGrant` measures its retry window against that
    // same clock.
    q.bind(6, static_cast<int64_t>(now));
    q.exec();
    Json session = Json::object();
    session["access_token"] = signJwt(claims, _keys.jwtSecret);
    session["token_type"] = "bearer";
    session["expires_in"] = _options.accessTokenLifetimeSecs;
    session["expires_at"] = exp;
    session["refresh_token"] = refresh;
    session["user"] = user;
    return session;
}

QCoro::Task<HttpResponse> AuthService::handle(const HttpRequest &request, QString subPath) {
    // Everything but a password's hash runs at once; the coroutine only waits for the hash on a
    // hashing thread, so that the event loop stays free during it; what it writes after the hash
    // waits for the owner's next turn on the writer. A request `prepare` leaves unanswered is a
    // sign-up.
    const WriterTurn turn = WriterTurn::ofThisJob();
    // Answered when the writer gives no further turn after the hash. No account or session has
    // been written at that point, so the client may send the same request again.
    auto noTurn = [] {
        HttpResponse r = authError(503, QStringLiteral("unavailable"), QStringLiteral("The service is busy: try again shortly"));
        r.setHeader("Retry-After", "1");
        return r;
    };
    // Taken out before `prepare`, which therefore does not know the password grant. The hash has
    // matched when `checked` holds a SignedIn, but the user may have been deleted during the wait;
    // `signedInHere` looks again.
    if (isPasswordSignIn(request)) {
        const auto checked = co_await checkSignIn(request, _db);
        if (const auto *refused = std::get_if<HttpResponse>(&checked)) co_return *refused;
        if (!co_await turn.next()) co_return noTurn();
        co_return signedInHere(std::get<SignedIn>(checked).userId);
    }
    PendingAuth pending;
    try {
        pending = prepare(request, subPath);
    } catch (const Json::exception &e) {
        co_return wrongKind(e);
    }
    if (pending.response) co_return *pending.response;
    if (std::optional<HttpResponse> refused = co_await checkPassword(request, pending)) co_return *refused;
    // Filled by the hash job, so it may be read only now that `checkPassword` has returned
    // nothing, which means the job ran.
    const Hashed &hashed = *pending.hashed;
    if (hashed.newHash.isEmpty()) co_return authError(500, QStringLiteral("unexpected_failure"), QStringLiteral("Password hashing failed"));
    if (!co_await turn.next()) co_return noTurn();
    // Guarded a second time, since `signUp` reads the body again and hands the client's metadata
    // to the registered checks, where a wrong JSON type can still come to light.
    try {
        co_return signUp(std::move(pending.body), hashed.newHash);
    } catch (const Json::exception &e) {
        co_return wrongKind(e);
    }
}

// Returns nothing when the hash has run and `pending.hashed` holds its result; otherwise the
// answer to send. The job is moved out of `pending`, so each PendingAuth can be checked once only.
// `pending` must stay in the awaiting coroutine until this returns.
QCoro::Task<std::optional<HttpResponse>> AuthService::checkPassword(const HttpRequest &request, PendingAuth &pending) {
    const PasswordChecks::Outcome checked = co_await _checks.run(pending.owner, request.client, std::move(pending.hash));
    // The service has gone: touch nothing more.
    if (checked == PasswordChecks::Outcome::Ended) co_return authError(503, QStringLiteral("unavailable"), QStringLiteral("The service has stopped"));
    if (checked == PasswordChecks::Outcome::Ran) co_return std::nullopt;
    // A check not made is no guess.
    if (pending.guess) _guesses.cancel(*pending.guess);
    // Nobody takes this answer.
    if (checked == PasswordChecks::Outcome::Gone) co_return authError(503, QStringLiteral("client_gone"), QStringLiteral("The client has gone"));
    // The owner already has as many checks waiting as it may, or its newest gave way at the
    // queue's bound: both are answered alike.
    co_return tooManyAttempts(_limits.passwordChecks.pastOwn, 0);
}

// The grant is read from the query, not from the body, so a request can be sorted before its body
// is parsed.
bool AuthService::isPasswordSignIn(const HttpRequest &request) {
    return request.method == "POST" && request.path == QLatin1String("/auth/v1/token") &&
           request.queryValue(QStringLiteral("grant_type")) == QLatin1String("password");
}

// The part of a sign-in that writes to no database: it reads the user through `db`, which lets the
// caller choose the connection, and waits for the hash. A wrong password leaves the guess booked
// by `prepareSignIn` standing; a right one clears it. Opening the session is left to
// `signedInHere`, or to `finishSignIn` together with `stampSignIn`.
QCoro::Task<std::variant<HttpResponse, AuthService::SignedIn>> AuthService::checkSignIn(const HttpRequest &request, SQLite::Database &db) {
    using Checked = std::variant<HttpResponse, SignedIn>;
    PendingAuth pending;
    try {
        std::variant<Json, HttpResponse> body = keyedBody(request);
        if (auto *refused = std::get_if<HttpResponse>(&body)) co_return Checked(std::move(*refused));
        pending = prepareSignIn(request, std::get<Json>(body), db);
    } catch (const Json::exception &e) {
        co_return Checked(wrongKind(e));
    }
    if (pending.response) co_return Checked(std::move(*pending.response));
    if (std::optional<HttpResponse> refused = co_await checkPassword(request, pending)) co_return Checked(std::move(*refused));
    if (!pending.hashed->matches) co_return Checked(invalidCredentials());
    // `guess` holds a value on this path, as `prepareSignIn` books one before anything can fail
    // there.
    _guesses.clear(pending.guess->key);
    // The time is fixed once here, so that the answer of `finishSignIn` and the row written by
    // `stampSignIn` carry the same one.
    co_return Checked(SignedIn{pending.userId, pending.owner, timestampNow()});
}

// The half of a checked sign-in that belongs to the sessions' file, on the `_writer` connection.
// It does not touch the user's row; `stampSignIn` does that on `_db`.
HttpResponse AuthService::finishSignIn(const SignedIn &signedIn) {
    // Deleted while its password was checked: there is nobody to open a session for.
    const std::optional<Json> session = openSession(_writer, signedIn.userId, signedIn.at);
    if (!session) return invalidCredentials();
    logLine(QStringLiteral("[backend] sign-in of user ") + signedIn.userId);
    return HttpResponse::json(200, *session);
}

// If the user was deleted in the meantime, the update matches no row and changes nothing.
void AuthService::stampSignIn(const SignedIn &signedIn) {
    SQLite::Statement u(_db, "UPDATE users SET last_sign_in_at = ? WHERE id = ?");
    u.bind(1, signedIn.at.toStdString());
    u.bind(2, signedIn.userId.toStdString());
    u.exec();
}

// Both halves of a sign-in in one go, for a password, a PKCE code and a magic link alike. The
// session comes first, so a user who has gone is refused before anything is stamped. The owner
// stays empty because neither step reads it.
HttpResponse AuthService::signedInHere(const QString &userId) {
    const SignedIn signedIn{userId, {}, timestampNow()};
    const std::optional<Json> session = openSession(_here, userId, signedIn.at);
    if (!session) return invalidCredentials();
    stampSignIn(signedIn);
    logLine(QStringLiteral("[backend] sign-in of user ") + userId);
    return HttpResponse::json(200, *session);
}

// Picks the requests that write at most to the sessions' file and merely read the user, so that
// they can be served without the tables' writer.
bool AuthService::isSessionsOnly(const HttpRequest &request) {
    if (!request.path.startsWith(QLatin1String("/auth/v1/"))) return false;
    // "/auth/v1" is 8 characters long, so "/auth/v1/token" becomes "/token" and keeps its slash,
    // the form the sub-paths have everywhere here.
    const QString subPath = request.path.mid(8);
    if (subPath == QLatin1String("/token"))
        return request.method == "POST" && request.queryValue(QStringLiteral("grant_type")) == QLatin1String("refresh_token");
    return (subPath == QLatin1String("/logout") && request.method == "POST") ||
           (subPath == QLatin1String("/user") && request.method == "GET");
}

// The 404 at the end is reached only by a request that `isSessionsOnly` turns down, since
// `sessionsOnly` answers the others itself.
HttpResponse AuthService::handleOnSessionsWriter(const HttpRequest &request) {
    const SessionsSettle settle{*this};
    try {
        if (std::optional<HttpResponse> answer = sessionsOnly(request, request.path.mid(8), _writer)) return *answer;
    } catch (const Json::exception &e) {
        return wrongKind(e);
    }
    return authError(404, QStringLiteral("not_found"), QStringLiteral("Not Found"));
}

// Runs on whichever connection `rows` brings: `_here` from `prepare`, `_writer` from
// `handleOnSessionsWriter`. The test looks at the request's full path and the branches at
// `subPath`, so the two must belong together. What is neither `/user` nor `/logout` is taken as a
// refresh: a path added to `isSessionsOnly` needs a branch of its own here.
std::optional<HttpResponse> AuthService::sessionsOnly(const HttpRequest &request, const QString &subPath, SessionRows &rows) {
    if (!isSessionsOnly(request)) return std::nullopt;
    const auto reading = rows.reads.read();
    if (subPath == QLatin1String("/user")) return currentUser(rows, request);
    if (subPath == QLatin1String("/logout")) return logout(rows, request);
    std::variant<Json, HttpResponse> keyed = keyedBody(request);
    if (auto *refused = std::get_if<HttpResponse>(&keyed)) return std::move(*refused);
    return refreshGrant(rows, std::get<Json>(keyed));
}

// The key is tested before the body is parsed, so a caller without one costs no parsing. An empty
// body counts as `{}`, which leaves it to each endpoint to name the field it misses; an array or a
// bare value is refused, as the code after this looks fields up by name.
std::variant<Json, HttpResponse> AuthService::keyedBody(const HttpRequest &request) const {
    QString apiKey = QString::fromLatin1(request.header("apikey"));
    if (apiKey.isEmpty()) apiKey = request.queryValue(QStringLiteral("apikey"));
    if (!isKnownApiKey(apiKey)) return authError(401, QStringLiteral("no_api_key"), QStringLiteral("Invalid API key"));
    std::optional<Json> body = parseJson(request.body.isEmpty() ? QByteArray("{}") : request.body);
    if (!body || !body->is_object())
        return authError(400, QStringLiteral("bad_json"), QStringLiteral("Could not parse request body as JSON"));
    return std::move(*body);
}

// Leaves one of two things: an answer in `response`, or, for a sign-up that passed its checks, a
// hash job with its owner and the body for `signUp`. The tests that cost little come before the
// sign-up limits, so a mistyped address or a short password does not use up an attempt.
AuthService::PendingAuth AuthService::prepare(const HttpRequest &request, const QString &subPath) {
    PendingAuth out;
    auto answer = [&out](HttpResponse r) {
        out.response = std::move(r);
        return out;
    };
    const bool post = request.method == "POST";
    // Has to come before the POST test below, which would otherwise turn `GET /user` away.
    if (std::optional<HttpResponse> done = sessionsOnly(request, subPath, _here)) return answer(std::move(*done));
    if (subPath == QLatin1String("/settings") && request.method == "GET")
        return answer(HttpResponse::json(200, Json{{"external", {{"email", true}}}, {"disable_signup", false},
                                                   {"mailer_autoconfirm", true}}));
    if (!post) return answer(authError(404, QStringLiteral("not_found"), QStringLiteral("Not Found")));

    std::variant<Json, HttpResponse> keyed = keyedBody(request);
    if (auto *refused = std::get_if<HttpResponse>(&keyed)) return answer(std::move(*refused));
    Json *body = &std::get<Json>(keyed);

    if (subPath == QLatin1String("/signup")) {
        const QString email = jsonString(*body, "email").trimmed().toLower();
        const QString password = jsonString(*body, "password");
        if (!plausibleEmail(email))
            return answer(authError(400, QStringLiteral("validation_failed"), QStringLiteral("Unable to validate email address: invalid format")));
        if (password.size() < 6)
            return answer(authError(422, QStringLiteral("weak_password"), QStringLiteral("Password should be at least 6 characters.")));
        // Measured as the bytes of the JSON written out, the form in which it is stored: 16384
        // bytes pass, 16385 do not. Testing it before the hash spares the work for an account that
        // would be refused.
        if (const auto data = body->find("data"); data != body->end() && data->dump().size() > kMaxUserMetadataBytes)
            return answer(authError(400, QStringLiteral("validation_failed"),
                                    QStringLiteral("The user metadata (\"data\") may hold at most %1 bytes of JSON").arg(kMaxUserMetadataBytes)));
        // An early answer that saves a hash. It does not settle the matter, as another sign-up
        // with this address may finish while the hash is computed; `signUp` asks again.
        if (userIdByEmail(email))
            return answer(authError(422, QStringLiteral("user_already_exists"), QStringLiteral("User already registered")));
        // Every sign-up costs a password hash and an account: one address gets a few at once,
        // then one at a time as they are earned back; and as addresses are free, so do all
        // together.
        if (const qint64 wait = std::max(_addressSignUps.waitFor(request.peerAddress), _allSignUps.waitFor(QString())); wait > 0)
            return answer(tooManyAttempts(LimitTable::kPastSignUps, wait));
        // Both are spent only once both allow it, so being held back by one limit costs nothing at
        // the other. From here the attempt counts, even if its hash is not run or the address is
        // taken meanwhile: `checkPassword` gives back only sign-in guesses.
        _addressSignUps.spend(request.peerAddress);
        _allSignUps.spend(QString());
        out.body = std::move(*body);
        out.owner = Owner::signUp(request.peerAddress);
        // Runs on a hashing thread, so it takes copies of all it needs and no pointer to the
        // service. `hashed` is shared with `out`, which is how the result gets back to `handle`.
        out.hash = [pw = password.toUtf8(), ops = _options.passwordOpsLimit, mem = _options.passwordMemLimit, hashed = out.hashed] {
            hashed->newHash = hashPassword(pw, ops, mem);
        };
        return out;
    }

    // The password and refresh grants were answered earlier, in `handle` and in `sessionsOnly`, so
    // PKCE is the only one left to serve here.
    if (subPath == QLatin1String("/token")) {
        const QString grant = request.queryValue(QStringLiteral("grant_type"));
        if (grant == QLatin1String("pkce")) return answer(pkceGrant(*body));
        return answer(authError(400, QStringLiteral("unsupported_grant_type"), QStringLiteral("unsupported_grant_type")));
    }
    if (subPath == QLatin1String("/verify")) return answer(verify(*body));
    return answer(authError(404, QStringLiteral("not_found"), QStringLiteral("Not Found")));
}

// Books the guess before it looks up the user or hashes anything, so that guesses sent at the same
// moment are each counted before the first has finished.
AuthService::PendingAuth AuthService::prepareSignIn(const HttpRequest &request, const Json &body, SQLite::Database &db) {
    PendingAuth out;
    const QString email = jsonString(body, "email").trimmed().toLower();
    const QByteArray pw = jsonString(body, "password").toUtf8();
    // Guesses are counted per account and caller: one caller's wrong guesses make that caller
    // wait before it may try the account again, and never keep another caller out, nor does
    // another caller's success forget them. No address is longer than 320; a longer text is no
    // account. An unknown e-mail is counted as a known one, so that the answer does not tell.
    out.guess = _guesses.book(email.left(320) + QLatin1Char('\n') + request.peerAddress);
    // Refused at this point, a guess costs neither a query nor a hash.
    if (out.guess->waitMs > 0) {
        out.response = tooManyAttempts(LimitTable::kPastGuesses, out.guess->waitMs);
        return out;
    }
    std::string stored;
    bool young = false;
    {
        // SQLite's `strftime` returns text, so the seconds are cast to a number before they are
        // read as one.
        SQLite::Statement q(db, "SELECT id, password_hash, CAST(strftime('%s', created_at) AS INTEGER) FROM users WHERE email = ?");
        q.bind(1, email.toStdString());
        if (q.executeStep()) {
            // An unknown address leaves `userId` and `stored` empty, and the code below goes by
            // that instead of returning early.
            out.userId = QString::fromStdString(q.getColumn(0).getString());
            stored = q.getColumn(1).getString();
            young = isYoungAccount(q.getColumn(2).getInt64(), _options.youngAccountSecs);
        }
    }  // the read ends here, before the check waits
    out.owner = Owner::signIn(email, !out.userId.isEmpty(), request.peerAddress, young);
    // An unknown e-mail is checked against a hash of nothing anyone knows: the same work,
    // and so the same time, as a wrong password.
    out.hash = [stored, pw, dummy = _dummyHash, hashed = out.hashed] {
        // Runs on a hashing thread. `result()` blocks it only while the stand-by hash is still
        // being made, soon after the start. Should that hash have failed, `hash` is empty and the
        // check ends as no match.
        const std::string hash = stored.empty() ? dummy.result().toStdString() : stored;
        const bool matches = !hash.empty() && crypto_pwhash_str_verify(hash.c_str(), pw.constData(), pw.size()) == 0;
        // Even a password that fits the stand-by hash signs nobody in: there has to be a stored
        // hash, and so a user.
        hashed->matches = matches && !stored.empty();
    };
    return out;
}

// Runs after the hash, on a new turn of the writer, and does not wait again. The account commits
// in the tables first and its session opens afterwards in the other file, since `openSession` has
// to find the user's row. A failure between the two leaves an account without a session, which can
// sign in as usual.
HttpResponse AuthService::signUp(Json body, const QString &passwordHash) {
    const QString email = jsonString(body, "email").trimmed().toLower();
    if (userIdByEmail(email))  // signed up meanwhile, while the hash was computed
        return authError(422, QStringLiteral("user_already_exists"), QStringLiteral("User already registered"));
    const QString id = newUuid();
    const QString now = timestampNow();
    Json meta = Json::object();
    // `data` of another kind than an object is dropped and the user starts with empty metadata.
    if (auto data = body.find("data"); data != body.end() && data->is_object()) meta = std::move(*data);
    for (const auto &check : _signUpChecks)
        if (auto failure = check(meta)) return authError(failure->status, failure->code, failure->message);
    {
        WriteTransaction tx(_tables);
        SQLite::Statement q(_db, "INSERT INTO users(id, email, password_hash, user_metadata, created_at, updated_at, "
                                 "last_sign_in_at) VALUES(?, ?, ?, ?, ?, ?, ?)");
        q.bind(1, id.toStdString());
        q.bind(2, email.toStdString());
        q.bind(3, passwordHash.toStdString());
        q.bind(4, meta.dump());
        q.bind(5, now.toStdString());
        q.bind(6, now.toStdString());
        // The sign-up is itself the first sign-in, so the time is stored at once and `stampSignIn`
        // is not needed on this path.
        q.bind(7, now.toStdString());
        q.exec();
        for (const auto &cb : _userCreated) cb(id, email, meta);
        tx.commit();
    }
    logLine(QStringLiteral("[backend] new user ") + id);
    // The user's row has committed: its first session can find it.
    const std::optional<Json> session = openSession(_here, id, now);
    if (!session) return authError(500, QStringLiteral("unexpected_failure"), QStringLiteral("The new user has gone"));
    return HttpResponse::json(200, *session);
}

// Trades a refresh token for a new pair and marks it spent. Say A was traded for B, whose
// `parent_hash` is A's hash. If A comes again within the window while B is unused, the answer to
// its first use was probably lost: B is spent in its place and C is issued. If B was used, the
// window is over, or A had its retry already, the whole session ends.
HttpResponse AuthService::refreshGrant(SessionRows &rows, const Json &body) {
    const QString token = jsonString(body, "refresh_token");
    if (token.isEmpty())
        return authError(400, QStringLiteral("refresh_token_not_found"), QStringLiteral("Invalid Refresh Token: Refresh Token Not Found"));
    const std::string hash = sha256Hex(token.toLatin1()).toStdString();
    SQLite::Database &db = *rows.db;
    SQLite::Statement q(db, "SELECT session_id, user_id, revoked FROM refresh_tokens WHERE token_hash = ?");
    q.bind(1, hash);
    if (!q.executeStep())
        return authError(400, QStringLiteral("refresh_token_not_found"), QStringLiteral("Invalid Refresh Token: Refresh Token Not Found"));
    const QString sessionId = QString::fromStdString(q.getColumn(0).getString());
    const QString userId = QString::fromStdString(q.getColumn(1).getString());
    const bool revoked = q.getColumn(2).getInt() != 0;
    // Ends the read before anything is written; the values needed have been copied out above.
    q.reset();
    if (userJsonThrough(db, userId).is_null()) {
        // The account has gone: its session goes with it, refused as any token not found.
        revokeSession(rows, sessionId);
        return authError(400, QStringLiteral("refresh_token_not_found"), QStringLiteral("Invalid Refresh Token: Refresh Token Not Found"));
    }
    auto alreadyUsed = [] {
        return authError(400, QStringLiteral("refresh_token_already_used"), QStringLiteral("Invalid Refresh Token: Already Used"));
    };
    // The token that this use spends: the presented one, or on a retry the successor that its
    // first use issued and the client never received.
    std::string spent = hash;
    if (revoked) {
        if (!rows.sessions.live(sessionId)) return alreadyUsed();  // ended before: nothing more to end
        // A retry is the token's second use, soon after its first and before the successor that
        // use issued was used. The window is counted from that first use: a retry (or a replay)
        // does not move it.
        SQLite::Statement s(db, "SELECT count(*), min(issued_at), max(token_hash) FILTER (WHERE revoked = 0) "
                                 "FROM refresh_tokens WHERE parent_hash = ?");
        s.bind(1, hash);
        // An aggregate without grouping yields exactly one row, even with no successor, so the
        // step needs no test. The last column is NULL when each successor has been spent.
        s.executeStep();
        // With a window of 10 seconds and a first use at 1000, a retry at 1010 still passes (1000
        // >= 1010 - 10) and one at 1011 does not. A successor without `issued_at` gives no start
        // for the window and so no retry.
        const bool retry = s.getColumn(0).getInt() == 1 && !s.getColumn(2).isNull() && !s.getColumn(1).isNull() &&
                           s.getColumn(1).getInt64() >= nowSecs() - kRefreshRetryWindowSecs;
        if (!retry) {
            s.reset();
            // A used token presented again may have been stolen: end the whole session.
            revokeSession(rows, sessionId);
            logLine(QStringLiteral("[backend] refresh token reused; session ended for user ") + userId);
            return alreadyUsed();
        }
        spent = s.getColumn(2).getString();
        logLine(QStringLiteral("[backend] refresh token presented again soon after its rotation; taken as a retry for user ") + userId);
    } else if (!rows.sessions.live(sessionId)) {
        return authError(400, QStringLiteral("session_not_found"), QStringLiteral("Session from session_id claim in JWT does not exist"));
    }
    // Spending the old token, issuing the new one and pruning commit together. If the spending
    // stood alone and the rest failed, the client would hold a used token and never have received
    // its successor.
    WriteTransaction tx(rows.transactions);
    SQLite::Statement r(db, "UPDATE refresh_tokens SET revoked = 1 WHERE token_hash = ?");
    r.bind(1, spent);
    r.exec();
    // The parent is the presented token, not the one in `spent`. After a retry A thus has two
    // successors, B and C, the count above is 2 the next time, and a third use of A ends the
    // session: one retry for each token.
    Json session = issueSession(rows, userId, sessionId, hash);
    // The session keeps its live token and the few it spent last (a retry, or a reuse to end
    // the session for, is told by those); older spent ones go, so every session holds a few
    // rows however often it rotates.
    SQLite::Statement prune(db, "DELETE FROM refresh_tokens WHERE session_id = ?1 AND revoked = 1 AND rowid NOT IN "
                                 "(SELECT rowid FROM refresh_tokens WHERE session_id = ?1 AND revoked = 1 ORDER BY rowid DESC LIMIT ?2)");
    // `?1` stands twice in the text but is bound once. With a limit of 3 and spent rows 4, 5, 6
    // and 8, row 4 goes; the live row 9 is not touched, as both parts ask for `revoked = 1`.
    prune.bind(1, sessionId.toStdString());
    prune.bind(2, kSpentRefreshTokensKept);
    prune.exec();
    tx.commit();
    return HttpResponse::json(200, session);
}

// Despite its name, the returned value is the random token itself, which `verify` expects back as
// `token_hash`; the table holds the SHA-256 of it. A lifetime of zero or less means the configured
// one.
QString AuthService::issueMagicLinkTokenHash(const QString &userId, qint64 lifetimeSecs) {
    const QString tokenHash = randomToken(32);
    SQLite::Statement q(_db, "INSERT INTO one_time_tokens(token_hash, user_id, kind, expires_at) VALUES(?, ?, 'magiclink', ?)");
    q.bind(1, sha256Hex(tokenHash.toLatin1()).toStdString());
    q.bind(2, userId.toStdString());
    q.bind(3, static_cast<int64_t>(nowSecs() + (lifetimeSecs > 0 ? lifetimeSecs : _options.oneTimeTokenLifetimeSecs)));
    q.exec();
    return tokenHash;
}

QString AuthService::issueAuthCode(const QString &userId, const QString &codeChallenge, const QString &method) {
    const QString code = newUuid();
    SQLite::Statement q(_db, "INSERT INTO auth_codes(code_hash, user_id, code_challenge, method, expires_at) VALUES(?, ?, ?, ?, ?)");
    q.bind(1, sha256Hex(code.toLatin1()).toStdString());
    q.bind(2, userId.toStdString());
    q.bind(3, codeChallenge.toStdString());
    // Only "plain", in any case, is kept as such; every other method, an empty one included, is
    // stored as S256, so `pkceGrant` has two cases to tell apart.
    q.bind(4, method.toLower() == QLatin1String("plain") ? std::string("plain") : std::string("s256"));
    // The code lives five minutes: issued at 1000 it carries 1300, and since `pkceGrant` refuses
    // `expires_at <= now`, 1299 is the last second it works.
    q.bind(5, static_cast<int64_t>(nowSecs() + 300));
    q.exec();
    return code;
}

// Trades a code from `issueAuthCode` for a session, given the verifier whose challenge was stored
// with it. Unknown, used and expired codes get the same answer.
HttpResponse AuthService::pkceGrant(const Json &body) {
    const QString code = jsonString(body, "auth_code");
    const QString verifier = jsonString(body, "code_verifier");
    if (code.isEmpty() || verifier.isEmpty())
        return authError(400, QStringLiteral("validation_failed"), QStringLiteral("invalid request: both auth code and code verifier should be non-empty"));
    SQLite::Statement q(_db, "SELECT user_id, code_challenge, method, expires_at, used FROM auth_codes WHERE code_hash = ?");
    q.bind(1, sha256Hex(code.toLatin1()).toStdString());
    if (!q.executeStep() || q.getColumn(4).getInt() != 0 || q.getColumn(3).getInt64() <= nowSecs())
        return authError(404, QStringLiteral("flow_state_not_found"), QStringLiteral("invalid flow state, no valid flow state found"));
    const QString userId = QString::fromStdString(q.getColumn(0).getString());
    const QByteArray challenge = QByteArray::fromStdString(q.getColumn(1).getString());
    const QString method = QString::fromStdString(q.getColumn(2).getString());
    q.reset();
    // The code is spent before the verifier is compared, so each code allows one guess: after a
    // wrong verifier, even the right one finds it used.
    SQLite::Statement used(_db, "UPDATE auth_codes SET used = 1 WHERE code_hash = ?");
    used.bind(1, sha256Hex(code.toLatin1()).toStdString());
    used.exec();
    // The S256 challenge is the SHA-256 of the verifier in URL-safe base64 without padding, 43
    // characters for its 32 bytes. Left in, the padding would make the lengths differ and no
    // challenge would match.
    const QByteArray computed = method == QLatin1String("plain")
        ? verifier.toUtf8()
        : QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256)
              .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    if (computed.size() != challenge.size() || sodium_memcmp(computed.constData(), challenge.constData(), computed.size()) != 0)
        return authError(400, QStringLiteral("bad_code_verifier"), QStringLiteral("code challenge does not match previously saved code verifier"));
    return signedInHere(userId);
}

// Trades a magic link's token for a session. The types `magiclink` and `email` are both accepted
// and mean the same here, as the query looks for the kind `magiclink` in either case.
HttpResponse AuthService::verify(const Json &body) {
    const QString type = jsonString(body, "type");
    const QString tokenHash = jsonString(body, "token_hash");
    if ((type != QLatin1String("magiclink") && type != QLatin1String("email")) || tokenHash.isEmpty())
        return authError(400, QStringLiteral("validation_failed"), QStringLiteral("Verify requires a token_hash of a magic link"));
    SQLite::Statement q(_db, "SELECT user_id, expires_at, used FROM one_time_tokens WHERE token_hash = ? AND kind = 'magiclink'");
    q.bind(1, sha256Hex(tokenHash.toLatin1()).toStdString());
    if (!q.executeStep() || q.getColumn(2).getInt() != 0 || q.getColumn(1).getInt64() <= nowSecs())
        return authError(403, QStringLiteral("otp_expired"), QStringLiteral("Email link is invalid or has expired"));
    const QString userId = QString::fromStdString(q.getColumn(0).getString());
    q.reset();
    // Marked before the session is opened, so a link works once; if the user turns out to have
    // gone, it stays spent.
    SQLite::Statement used(_db, "UPDATE one_time_tokens SET used = 1 WHERE token_hash = ?");
    used.bind(1, sha256Hex(tokenHash.toLatin1()).toStdString());
    used.exec();
    return signedInHere(userId);
}

HttpResponse AuthService::currentUser(SessionRows &rows, const HttpRequest &request) {
    const QString token = bearerToken(request);
    // Tested separately because `callerForToken` takes an empty token as an anonymous caller, who
    // would then get the 403 of a bad token instead of this 401.
    if (token.isEmpty())
        return authError(401, QStringLiteral("no_authorization"), QStringLiteral("This endpoint requires a valid Bearer token"));
    const auto caller = callerForToken(token, &rows.sessions);
    const Caller *c = std::get_if<Caller>(&caller);
    if (!c || !c->isSignedIn())
        return authError(403, QStringLiteral("bad_jwt"), QStringLiteral("invalid JWT: unable to parse or verify signature, token is expired or session has ended"));
    const Json user = userJsonThrough(*rows.db, c->userId);
    // The session check and this read are separate, so the user may go in between; also, a
    // remembered live session is not looked up again.
    if (user.is_null()) return authError(403, QStringLiteral("user_not_found"), QStringLiteral("User from sub claim in JWT does not exist"));
    return HttpResponse::json(200, user);
}

// Scope `global` ends all the user's sessions, `others` all but this one, and any other value, or
// none, just this one. With sessions A, B and C and the request made from B, `others` ends A and
// C. A missing token makes the caller anonymous and is refused below.
HttpResponse AuthService::logout(SessionRows &rows, const HttpRequest &request) {
    const auto caller = callerForToken(bearerToken(request), &rows.sessions);
    const Caller *c = std::get_if<Caller>(&caller);
    if (!c || !c->isSignedIn())
        return authError(403, QStringLiteral("bad_jwt"), QStringLiteral("invalid JWT: unable to parse or verify signature, token is expired or session has ended"));
    const QString scope = request.queryValue(QStringLiteral("scope"));
    if (scope == QLatin1String("global") || scope == QLatin1String("others")) {
        SQLite::Statement q(*rows.db, "SELECT id FROM sessions WHERE user_id = ? AND revoked = 0");
        q.bind(1, c->userId.toStdString());
        // The ids are gathered before the first session is ended, because `revokeSession` updates
        // the very rows this query is walking through.
        QStringList ids;
        while (q.executeStep()) ids << QString::fromStdString(q.getColumn(0).getString());
        for (const auto &id : ids)
            if (scope == QLatin1String("global") || id != c->sessionId) revokeSession(rows, id);
    } else {
        revokeSession(rows, c->sessionId);
    }
    return HttpResponse::empty(204);
}

}  // namespace tl::backend
