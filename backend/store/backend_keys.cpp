/*
 * Loads the service's secrets from the data folder or makes them on a first start, and signs and
 * checks the tokens that rest on them. loadOrCreateKeys ties the rest together: with no key file
 * it draws the signing secret, signs the service key with it and stores everything through
 * writePrivateFile; with one it only reads the values back. signJwt and verifyJwt share the HMAC
 * helper and the base64url form, so they agree as long as both get the same secret.
 */
#include "store/backend_keys.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/errors.h"

namespace tl::backend {
namespace {

QByteArray b64url(const QByteArray &bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// The init call takes a key of any length, which the 48-byte secret made below needs: libsodium's
// one-shot call reads a key of exactly 32 bytes.
QByteArray hmacSha256(const QByteArray &data, const QByteArray &secret) {
    QByteArray mac(crypto_auth_hmacsha256_BYTES, '\0');
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char *>(secret.constData()), secret.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char *>(data.constData()), data.size());
    crypto_auth_hmacsha256_final(&state, reinterpret_cast<unsigned char *>(mac.data()));
    return mac;
}

}  // namespace

// Without padding, 24 bytes give 32 characters and the default 32 bytes give 43.
QString randomToken(int bytes) {
    QByteArray buf(bytes, '\0');
    randombytes_buf(buf.data(), buf.size());
    return QString::fromLatin1(b64url(buf));
}

QString sha256Hex(const QByteArray &data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

QString signJwt(const Json &claims, const QByteArray &secret) {
    const QByteArray header = b64url(R"({"alg":"HS256","typ":"JWT"})");
    const QByteArray payload = b64url(jsonBytes(claims));
    // The MAC covers the encoded text, not the JSON, so a checker needs no identical serialisation
    // of the claims.
    const QByteArray signingInput = header + '.' + payload;
    return QString::fromLatin1(signingInput + '.' + b64url(hmacSha256(signingInput, secret)));
}

std::optional<Json> verifyJwt(const QString &token, const QByteArray &secret, qint64 nowSecs, bool *expired) {
    // Cleared first, so that it ends up true only for a token whose signature held and whose time
    // has run out.
    if (expired) *expired = false;
    const QByteArray raw = token.toLatin1();
    const QList<QByteArray> parts = raw.split('.');
    if (parts.size() != 3) return std::nullopt;
    const auto header = parseJson(QByteArray::fromBase64(parts[0], QByteArray::Base64UrlEncoding));
    if (!header || !header->is_object() || jsonString(*header, "alg") != QLatin1String("HS256")) return std::nullopt;
    const QByteArray expected = hmacSha256(parts[0] + '.' + parts[1], secret);
    const QByteArray given = QByteArray::fromBase64(parts[2], QByteArray::Base64UrlEncoding);
    // sodium_memcmp reads the same number of bytes from both sides, so the sizes must agree first;
    // its time does not depend on where the bytes differ.
    if (given.size() != expected.size() || sodium_memcmp(given.constData(), expected.constData(), expected.size()) != 0)
        return std::nullopt;
    auto claims = parseJson(QByteArray::fromBase64(parts[1], QByteArray::Base64UrlEncoding));
    if (!claims || !claims->is_object()) return std::nullopt;
    if (claims->contains("exp")) {
        if (!(*claims)["exp"].is_number()) return std::nullopt;
        // The second named by "exp" is already too late: with "exp" 1000 a token passes at 999 and
        // is expired at 1000.
        if ((*claims)["exp"].get<double>() <= double(nowSecs)) {
            if (expired) *expired = true;
            return std::nullopt;
        }
    }
    return claims;
}

bool writePrivateFile(const QString &path, const QByteArray &bytes, QString *error) {
    // The temporary file lies beside its target, because rename replaces a file in one step only
    // within one file system.
    const QByteArray tmp = QFile::encodeName(path + QStringLiteral(".tmp"));
    ::unlink(tmp.constData());
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error) *error = QStringLiteral("cannot create ") + path;
        return false;
    }
    qint64 written = 0;
    while (written < bytes.size()) {
        // A write may take fewer bytes than offered, so the loop goes on from where it ended; a
        // failure leaves `written` short, which the check below catches.
        const auto n = ::write(fd, bytes.constData() + written, bytes.size() - written);
        if (n <= 0) break;
        written += n;
    }
    // Synced before the rename, so that the final name does not come to stand for contents that
    // have not reached the disk.
    const bool ok = written == bytes.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(tmp.constData(), QFile::encodeName(path).constData()) != 0) {
        ::unlink(tmp.constData());
        if (error) *error = QStringLiteral("cannot write ") + path;
        return false;
    }
    return true;
}

BackendKeys loadOrCreateKeys(const QString &dataDir) {
    const QString path = QDir(dataDir).filePath(QStringLiteral("keys.json"));
    if (QFile::exists(path)) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) throw StateError(QStringLiteral("Cannot read ") + path);
        const auto j = parseJson(f.readAll());
        if (!j || !j->is_object()) throw StateError(QStringLiteral("Malformed key file ") + path);
        BackendKeys keys;
        keys.jwtSecret = QByteArray::fromBase64(jsonString(*j, "jwt_secret").toLatin1());
        keys.publishableKey = jsonString(*j, "publishable_key");
        keys.serviceKey = jsonString(*j, "service_key");
        if (keys.jwtSecret.size() < 32 || keys.publishableKey.isEmpty() || keys.serviceKey.isEmpty())
            throw StateError(QStringLiteral("Incomplete key file ") + path);
        // Tighten a file whose mode was loosened by hand.
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        return keys;
    }
    // A second initialisation returns 1, so only a negative result is a failure.
    if (sodium_init() < 0) throw StateError(QStringLiteral("Cannot initialise the crypto library"));
    BackendKeys keys;
    keys.jwtSecret = QByteArray(48, '\0');
    randombytes_buf(keys.jwtSecret.data(), keys.jwtSecret.size());
    keys.publishableKey = QStringLiteral("tl_publishable_") + randomToken(24);
    // The service key carries no "exp", so verifyJwt accepts it for as long as the signing secret
    // stays the same.
    keys.serviceKey = signJwt(Json{{"iss", "tolvane-backend"}, {"role", "service_role"},
                                   {"iat", QDateTime::currentSecsSinceEpoch()}},
                              keys.jwtSecret);
    const Json j = {{"jwt_secret", QString::fromLatin1(keys.jwtSecret.toBase64())},
                    {"publishable_key", keys.publishableKey},
                    {"service_key", keys.serviceKey}};
    QString error;
    // The keys are handed out only once stored; otherwise the next start would make others, and
    // tokens signed by this run would fail.
    if (!writePrivateFile(path, QByteArray::fromStdString(j.dump(2)), &error)) throw StateError(error);
    return keys;
}

}  // namespace tl::backend
