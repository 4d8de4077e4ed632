#pragma once
// The one backend client of the process: authentication (password, PKCE, one-time token
// hashes, refresh), tables, procedures, functions and storage over the backend's HTTP API.
// Realtime channels live in RealtimeClient.
#include <QNetworkAccessManager>
#include <QObject>
#include <QTimer>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/supabase/backend_types.h"
#include "services/supabase/query_builder.h"
#include "services/supabase/refresh_timeout_http_client.h"

namespace tl {

class RealtimeClient;

/// The answer of a sign-up: a service that confirms addresses first answers with the user alone.
struct SignUpResult {
    std::optional<AuthSession> session;
    std::optional<AuthUser> user;
};

struct FunctionResponse {
    int status = 0;
    Json data;
};

class BackendClient : public QObject {
    Q_OBJECT
public:
    /// `sessionFile`: where the session is kept between runs (written with mode 0600);
    /// empty keeps it in memory only.
    BackendClient(BackendConfig config, QString sessionFile, QObject *parent = nullptr);
    ~BackendClient() override;

    const BackendConfig &config() const { return _config; }
    RefreshTimeoutHttpClient &http() { return *_http; }

    // Authentication.
    /// Restores the stored session (refreshing it when it has expired) and reports the
    /// initial-session event.
    QCoro::Task<void> initialize();
    std::optional<AuthSession> currentSession() const { return _session; }
    std::optional<QString> currentUserId() const;
    const AuthState &lastAuthState() const { return _lastState; }
    QCoro::Task<AuthSession> signUp(const QString &email, const QString &password);
    /// Sign-up with user metadata ("data"); stores the session when the answer carries one and
    /// never signs in by itself.
    QCoro::Task<SignUpResult> signUpWithMetadata(const QString &email, const QString &password, const Json &metadata);
    QCoro::Task<AuthSession> signInWithPassword(const QString &email, const QString &password);
    /// Trades the refresh token for a new session. One refresh is sent at a time: a call made
    /// while one is under way awaits it and shares its outcome. Only the service refusing the
    /// session signs out; a network or server failure keeps the session for a later try.
    QCoro::Task<AuthSession> refreshSession();
    /// Starts a PKCE flow: keeps a fresh code verifier and returns its S256 challenge.
    QString beginPkce();
    QCoro::Task<AuthSession> exchangeCodeForSession(const QString &authCode);
    QCoro::Task<AuthSession> verifyOtpTokenHash(const QString &tokenHash, const QString &type = QStringLiteral("magiclink"));
    QCoro::Task<AuthUser> getUser();
    /// Signs out of the local session (the user's own sign-out).
    QCoro::Task<void> signOut();
    /// Seconds before expiry at which the session is refreshed automatically.
    void setAutoRefreshMargin(int seconds) { _refreshMarginSec = seconds; }
    /// The device's clock, in seconds since the epoch, that tokens' lives are measured on.
    using Clock = std::function<qint64()>;
    void setClock(Clock clock) { _clock = std::move(clock); }
    qint64 nowSecs() const { return _clock(); }

    // Data.
    QueryBuilder from(const QString &table) { return QueryBuilder(this, table); }
    QCoro::Task<Json> rpc(const QString &name, const Json &args = Json::object());
    QCoro::Task<FunctionResponse> invokeFunction(const QString &name, const Json &body = Json::object());

    // Storage. A bucket or object path that is empty or holds a "." or ".." segment (also
    // percent-encoded, or between backslashes) fails with the code "invalid_object_path" before
    // anything is sent.
    QCoro::Task<QString> uploadObject(const QString &bucket, const QString &path, const QByteArray &bytes,
                                      const QString &contentType, const QString &cacheControl = QStringLiteral("3600"),
                                      bool upsert = false);
    QCoro::Task<void> removeObjects(const QString &bucket, const QStringList &paths);
    QString publicUrl(const QString &bucket, const QString &path) const;
    QCoro::Task<QString> createSignedUrl(const QString &bucket, const QString &path, int expiresInSeconds);

    RealtimeClient *realtime();

    /// Sends a request with the key and the session's bearer token; returns the JSON body or
    /// throws BackendException with the service's error. A request the backend answers with a
    /// 401 naming the token expired or invalid is sent once more after a refresh.
    QCoro::Task<Json> sendJson(HttpRequestSpec spec);
    /// The same, with the body as the service sent it.
    QCoro::Task<QByteArray> sendText(HttpRequestSpec spec);
    /// What sendJson throws for a successful answer whose body is not JSON.
    static BackendException invalidJsonAnswer();
    /// The same, without throwing on HTTP errors.
    QCoro::Task<BackendHttpResult> sendRaw(HttpRequestSpec spec);

Q_SIGNALS:
    void authStateChanged(const tl::AuthState &state);
    /// The refresh under way ended, either way (what callers waiting for it resume on).
    void refreshEnded();

private:
    QCoro::Task<AuthSession> tokenGrant(const QString &grantType, const Json &body);
    /// The answer to a refresh that `refused` the token `spent`: the session another refresh or
    /// sign-in got meanwhile (here or in the stored file), if there is one.
    std::optional<AuthSession> sessionThatReplaced(const QString &spent) const;
    void setSession(std::optional<AuthSession> session, AuthChangeEvent event, SignOutReason reason = SignOutReason::None);
    void persistSession() const;
    std::optional<AuthSession> loadSession() const;
    void scheduleRefresh();
    QCoro::Task<void> autoRefresh();
    static BackendError errorFrom(const BackendHttpResult &result);
    /// A 401 that names the token expired or invalid (not a missing key or a refused right).
    static bool refusesTheToken(const BackendHttpResult &result);
    QString authUrl(const QString &path) const { return _config.url + QStringLiteral("/auth/v1") + path; }

    BackendConfig _config;
    QString _sessionFile;
    QNetworkAccessManager _nam;
    std::unique_ptr<RefreshTimeoutHttpClient> _http;
    std::optional<AuthSession> _session;
    AuthState _lastState;
    QString _pkceVerifier;
    QTimer _refreshTimer;
    int _refreshMarginSec = 60;
    Clock _clock = [] { return QDateTime::currentSecsSinceEpoch(); };
    bool _refreshing = false;
    std::exception_ptr _refreshFailure;
    std::unique_ptr<RealtimeClient> _realtime;
};

}  // namespace tl
