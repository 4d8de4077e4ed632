#pragma once
// The service's secrets: the token signing secret, the publishable key that every client
// sends, and the service key that passes every access rule. Generated at first start into
// the data folder (owner-only file) and never built in.
#include <QByteArray>
#include <QString>

#include <optional>

#include "utils/json.h"

namespace tl::backend {

struct BackendKeys {
    QByteArray jwtSecret;     // raw bytes
    QString publishableKey;
    QString serviceKey;       // a signed token of the service role
};

/// Reads "keys.json" from the data folder, creating it (mode 0600) on first start.
/// Throws StateError when the file exists but cannot be read.
BackendKeys loadOrCreateKeys(const QString &dataDir);

/// Writes bytes to `path` through a temporary file created owner-only, then renamed.
bool writePrivateFile(const QString &path, const QByteArray &bytes, QString *error = nullptr);

/// Random bytes from the system's secure source, base64url-encoded without padding.
QString randomToken(int bytes = 32);
/// SHA-256 of the text, lower-case hex: how tokens are kept at rest.
QString sha256Hex(const QByteArray &data);

/// HS256 JSON web tokens.
QString signJwt(const Json &claims, const QByteArray &secret);
/// The claims when the signature holds, the algorithm is HS256 and "exp" (when present)
/// lies after `nowSecs`; `expired` tells an expired but otherwise valid token apart.
std::optional<Json> verifyJwt(const QString &token, const QByteArray &secret, qint64 nowSecs, bool *expired = nullptr);

}  // namespace tl::backend
