/*
 * Maps the host's operating system to the platform kind that permission decisions test, and pairs
 * it with the build flags in one value. Nothing is stored here: forCurrent detects the platform
 * again on each call. Detection yields just the three desktop kinds, so a mobile or web kind
 * appears only in a context that was filled in by hand.
 */
#include "utils/permissions/capability_context.h"

#include "utils/host_platform.h"

namespace tl {

CapabilityPlatform detectCapabilityPlatform() {
    switch (HostPlatform::kind()) {
    case HostPlatform::Kind::Windows: return CapabilityPlatform::windows;
    case HostPlatform::Kind::MacOS: return CapabilityPlatform::macOS;
    // Linux shares the return after the switch, which also gives a result for a value outside the
    // enumeration.
    case HostPlatform::Kind::Linux: break;
    }
    return CapabilityPlatform::linux;
}

bool isDesktopPlatform(CapabilityPlatform platform) {
    return platform == CapabilityPlatform::macOS || platform == CapabilityPlatform::linux ||
           platform == CapabilityPlatform::windows;
}

QString capabilityPlatformDebugText(CapabilityPlatform platform) {
    const char *name = "linux";
    switch (platform) {
    case CapabilityPlatform::android: name = "android"; break;
    case CapabilityPlatform::iOS: name = "iOS"; break;
    case CapabilityPlatform::linux: name = "linux"; break;
    case CapabilityPlatform::macOS: name = "macOS"; break;
    case CapabilityPlatform::web: name = "web"; break;
    case CapabilityPlatform::windows: name = "windows"; break;
    }
    return QStringLiteral("HostPlatform.") + QLatin1String(name);
}

CapabilityBuildFlags CapabilityBuildFlags::fromEnv() { return CapabilityBuildFlags{true}; }

CapabilityContext CapabilityContext::forCurrent(const CapabilityBuildFlags &flags) {
    return CapabilityContext{detectCapabilityPlatform(), flags};
}

}  // namespace tl
