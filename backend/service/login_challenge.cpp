// The "login-challenge" function. A device without a session creates a challenge and shows its
// id as a QR code; a signed-in device reads the id and confirms it; the first device, polling,
// then receives a one-time sign-in token for the confirming user.
//
// The id alone never yields the token: "create" also answers a poll secret that stays on the
// creating device, "get" hands out the token only to a caller presenting that secret, and the
// token is issued once, lives for a minute and is used up by its verification. The poll that
// gets the token also names the account that confirmed, so that the device knows whose session
// it receives.
//
// The challenges waiting for their confirmation are bounded, in all and per caller (its address):
// a device shows one code and asks for it every 2 s. Past its own bound, a caller's new challenge
// takes the place of its own one whose device has stopped asking longest. At the bound of all, it
// takes the place of the challenge whose device has stopped asking longest, or else of one of the
// caller holding the most, when that holds more than this caller: one caller's crowd of codes,
// however often it asks for them, leaves room for the other devices. Otherwise it is answered 429
// with the time until one may have stopped.

#include <QHash>

#include <memory>
#include <variant>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sodium.h>

#include "scheduler/limits.h"
#include "service/auth_service.h"
#include "service/backend_service.h"
#include "store/backend_database.h"
#include "store/write_transaction.h"
#include "utils/log.h"
#include "utils/text.h"

namespace tl::backend {
namespace {

constexpr qint64 kChallengeLifetimeSecs = 300;
constexpr qint64 kTokenLifetimeSecs = 60;
constexpr int kMaxDeviceNameLength = 200;
/// A device that has not asked for its challenge for this long (five polls) has left its code.
constexpr qint64 kIdleChallengeSecs = 10;

FunctionResult challengeError(int status, const QString &message) {
    return FunctionResult(status, Json{{"error", message}});
}

/// The pending challenges, by when their device last asked for them (or created them).
class PendingChallenges {
public:
    explicit PendingChallenges(const PartLimit &limit)
        : _room(std::max<qint64>(1, limit.inAll)), _perCaller(std::max<qint64>(1, limit.perOwner)), _pastOwn(limit.pastOwn),
          _pastAll(limit.pastAll) {}

    /// A new challenge that finds no room: its answer, and the seconds until a place may free.
    struct Refused {
        PastBound past;
        qint64 waitSecs = 0;
    };

    /// Makes room for a new challenge of `caller` at `now`: the id of the challenge that gives its
    /// place up (empty: none needed), or its refusal, when every device still asks.
    std::variant<QString, Refused> makeRoom(const QString &caller, qint64 now) {
        const int mine = _held.value(caller);
        if (mine >= _perCaller) return giveUpIdle(idlest(&caller), now, _pastOwn);
        if (_pending.size() < _room) return QString();
        const auto oldest = idlest(nullptr);
        if (oldest.value().seenAt + kIdleChallengeSecs <= now) return giveUpIdle(oldest, now, _pastAll);
        QString most;
        for (auto it = _held.cbegin(); it != _held.cend(); ++it)
            if (most.isEmpty() || it.value() > _held.value(most)) most = it.key();
        if (_held.value(most) > mine + 1) return giveUp(idlest(&most));
        return giveUpIdle(oldest, now, _pastAll);
    }
    void add(const QString &id, const QString &caller, qint64 now) {
        _pending.insert(id, Pending{caller, now});
        ++_held[caller];
    }
    void askedFor(const QString &id, qint64 now) {
        if (const auto it = _pending.find(id); it != _pending.end()) it->seenAt = now;
    }
    bool pending(const QString &id) const { return _pending.contains(id); }
    void leave(const QString &id) {
        const auto it = _pending.find(id);
        if (it == _pending.end()) return;
        if (--_held[it->caller] <= 0) _held.remove(it->caller);
        _pending.erase(it);
    }

private:
    struct Pending {
        QString caller;
        qint64 seenAt = 0;
    };
    using Place = QHash<QString, Pending>::const_iterator;
    /// The challenge whose device has stopped asking longest, of `caller` (null: of any).
    Place idlest(const QString *caller) const {
        Place found = _pending.cend();
        for (auto it = _pending.cbegin(); it != _pending.cend(); ++it)
            if ((!caller || it->caller == *caller) && (found == _pending.cend() || it->seenAt < found->seenAt)) found = it;
        return found;
    }
    std::variant<QString, Refused> giveUpIdle(Place place, qint64 now, const PastBound &past) {
        if (const qint64 wait = place->seenAt + kIdleChallengeSecs - now; wait > 0) return Refused{past, wait};
        return giveUp(place);
    }
    QString giveUp(Place place) {
        const QString id = place.key();
        leave(id);
        return id;
    }

    qsizetype _room;
    qint64 _perCaller;
    PastBound _pastOwn;
    PastBound _pastAll;
    QHash<QString, Pending> _pending;  // by id
    QHash<QString, int> _held;         // by caller
};

bool sameSecretHash(const QString &a, const QString &b) {
    const QByteArray x = a.toLatin1(), y = b.toLatin1();
    return x.size() == y.size() && sodium_memcmp(x.constData(), y.constData(), x.size()) == 0;
}

/// The account that confirmed a challenge: its public profile fields and its e-mail, which the
/// device that is about to sign in as it (the only one told) shows so that its user sees whose
/// account it is.
Json confirmingAccount(RowStore &rows, AuthService &auth, const QString &userId) {
    const Json user = auth.userJson(userId);
    Json account{{"user_id", toStd(userId)}, {"username", nullptr}, {"display_name", nullptr},
                 {"email", user.is_object() ? user.value("email", Json()) : Json()}};
    if (const TableSpec *profiles = rows.tables().find(QStringLiteral("profiles")))
        if (const std::optional<Json> profile = rows.find(*profiles, Json{{"id", toStd(userId)}})) {
            account["username"] = profile->value("username", Json());
            account["display_name"] = profile->value("display_name", Json());
        }
    return account;
}

struct StoredChallenge {
    QString id;
    QString secretHash;
    std::optional<QString> deviceName;
    QString status;  // "pending", "confirmed" or "delivered" (the token was handed out)
    QString userId;
    qint64 expiresAt = 0;
};

std::optional<StoredChallenge> loadChallenge(SQLite::Database &db, const QString &id) {
    SQLite::Statement q(db, "SELECT secret_hash, device_name, status, user_id, expires_at FROM login_challenges WHERE id = ?");
    q.bind(1, id.toStdString());
    if (!q.executeStep()) return std::nullopt;
    StoredChallenge c;
    c.id = id;
    c.secretHash = QString::fromStdString(q.getColumn(0).getString());
    if (!q.getColumn(1).isNull()) c.deviceName = QString::fromStdString(q.getColumn(1).getString());
    c.status = QString::fromStdString(q.getColumn(2).getString());
    c.userId = q.getColumn(3).isNull() ? QString() : QString::fromStdString(q.getColumn(3).getString());
    c.expiresAt = q.getColumn(4).getInt64();
    return c;
}

void setChallengeStatus(SQLite::Database &db, const QString &id, const char *status, const QString &userId = {}) {
    SQLite::Statement q(db, "UPDATE login_challenges SET status = ?, user_id = COALESCE(?, user_id) WHERE id = ?");
    q.bind(1, status);
    if (userId.isEmpty()) q.bind(2);
    else q.bind(2, userId.toStdString());
    q.bind(3, id.toStdString());
    q.exec();
}

FunctionResult createChallenge(const FunctionCall &call, PendingChallenges &pending) {
    SQLite::Database &db = call.rows->db();
    const Json name = call.body.value("device_name", Json());
    if (!name.is_null() && !name.is_string()) return challengeError(400, QStringLiteral("device_name must be a text"));
    // The confirming user reads the name: one plain line.
    const QString deviceName = name.is_string() ? cutUtf16(plainLine(fromStd(name.get<std::string>())), kMaxDeviceNameLength) : QString();
    const qint64 now = call.auth->nowSecs();
    const std::variant<QString, PendingChallenges::Refused> room = pending.makeRoom(call.request.peerAddress, now);
    if (const auto *refused = std::get_if<PendingChallenges::Refused>(&room)) {
        const qint64 wait = refused->past.retryAfter(refused->waitSecs);
        FunctionResult answer = challengeError(refused->past.status, QStringLiteral("Too many login challenges are waiting; try again later"));
        answer.body["retry_after"] = wait;
        answer.headers.append({"Retry-After", QByteArray::number(wait)});
        return answer;
    }
    if (const QString &left = std::get<QString>(room); !left.isEmpty()) {
        SQLite::Statement drop(db, "DELETE FROM login_challenges WHERE id = ? AND status = 'pending'");
        drop.bind(1, left.toStdString());
        drop.exec();
    }
    {
        // Challenges past their life are of no use to anyone: drop them as new ones come.
        SQLite::Statement purge(db, "DELETE FROM login_challenges WHERE expires_at < ?");
        purge.bind(1, static_cast<int64_t>(now - 3600));
        purge.exec();
    }
    const QString id = newUuid();
    const QString secret = randomToken(32);
    SQLite::Statement q(db, "INSERT INTO login_challenges(id, secret_hash, device_name, status, created_at, expires_at) "
                            "VALUES(?, ?, ?, 'pending', ?, ?)");
    q.bind(1, id.toStdString());
    q.bind(2, sha256Hex(secret.toLatin1()).toStdString());
    if (deviceName.isEmpty()) q.bind(3);
    else q.bind(3, deviceName.toStdString());
    q.bind(4, static_cast<int64_t>(now));
    // The service's settings may shorten (or lengthen) a challenge's life.
    qint64 lifetime = kChallengeLifetimeSecs;
    const Json configured = call.settings.value("login_challenge_lifetime_secs", Json());
    if (configured.is_number_integer() && configured.get<qint64>() > 0) lifetime = configured.get<qint64>();
    q.bind(5, static_cast<int64_t>(now + lifetime));
    q.exec();
    pending.add(id, call.request.peerAddress, now);
    return FunctionResult(200, Json{{"challenge_id", id}, {"poll_secret", secret}, {"expires_in", lifetime}});
}

FunctionResult getChallenge(const FunctionCall &call, PendingChallenges &pending) {
    SQLite::Database &db = call.rows->db();
    const QString id = jsonString(call.body, "challenge_id");
    if (id.isEmpty()) return challengeError(400, QStringLiteral("challenge_id is required"));
    auto challenge = loadChallenge(db, id);
    if (!challenge) return challengeError(404, QStringLiteral("No such login challenge"));
    const Json secret = call.body.value("poll_secret", Json());
    const bool withSecret = secret.is_string();
    if (withSecret && !sameSecretHash(sha256Hex(QByteArray::fromStdString(secret.get<std::string>())), challenge->secretHash))
        return challengeError(403, QStringLiteral("The poll secret does not match"));

    Json answer = Json::object();
    const bool expired = call.auth->nowSecs() >= challenge->expiresAt;
    // Its device still asks for it: it keeps its place.
    if (withSecret && pending.pending(id)) {
        if (expired || challenge->status != QLatin1String("pending")) pending.leave(id);
        else pending.askedFor(id, call.auth->nowSecs());
    }
    if (expired) answer["status"] = "expired";
    else if (challenge->status == QLatin1String("pending")) answer["status"] = "pending";
    else answer["status"] = "confirmed";
    answer["device_name"] = challenge->deviceName ? Json(*challenge->deviceName) : Json();
    if (withSecret && challenge->status != QLatin1String("pending") && !challenge->userId.isEmpty())
        answer["confirmed_by"] = confirmingAccount(*call.rows, *call.auth, challenge->userId);
    if (withSecret && !expired && challenge->status == QLatin1String("confirmed")) {
        // Handed out once: a second poll (or anyone else) sees the challenge confirmed, no token.
        // Marked so with the token made, or not at all: a poll that fails leaves it to the next.
        WriteTransaction tx(call.rows->transactions());
        setChallengeStatus(db, id, "delivered");
        answer["hashed_token"] = call.auth->issueMagicLinkTokenHash(challenge->userId, kTokenLifetimeSecs);
        tx.commit();
        logLine(QStringLiteral("[backend] login challenge delivered to its device"));
    }
    return FunctionResult(200, answer);
}

FunctionResult confirmChallenge(const FunctionCall &call, PendingChallenges &pending) {
    if (!call.caller.isSignedIn()) return challengeError(401, QStringLiteral("Confirming a login needs a signed-in user"));
    SQLite::Database &db = call.rows->db();
    const QString id = jsonString(call.body, "challenge_id");
    if (id.isEmpty()) return challengeError(400, QStringLiteral("challenge_id is required"));
    auto challenge = loadChallenge(db, id);
    if (!challenge) return challengeError(404, QStringLiteral("No such login challenge"));
    if (call.auth->nowSecs() >= challenge->expiresAt || challenge->status != QLatin1String("pending"))
        return challengeError(409, QStringLiteral("The login challenge is no longer pending"));
    setChallengeStatus(db, id, "confirmed", call.caller.userId);
    pending.leave(id);
    logLine(QStringLiteral("[backend] login challenge confirmed by user ") + call.caller.userId);
    return FunctionResult(200, Json{{"status", "confirmed"}});
}

QCoro::Task<FunctionResult> loginChallenge(FunctionCall call, PendingChallenges &pending) {
    if (!call.body.is_object()) co_return challengeError(400, QStringLiteral("The body must be a JSON object"));
    const QString action = jsonString(call.body, "action");
    if (action == QLatin1String("create")) co_return createChallenge(call, pending);
    if (action == QLatin1String("get")) co_return getChallenge(call, pending);
    if (action == QLatin1String("confirm")) co_return confirmChallenge(call, pending);
    co_return challengeError(400, QStringLiteral("Unknown action"));
}

}  // namespace

void registerLoginChallenges(BackendService &service) {
    service.rows().db().exec(R"(
CREATE TABLE IF NOT EXISTS login_challenges(
  id TEXT PRIMARY KEY, secret_hash TEXT NOT NULL, device_name TEXT, status TEXT NOT NULL,
  user_id TEXT, created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL);
)");
    auto pending = std::make_shared<PendingChallenges>(LimitTable(service.options()).loginChallenges);
    service.functions().add(QStringLiteral("login-challenge"),
                            [pending](FunctionCall call) { return loginChallenge(std::move(call), *pending); });
}

}  // namespace tl::backend
