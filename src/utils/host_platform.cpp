/*
 * Answers which platform's rules apply and where the user's folders are, with a test override
 * taking precedence over the platform compiled for.
 */
#include "utils/host_platform.h"

#include <QDir>
#include <QHostInfo>
#include <QStandardPaths>

#include <optional>

namespace tl {
namespace {
// Empty means the compiled platform applies.
std::optional<HostPlatform::Kind> g_override;

HostPlatform::Kind nativeKind() {
#if defined(Q_OS_WIN)
    return HostPlatform::Kind::Windows;
#elif defined(Q_OS_MACOS)
    return HostPlatform::Kind::MacOS;
#else
    // Anything other than Windows and macOS counts as Linux.
    return HostPlatform::Kind::Linux;
#endif
}
}  // namespace

HostPlatform::Kind HostPlatform::kind() { return g_override.value_or(nativeKind()); }

QString HostPlatform::name() {
    switch (kind()) {
    case Kind::Windows: return QStringLiteral("windows");
    case Kind::MacOS: return QStringLiteral("macos");
    case Kind::Linux: break;
    }
    return QStringLiteral("linux");
}

QString HostPlatform::homeDir() {
    // Tests for being set, not for having content: a HOME that is set but empty is returned as
    // empty, and USERPROFILE is not consulted.
    if (qEnvironmentVariableIsSet("HOME")) return qEnvironmentVariable("HOME");
    if (qEnvironmentVariableIsSet("USERPROFILE")) return qEnvironmentVariable("USERPROFILE");
    return {};
}

QString HostPlatform::hostName() { return QHostInfo::localHostName(); }

QString HostPlatform::documentsDir() {
    const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // Falls back to a Documents folder under the home folder when Qt reports no location.
    if (!docs.isEmpty()) return docs;
    return QDir(homeDir()).filePath(QStringLiteral("Documents"));
}

void HostPlatform::overrideKindForTesting(Kind kind) { g_override = kind; }
void HostPlatform::resetKindForTesting() { g_override.reset(); }

}  // namespace tl
