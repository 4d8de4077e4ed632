#pragma once
// Records of the backend client: configuration, sessions, authentication events and the
// outcome of one request.
#include <QDateTime>
#include <QString>

#include <optional>

#include "utils/json.h"

namespace tl {

struct BackendConfig {
    QString url;             // e.g. "http://127.0.0.1:54321" (no trailing slash)
    QString publishableKey;  // sent as "apikey" on every request
    bool operator==(const BackendConfig &) const = default;
};

struct AuthUser {
    QString id;
    QString email;
    Json raw = Json::object();
    bool operator==(const AuthUser &) const = default;
};

struct AuthSession {
    QString accessToken;
    QString refreshToken;
    /// Seconds since the epoch on this device's clock. A token's life is measured from when it
    /// arrived here (its "expires_in"), never against the server's clock: a device whose clock is
    /// off would otherwise see every new token as expired, or as good long after it is.
    qint64 expiresAt = 0;
    /// This device's clock when the token arrived (0: not known). A clock now behind it was set
    /// back since, and can no longer tell how long the token has left.
    qint64 receivedAt = 0;
    AuthUser user;
    bool operator==(const AuthSession &) const = default;

    /// `receivedAt`: this device's clock when the answer arrived.
    static std::optional<AuthSession> fromJson(const Json &j, qint64 receivedAt = QDateTime::currentSecsSinceEpoch());
    Json toJson() const;
    bool expiresWithin(qint64 seconds, qint64 now = QDateTime::currentSecsSinceEpoch()) const;
};

enum class AuthChangeEvent { InitialSession, SignedIn, SignedOut, TokenRefreshed, UserUpdated, PasswordRecovery };
enum class SignOutReason { None, UserInitiated, SessionExpired, SessionMissing };

struct AuthState {
    AuthChangeEvent event = AuthChangeEvent::InitialSession;
    std::optional<AuthSession> session;
    SignOutReason reason = SignOutReason::None;
};

QString authChangeEventName(AuthChangeEvent event);

/// An error answered by the backend (or the transport: status 0).
struct BackendError {
    int status = 0;
    QString code;     // the service's error code ("23505", "invalid_grant", …) when it gave one
    QString message;
    Json body;        // the error body as sent, or null
};

/// Thrown by the client's operations when the backend or the transport fails.
class BackendException : public std::runtime_error {
public:
    explicit BackendException(BackendError error)
        : std::runtime_error(error.message.toStdString()), _error(std::move(error)) {}
    const BackendError &error() const { return _error; }

private:
    BackendError _error;
};

/// A short, non-reversible fingerprint of a secret for log lines ("…a1b2c3").
QString secretFingerprint(const QString &secret);

}  // namespace tl
