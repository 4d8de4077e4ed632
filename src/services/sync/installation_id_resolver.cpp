/*
 * Finds a stable id for this installation and hashes it with a user id into a device id.
 * resolveNow tries its sources in a fixed order and stops at the first non-empty value, which it
 * caches for the resolver's lifetime. The private helpers turn a throwing or absent access
 * function into "nothing found", so a broken store only moves the search on to the next source.
 */
#include "services/sync/installation_id_resolver.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSysInfo>
#include <QUuid>

#include "tools/file_tools_sandbox.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tl {

namespace {
// An exception_ptr cannot be inspected directly, so it is rethrown here to reach its message. The
// pointer must not be null; the callers pass current_exception() from inside a catch block.
QString describeInstallationFailure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}
}  // namespace

InstallationIdAccess InstallationIdAccess::platform() {
    InstallationIdAccess access;
    access.readSecure = []() -> std::optional<QString> { return std::nullopt; };
    access.writeSecure = [](const QString &) {};
    access.platformId = []() -> std::optional<QString> {
        const QByteArray id = QSysInfo::machineUniqueId();
        if (id.isEmpty()) return std::nullopt;
        return QString::fromUtf8(id);
    };
    return access;
}

InstallationIdResolver::InstallationIdResolver(std::function<QString()> userId, InstallationIdAccess access)
    : _userId(std::move(userId)), _access(std::move(access)) {}

std::optional<QString> InstallationIdResolver::_readSecure() {
    try {
        // An unset function is skipped silently; calling it would throw bad_function_call and log
        // a failure.
        if (_access.readSecure) return _access.readSecure();
    } catch (...) {
        logLine(QStringLiteral("[InstallationIdResolver] secure_storage read failed: ") + describeInstallationFailure(std::current_exception()));
    }
    return std::nullopt;
}

void InstallationIdResolver::_writeSecure(const QString &id) {
    try {
        // A failed write does not stop resolveNow: the id is still cached and returned.
        if (_access.writeSecure) _access.writeSecure(id);
    } catch (...) {
        logLine(QStringLiteral("[InstallationIdResolver] secure_storage write failed: ") + describeInstallationFailure(std::current_exception()));
    }
}

std::optional<QString> InstallationIdResolver::_platformInstallationId() {
    try {
        if (_access.platformId) return _access.platformId();
    } catch (...) {
        logLine(QStringLiteral("[InstallationIdResolver] device_info read failed: ") + describeInstallationFailure(std::current_exception()));
    }
    return std::nullopt;
}

QString InstallationIdResolver::fallbackFile() const {
    return FileToolsSandbox::sessionsMetaPath(_userId ? _userId() : QString()) + QStringLiteral("/installation_id.txt");
}

QString InstallationIdResolver::resolveNow() {
    if (_cached) return *_cached;
    if (std::optional<QString> stored = _readSecure(); stored && !stored->isEmpty()) {
        _cached = *stored;
        return *_cached;
    }
    if (std::optional<QString> platform = _platformInstallationId(); platform && !platform->isEmpty()) {
        _writeSecure(*platform);
        _cached = *platform;
        return *_cached;
    }
    const QString file = fallbackFile();
    if (QFileInfo::exists(file)) {
        QFile in(file);
        // Throwing here, rather than falling through, keeps an existing id that cannot be read
        // from being replaced by a new one.
        if (!in.open(QIODevice::ReadOnly)) throw StateError(QStringLiteral("Cannot read ") + file + QStringLiteral(": ") + in.errorString());
        const QString id = QString::fromUtf8(in.readAll()).trimmed();
        // A file that is empty or holds only whitespace falls through and is overwritten with a
        // new UUID.
        if (!id.isEmpty()) {
            _writeSecure(id);
            _cached = id;
            return id;
        }
    }
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    FileToolsSandbox::ensureDirSync(QFileInfo(file).absolutePath());
    QSaveFile out(file);
    // QSaveFile replaces the target only on commit, so a failure leaves any earlier file as it
    // was. The id is cached only after this succeeds; after a throw, the next call searches again.
    if (!out.open(QIODevice::WriteOnly) || out.write(id.toUtf8()) < 0 || !out.commit())
        throw StateError(QStringLiteral("Cannot write ") + file + QStringLiteral(": ") + out.errorString());
    _writeSecure(id);
    _cached = id;
    return id;
}

QCoro::Task<QString> InstallationIdResolver::resolve() { co_return resolveNow(); }

// The separator keeps pairs apart that would otherwise join to the same text: "ab" with "c" hashes
// "ab|c", "a" with "bc" hashes "a|bc". The digest's 32 bytes give 64 hexadecimal characters, of
// which half are kept.
QString deviceIdFor(const QString &userId, const QString &installationId) {
    const QByteArray digest =
        QCryptographicHash::hash((userId + u'|' + installationId).toUtf8(), QCryptographicHash::Sha256).toHex();
    return QString::fromLatin1(digest.left(32));
}

}  // namespace tl
