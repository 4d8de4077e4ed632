#include "services/supabase/backend_client.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QPointer>
#include <QRandomGenerator>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

#include "services/supabase/realtime_client.h"
#include "utils/atomic_file.h"
#include "utils/log.h"

namespace tl {
namespace {
QString base64Url(const QByteArray &bytes) {
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

/// The service turned the session down for good (a spent, unknown or revoked refresh token, a
/// session or user that is gone), as opposed to not answering, failing itself, asking to slow
/// down or finding fault with the request: only then is the user signed out.
bool refusesTheSession(const BackendError &error) {
    static const QStringList refusals{QStringLiteral("refresh_token_not_found"), QStringLiteral("refresh_token_already_used"),
                                      QStringLiteral("session_not_found"),       QStringLiteral("session_expired"),
                                      QStringLiteral("user_not_found"),          QStringLiteral("user_banned"),
                                      QStringLiteral("invalid_grant")};
    return error.status >= 400 && error.status < 500 && refusals.contains(error.code);
}

BackendException missingSession() {
    return BackendException(BackendError{0, QString(), QStringLiteral("Auth session missing!"), Json()});
}
}  // namespace

BackendClient::BackendClient(BackendConfig config, QString sessionFile, QObject *parent)
    : QObject(parent), _config(std::move(config)), _sessionFile(std::move(sessionFile)),
      _http(std::make_unique<RefreshTimeoutHttpClient>(&_nam)) {
    while (_config.url.endsWith(u'/')) _config.url.chop(1);
    _refreshTimer.setSingleShot(true);
    connect(&_refreshTimer, &QTimer::timeout, this, [this] { autoRefresh(); });
}

BackendClient::~BackendClient() = default;

std::optional<QString> BackendClient::currentUserId() const {
    if (!_session || _session->user.id.isEmpty()) return std::nullopt;
    return _session->user.id;
}

BackendError BackendClient::errorFrom(const BackendHttpResult &result) {
    BackendError error;
    error.status = result.status;
    if (result.status == 0) {
        error.message = result.timedOut ? QStringLiteral("Request timed out") : result.errorString;
        if (error.message.isEmpty()) error.message = QStringLiteral("Network request failed");
        return error;
    }
    error.body = parseJson(result.body).value_or(Json());
    const Json &b = error.body;
    error.code = jsonString(b, "code", jsonString(b, "error_code", jsonString(b, "error")));
    // The authentication service puts its HTTP status under "code" and its machine code under
    // "error_code": the machine code is the one callers tell errors apart by.
    if (b.is_object() && b.contains("code") && b["code"].is_number())
        error.code = jsonString(b, "error_code", QString::number(b["code"].get<qint64>()));
    error.message = jsonString(b, "message", jsonString(b, "msg", jsonString(b, "error_description", jsonString(b, "error"))));
    if (error.message.isEmpty()) error.message = QStringLiteral("HTTP %1").arg(result.status);
    return error;
}

bool BackendClient::refusesTheToken(const BackendHttpResult &result) {
    if (result.status != 401) return false;
    const BackendError error = errorFrom(result);
    return error.code == u"PGRST301" || error.code == u"PGRST303" || error.message.contains(u"JWT", Qt::CaseInsensitive);
}

QCoro::Task<BackendHttpResult> BackendClient::sendRaw(HttpRequestSpec spec) {
    spec.headers.append({"apikey", _config.publishableKey.toUtf8()});
    bool hasAuth = false;
    for (const auto &[k, v] : spec.headers) hasAuth = hasAuth || k.compare("authorization", Qt::CaseInsensitive) == 0;
    if (hasAuth || !_session) {
        if (!hasAuth) spec.headers.append({"Authorization", "Bearer " + _config.publishableKey.toUtf8()});
        co_return co_await _http->send(std::move(spec));
    }
    const QPointer<BackendClient> self(this);
    const QString token = _session->accessToken;
    // The request belongs to this user's session: a sign-out ends it (see setSession).
    const QString userId = _session->user.id;
    spec.owner = userId;
    HttpRequestSpec again = spec;
    spec.headers.append({"Authorization", "Bearer " + token.toUtf8()});
    BackendHttpResult result = co_await _http->send(std::move(spec));
    if (!self || !refusesTheToken(result)) co_return result;
    // The backend holds the token expired or invalid, whatever this device's clock planned: the
    // session is refreshed once (or the one a refresh got meanwhile is taken) and the request
    // sent again with it. A refresh that fails leaves the answer as it came; so does a session
    // that is now another user's: the request was built for this one's rows and rights.
    if (_session && _session->accessToken == token) {
        logLine(QStringLiteral("[auth] the backend refused the token; refreshing"));
        try {
            co_await refreshSession();
        } catch (const std::exception &e) {
            if (self) logLine(QStringLiteral("[auth] the refresh after a refused token failed: ") + QString::fromUtf8(e.what()));
            co_return result;
        }
    }
    if (!self || !_session || _session->accessToken == token || _session->user.id != userId) co_return result;
    again.headers.append({"Authorization", "Bearer " + _session->accessToken.toUtf8()});
    co_return co_await _http->send(std::move(again));
}

QCoro::Task<QByteArray> BackendClient::sendText(HttpRequestSpec spec) {
    const BackendHttpResult result = co_await sendRaw(std::move(spec));
    if (result.status < 200 || result.status >= 300) throw BackendException(errorFrom(result));
    co_return result.body;
}

QCoro::Task<Json> BackendClient::sendJson(HttpRequestSpec spec) {
    const QByteArray body = co_await sendText(std::move(spec));
    if (body.trimmed().isEmpty()) co_return Json();
    // A large answer (a pulled page, a first sync's conversations) is parsed on a worker: on the
    // event loop it held back everything else running there for milliseconds at a time.
    constexpr qsizetype kParsedOnAWorker = 64 * 1024;
    std::optional<Json> parsed;
    if (body.size() < kParsedOnAWorker) {
        parsed = parseJson(body);
    } else {
        auto parsing = QtConcurrent::run([body] { return parseJson(body); });
        parsed = co_await parsing;
    }
    if (!parsed) throw invalidJsonAnswer();
    co_return *parsed;
}

BackendException BackendClient::invalidJsonAnswer() {
    return BackendException(BackendError{200, QString(), QStringLiteral("Invalid JSON in response"), Json()});
}

// Authentication --------------------------------------------------------------------------

QCoro::Task<void> BackendClient::initialize() {
    auto stored = loadSession();
    // A clock now behind the one the token was received by (set back, or another time zone's
    // idea of the hour) cannot tell how long the token has left: it is refreshed now too.
    if (stored && (stored->expiresWithin(_refreshMarginSec, nowSecs()) || stored->receivedAt > nowSecs())) {
        _session = stored;
        try {
            co_await refreshSession();
            co_return;
        } catch (const std::exception &) {
            // A refused session is gone (the refresh signed out); on any other failure it is
            // kept and refreshed later.
            stored = _session;
        }
    }
    _session = stored;
    _lastState = AuthState{AuthChangeEvent::InitialSession, _session, SignOutReason::None};
    if (_realtime && _session) _realtime->setAuth(_session->accessToken);
    scheduleRefresh();
    Q_EMIT authStateChanged(_lastState);
}

QCoro::Task<AuthSession> BackendClient::tokenGrant(const QString &grantType, const Json &body) {
    HttpRequestSpec spec;
    spec.method = "POST";
    spec.url = QUrl(authUrl(QStringLiteral("/token?grant_type=") + grantType));
    spec.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + _config.publishableKey.toUtf8()}};
    spec.body = jsonBytes(body);
    const Json answer = co_await sendJson(std::move(spec));
    auto session = AuthSession::fromJson(answer, nowSecs());
    if (!session) throw BackendException(BackendError{200, QString(), QStringLiteral("The sign-in answer holds no session"), answer});
    co_return *session;
}

QCoro::Task<AuthSession> BackendClient::signUp(const QString &email, const QString &password) {
    HttpRequestSpec spec;
    spec.method = "POST";
    spec.url = QUrl(authUrl(QStringLiteral("/signup")));
    spec.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + _config.publishableKey.toUtf8()}};
    spec.body = jsonBytes(Json{{"email", email.toStdString()}, {"password", password.toStdString()}});
    const Json answer = co_await sendJson(std::move(spec));
    auto session = AuthSession::fromJson(answer, nowSecs());
    if (!session) {
        // A service that confirms addresses first answers with the user alone: sign in then.
        co_return co_await signInWithPassword(email, password);
    }
    setSession(*session, AuthChangeEvent::SignedIn);
    co_return *session;
}

QCoro::Task<SignUpResult> BackendClient::signUpWithMetadata(const QString &email, const QString &password, const Json &metadata) {
    HttpRequestSpec spec;
    spec.method = "POST";
    spec.url = QUrl(authUrl(QStringLiteral("/signup")));
    spec.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + _config.publishableKey.toUtf8()}};
    spec.body = jsonBytes(Json{{"email", email.toStdString()}, {"password", password.toStdString()}, {"data", metadata}});
    const Json answer = co_await sendJson(std::move(spec));
    SignUpResult result;
    result.session = AuthSession::fromJson(answer, nowSecs());
    if (result.session) {
        result.user = result.session->user;
        setSession(*result.session, AuthChangeEvent::SignedIn);
    } else if (answer.is_object()) {
        const Json &u = answer.contains("user") && answer["user"].is_object() ? answer["user"] : answer;
        if (!jsonString(u, "id").isEmpty()) result.user = AuthUser{jsonString(u, "id"), jsonString(u, "email"), u};
    }
    co_return result;
}

QCoro::Task<AuthSession> BackendClient::signInWithPassword(const QString &email, const QString &password) {
    const QString grant = QStringLiteral("password");
    const Json body = {{"email", email.toStdString()}, {"password", password.toStdString()}};
    const AuthSession session = co_await tokenGrant(grant, body);
    setSession(session, AuthChangeEvent::SignedIn);
    co_return session;
}

QCoro::Task<AuthSession> BackendClient::refreshSession() {
    QPointer<BackendClient> self(this);
    if (_refreshing) {
        // A refresh token is spent by its first use: a second request with it would be refused
        // (and the service ends the session on a reuse). This call shares the one under way.
        co_await qCoro(this, &BackendClient::refreshEnded);
        if (!self) throw missingSession();
        if (_refreshFailure) std::rethrow_exception(_refreshFailure);
        if (!_session) throw missingSession();
        co_return AuthSession(*_session);  // a copy: the task's return moves from what it is given
    }
    if (!_session) throw missingSession();
    const QString spent = _session->refreshToken;
    const QString refreshedUser = _session->user.id;
    logLine(QStringLiteral("[auth] refreshing session token=") + secretFingerprint(spent));
    _refreshing = true;
    std::optional<AuthSession> fresh;
    std::exception_ptr failure;
    try {
        const QString grant = QStringLiteral("refresh_token");
        const Json body = {{"refresh_token", spent.toStdString()}};
        fresh = co_await tokenGrant(grant, body);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        if (failure) std::rethrow_exception(failure);
        co_return *fresh;
    }
    _refreshing = false;
    if (fresh && (!_session || _session->user.id != refreshedUser)) {
        // The user signed out (or another signed in) while the refresh was under way: the
        // refreshed session must not come back.
        logLine(QStringLiteral("[auth] a refresh ended after its session did; dropped"));
        fresh.reset();
        failure = std::make_exception_ptr(missingSession());
    } else if (fresh) {
        setSession(*fresh, AuthChangeEvent::TokenRefreshed);
    } else {
        try {
            std::rethrow_exception(failure);
        } catch (const BackendException &e) {
            if (refusesTheSession(e.error()) && _session) {
                if (auto replaced = sessionThatReplaced(spent)) {
                    // Another refresh or sign-in used the token first: its session stands.
                    logLine(QStringLiteral("[auth] refresh refused, the session another refresh got is kept"));
                    failure = nullptr;
                    if (replaced != _session) setSession(*replaced, AuthChangeEvent::TokenRefreshed);
                } else {
                    setSession(std::nullopt, AuthChangeEvent::SignedOut, SignOutReason::SessionExpired);
                }
            }
        } catch (...) {
        }
    }
    _refreshFailure = failure;
    Q_EMIT refreshEnded();
    if (failure) std::rethrow_exception(failure);
    if (!_session) throw missingSession();
    co_return AuthSession(*_session);
}

std::optional<AuthSession> BackendClient::sessionThatReplaced(const QString &spent) const {
    if (_session && _session->refreshToken != spent) return _session;
    const std::optional<AuthSession> stored = loadSession();
    if (stored && _session && stored->refreshToken != spent && stored->user.id == _session->user.id) return stored;
    return std::nullopt;
}

QString BackendClient::beginPkce() {
    QByteArray random(32, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(random.data()), random.size() / 4);
    _pkceVerifier = base64Url(random);
    return base64Url(QCryptographicHash::hash(_pkceVerifier.toLatin1(), QCryptographicHash::Sha256));
}

QCoro::Task<AuthSession> BackendClient::exchangeCodeForSession(const QString &authCode) {
    if (_pkceVerifier.isEmpty()) throw BackendException(BackendError{0, QString(), QStringLiteral("PKCE code verifier not found"), Json()});
    const QString verifier = std::exchange(_pkceVerifier, QString());
    const QString grant = QStringLiteral("pkce");
    const Json body = {{"auth_code", authCode.toStdString()}, {"code_verifier", verifier.toStdString()}};
    const AuthSession session = co_await tokenGrant(grant, body);
    setSession(session, AuthChangeEvent::SignedIn);
    co_return session;
}

QCoro::Task<AuthSession> BackendClient::verifyOtpTokenHash(const QString &tokenHash, const QString &type) {
    HttpRequestSpec spec;
    spec.method = "POST";
    spec.url = QUrl(authUrl(QStringLiteral("/verify")));
    spec.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + _config.publishableKey.toUtf8()}};
    spec.body = jsonBytes(Json{{"type", type.toStdString()}, {"token_hash", tokenHash.toStdString()}});
    const Json answer = co_await sendJson(std::move(spec));
    auto session = AuthSession::fromJson(answer, nowSecs());
    if (!session) throw BackendException(BackendError{200, QString(), QStringLiteral("The verification answer holds no session"), answer});
    setSession(*session, AuthChangeEvent::SignedIn);
    co_return *session;
}

QCoro::Task<AuthUser> BackendClient::getUser() {
    HttpRequestSpec spec;
    spec.url = QUrl(authUrl(QStringLiteral("/user")));
    const Json answer = co_await sendJson(std::move(spec));
    AuthUser user{jsonString(answer, "id"), jsonString(answer, "email"), answer};
    co_return user;
}

QCoro::Task<void> BackendClient::signOut() {
    if (_session) {
        HttpRequestSpec spec;
        spec.method = "POST";
        spec.url = QUrl(authUrl(QStringLiteral("/logout?scope=local")));
        try {
            co_await sendRaw(std::move(spec));  // the local sign-out happens whatever the service says
        } catch (...) {
        }
    }
    setSession(std::nullopt, AuthChangeEvent::SignedOut, SignOutReason::UserInitiated);
}

void BackendClient::setSession(std::optional<AuthSession> session, AuthChangeEvent event, SignOutReason reason) {
    const std::optional<QString> previousUser = currentUserId();
    _session = std::move(session);
    // The requests under way were made for the session that ended: none of them may finish
    // (or be answered) as if it still stood.
    if (previousUser && currentUserId() != previousUser) _http->abortRequestsOf(*previousUser);
    persistSession();
    _lastState = AuthState{event, _session, reason};
    if (_realtime) {
        _realtime->setAuth(_session ? _session->accessToken : QString());
        _realtime->setSuspended(!_session);
    }
    scheduleRefresh();
    Q_EMIT authStateChanged(_lastState);
}

void BackendClient::scheduleRefresh() {
    _refreshTimer.stop();
    if (!_session) return;
    // Refresh a margin before expiry, but never spend more than half of the remaining life
    // waiting for a margin: a short-lived token would otherwise be refreshed in a loop.
    const qint64 remaining = _session->expiresAt - nowSecs();
    const qint64 dueInSec = remaining - std::min<qint64>(_refreshMarginSec, remaining / 2);
    _refreshTimer.start(int(std::clamp<qint64>(dueInSec, 0, 24 * 3600) * 1000));
}

QCoro::Task<void> BackendClient::autoRefresh() {
    try {
        co_await refreshSession();
    } catch (const std::exception &e) {
        // Not a refusal of the session (that signs out): the service could not be asked now.
        if (_session) {
            logLine(QStringLiteral("[auth] refresh failed, retrying: ") + QString::fromUtf8(e.what()));
            _refreshTimer.start(10000);
        }
    }
}

void BackendClient::persistSession() const {
    if (_sessionFile.isEmpty()) return;
    if (!_session) {
        QFile::remove(_sessionFile);
        return;
    }
    // The session holds a refresh token: the file is readable by its owner only.
    if (writeFileAtomic(_sessionFile, jsonBytes(_session->toJson())))
        QFile::setPermissions(_sessionFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

std::optional<AuthSession> BackendClient::loadSession() const {
    if (_sessionFile.isEmpty()) return std::nullopt;
    const auto bytes = readFileBytes(_sessionFile);
    if (!bytes) return std::nullopt;
    return AuthSession::fromJson(parseJson(*bytes).value_or(Json()));
}

// Procedures, functions, storage ---------------------------------------------------------

QCoro::Task<Json> BackendClient::rpc(const QString &name, const Json &args) {
    HttpRequestSpec spec;
    spec.method = "POST";
    spec.url = QUrl(_config.url + QStringLiteral("/rest/v1/rpc/") + QString::fromLatin1(QUrl::toPercentEncoding(name)));
    spec.headers = {{"Content-Type", "application/json"}};
    spec.body = jsonBytes(args);
    co_return co_await sendJson(std::move(spec));
}

QCoro::Task<FunctionResponse> BackendClient::invokeFunction(const QString &name, const Json &body) {
    HttpRequestSpec spec;
    spec.method = "POST";
    spec.url = QUrl(_config.url + QStringLiteral("/functions/v1/") + QString::fromLatin1(QUrl::toPercentEncoding(name)));
    spec.headers = {{"Content-Type", "application/json"}};
    spec.body = jsonBytes(body);
    const BackendHttpResult result = co_await sendRaw(std::move(spec));
    if (result.status == 0) throw BackendException(errorFrom(result));
    co_return FunctionResponse{result.status, parseJson(result.body).value_or(Json(QString::fromUtf8(result.body).toStdString()))};
}

// Object paths come from synced rows and peers. A "." or ".." segment, in any spelling the
// URL resolution or the storage service would read as one, would aim the request, with the
// user's token, at another endpoint; such a path, or an empty one, is never sent.
static void requireObjectPath(const QString &bucket, const QString &path) {
    const auto notAName = [](const QString &name) {
        const QStringList segments = QUrl::fromPercentEncoding(name.toUtf8()).replace(u'\\', u'/').split(u'/', Qt::SkipEmptyParts);
        return segments.isEmpty() || std::any_of(segments.begin(), segments.end(), [](const QString &s) { return s == u"." || s == u".."; });
    };
    if (notAName(bucket) || bucket.contains(u'/') || notAName(path))
        throw BackendException(BackendError{0, QStringLiteral("invalid_object_path"),
                                            QStringLiteral("not a storage object's path: ") + bucket + u'/' + path, Json()});
}

static QString objectPath(const QString &bucket, const QString &path) {
    requireObjectPath(bucket, path);
    QStringList parts;
    for (const QString &segment : path.split(u'/', Qt::SkipEmptyParts)) parts << QString::fromLatin1(QUrl::toPercentEncoding(segment));
    return QString::fromLatin1(QUrl::toPercentEncoding(bucket)) + u'/' + parts.join(u'/');
}

QCoro::Task<QString> BackendClient::uploadObject(const QString &bucket, const QString &path, const QByteArray &bytes,
                                                 const QString &contentType, const QString &cacheControl, bool upsert) {
    HttpRequestSpec spec;
    spec.method = "POST";
    spec.url = QUrl(_config.url + QStringLiteral("/storage/v1/object/") + objectPath(bucket, path));
    spec.headers = {{"Content-Type", contentType.toUtf8()},
                    {"cache-control", "max-age=" + cacheControl.toUtf8()},
                    {"x-upsert", upsert ? "true" : "false"}};
    spec.body = bytes;
    const Json answer = co_await sendJson(std::move(spec));
    co_return jsonString(answer, "Key", bucket + u'/' + path);
}

QCoro::Task<void> BackendClient::removeObjects(const QString &bucket, const QStringList &paths) {
    HttpRequestSpec spec;
    spec.method = "DELETE";
    spec.url = QUrl(_config.url + QStringLiteral("/storage/v1/object/") + QString::fromLatin1(QUrl::toPercentEncoding(bucket)));
    spec.headers = {{"Content-Type", "application/json"}};
    Json prefixes = Json::array();
    for (const QString &p : paths) {
        requireObjectPath(bucket, p);
        prefixes.push_back(p.toStdString());
    }
    spec.body = jsonBytes(Json{{"prefixes", prefixes}});
    co_await sendJson(std::move(spec));
}

QString BackendClient::publicUrl(const QString &bucket, const QString &path) const {
    return _config.url + QStringLiteral("/storage/v1/object/public/") + objectPath(bucket, path);
}

QCoro::Task<QString> BackendClient::createSignedUrl(const QString &bucket, const QString &path, int expiresInSeconds) {
    HttpRequestSpec spec;
    spec.method = "POST";
    spec.url = QUrl(_config.url + QStringLiteral("/storage/v1/object/sign/") + objectPath(bucket, path));
    spec.headers = {{"Content-Type", "application/json"}};
    spec.body = jsonBytes(Json{{"expiresIn", expiresInSeconds}});
    const Json answer = co_await sendJson(std::move(spec));
    const QString signedPath = jsonString(answer, "signedURL", jsonString(answer, "signedUrl"));
    if (signedPath.startsWith(QStringLiteral("http"))) co_return signedPath;
    co_return _config.url + QStringLiteral("/storage/v1") + signedPath;
}

RealtimeClient *BackendClient::realtime() {
    if (!_realtime) {
        _realtime = std::make_unique<RealtimeClient>(_config.url, _config.publishableKey);
        if (_session) _realtime->setAuth(_session->accessToken);
    }
    return _realtime.get();
}

}  // namespace tl
