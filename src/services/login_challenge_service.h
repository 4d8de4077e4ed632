#pragma once
// The client side of the QR sign-in exchange over the backend function "login-challenge": the
// device that wants to sign in creates a challenge and polls it; a signed-in device reads the
// challenge id from the QR code, looks at it and confirms it; the first device then exchanges
// the one-time token it receives for a session of its own.
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "utils/errors.h"

namespace tl {

class BackendClient;

/// An answer of the function that does not have the expected shape.
class ChallengeTypeError : public TlError {
public:
    using TlError::TlError;
};

struct LoginChallenge {
    QString status = QStringLiteral("pending");
    std::optional<QString> hashedToken;
    std::optional<QString> deviceName;
    /// The account that confirmed it: its display name (else its user name) with its e-mail,
    /// else its id; told only to the device that created the challenge.
    std::optional<QString> confirmedBy;

    bool isPending() const { return status == QLatin1String("pending"); }
    bool isConfirmed() const { return status == QLatin1String("confirmed"); }
    bool isExpired() const { return status == QLatin1String("expired"); }
    bool operator==(const LoginChallenge &) const = default;
};

/// A new challenge: its id (the QR code's whole content) and the secret that only the creating
/// device holds; the token is handed out only to a poll that presents the secret.
struct CreatedChallenge {
    QString challengeId;
    QString pollSecret;
};

class LoginChallengeService {
public:
    explicit LoginChallengeService(BackendClient *client) : _client(client) {}

    QCoro::Task<CreatedChallenge> createChallenge(QString deviceName);
    /// With the poll secret (the creating device) a confirmed challenge carries the token once.
    QCoro::Task<LoginChallenge> getChallenge(QString challengeId, std::optional<QString> pollSecret = std::nullopt);
    QCoro::Task<void> confirmChallenge(QString challengeId);
    /// Verifies the one-time token; the client stores the new session and announces the sign-in.
    QCoro::Task<void> exchangeSession(QString hashedToken);

private:
    BackendClient *_client;
};

/// The service bound to the process-wide backend client.
LoginChallengeService loginChallengeServiceProvider();

}  // namespace tl
