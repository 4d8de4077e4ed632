#pragma once
// The id of this installation and, from it, the per-user device id that sessions, uploads and
// remote control use to tell this device from the user's others.
//
// The installation id comes from, first found: the resolver's cache, secure storage
// ("tl_installation_id"), the platform's machine id, the fallback file
// <user folder>/sessions_meta/installation_id.txt, or a new UUID v4 (written to the file). A
// value found below secure storage is stored there too. Each step that touches secure storage
// or the platform is guarded: a failure is logged and counts as nothing found. Failures of the
// fallback file are not caught.
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace tl {

/// How the resolver reaches secure storage and the platform. Any function may throw.
struct InstallationIdAccess {
    std::function<std::optional<QString>()> readSecure;
    std::function<void(const QString &value)> writeSecure;
    std::function<std::optional<QString>()> platformId;

    /// The platform's machine id; no secure storage (this machine has none: reads find
    /// nothing, writes are dropped). The composition passes its own store when it has one.
    static InstallationIdAccess platform();
};

class InstallationIdResolver {
public:
    static constexpr const char *secureStorageKey = "tl_installation_id";

    /// `userId` yields the signed-in user's id (only used to find the fallback file).
    explicit InstallationIdResolver(std::function<QString()> userId,
                                    InstallationIdAccess access = InstallationIdAccess::platform());

    /// The installation id, never empty; cached once found. Runs without suspending, so
    /// concurrent first calls cannot make two ids.
    QCoro::Task<QString> resolve();
    /// Synchronous form of resolve.
    QString resolveNow();

private:
    std::optional<QString> _readSecure();
    void _writeSecure(const QString &id);
    std::optional<QString> _platformInstallationId();
    QString fallbackFile() const;

    std::function<QString()> _userId;
    InstallationIdAccess _access;
    std::optional<QString> _cached;
};

/// The device id of a user on an installation: the first 32 lower-case hexadecimal characters
/// of SHA-256 over the UTF-8 text userId + "|" + installationId.
QString deviceIdFor(const QString &userId, const QString &installationId);

}  // namespace tl
