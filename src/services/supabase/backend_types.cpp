/*
 * Converts sessions between the service's JSON and AuthSession, and gives events and secrets a
 * form fit for logs. fromJson reads both a fresh token answer and what toJson wrote. toJson leaves
 * out "expires_in", so a reloaded session keeps its first expiry instead of starting a new life.
 */
#include "services/supabase/backend_types.h"

#include <QCryptographicHash>

namespace tl {

std::optional<AuthSession> AuthSession::fromJson(const Json &j, qint64 receivedAt) {
    if (!j.is_object()) return std::nullopt;
    AuthSession s;
    s.accessToken = jsonString(j, "access_token");
    s.refreshToken = jsonString(j, "refresh_token");
    // Both tokens are required: an answer that carries only a user yields no session.
    if (s.accessToken.isEmpty() || s.refreshToken.isEmpty()) return std::nullopt;
    // A fresh answer says how long the token lives; a stored session (no "expires_in") holds the
    // expiry as it was reckoned here.
    if (const qint64 expiresIn = jsonInt(j, "expires_in", 0); expiresIn > 0) {
        // Received at 1000 with "expires_in" 3600, the token expires at 4600.
        s.expiresAt = receivedAt + expiresIn;
        s.receivedAt = receivedAt;
    } else {
        s.expiresAt = jsonInt(j, "expires_at", 0);
        s.receivedAt = jsonInt(j, "received_at", 0);
    }
    // With no expiry given either way, the token counts as good for an hour from receivedAt.
    if (s.expiresAt == 0) s.expiresAt = receivedAt + 3600;
    if (auto user = j.find("user"); user != j.end() && user->is_object()) {
        s.user.id = jsonString(*user, "id");
        s.user.email = jsonString(*user, "email");
        s.user.raw = *user;
    }
    return s;
}

Json AuthSession::toJson() const {
    Json j = Json::object();
    j["access_token"] = accessToken;
    j["refresh_token"] = refreshToken;
    j["expires_at"] = expiresAt;
    if (receivedAt > 0) j["received_at"] = receivedAt;
    // The raw user goes back whole, so fields beyond id and email survive a round trip.
    j["user"] = user.raw.is_object() && !user.raw.empty() ? user.raw : Json{{"id", user.id.toStdString()}, {"email", user.email.toStdString()}};
    return j;
}

// The bound is inclusive and covers tokens already expired: with expiresAt 4600 and 60 seconds,
// this turns true at 4540.
bool AuthSession::expiresWithin(qint64 seconds, qint64 now) const { return expiresAt - now <= seconds; }

QString authChangeEventName(AuthChangeEvent event) {
    switch (event) {
    case AuthChangeEvent::InitialSession: return QStringLiteral("initialSession");
    case AuthChangeEvent::SignedIn: return QStringLiteral("signedIn");
    case AuthChangeEvent::SignedOut: return QStringLiteral("signedOut");
    case AuthChangeEvent::TokenRefreshed: return QStringLiteral("tokenRefreshed");
    case AuthChangeEvent::UserUpdated: return QStringLiteral("userUpdated");
    case AuthChangeEvent::PasswordRecovery: return QStringLiteral("passwordRecovery");
    }
    return QStringLiteral("unknown");
}

QString secretFingerprint(const QString &secret) {
    if (secret.isEmpty()) return QStringLiteral("(none)");
    const QByteArray digest = QCryptographicHash::hash(secret.toUtf8(), QCryptographicHash::Sha256).toHex();
    // Six hex digits are 24 bits: enough to match log lines, not to prove two secrets equal.
    return QStringLiteral("…") + QString::fromLatin1(digest.left(6));
}

}  // namespace tl
