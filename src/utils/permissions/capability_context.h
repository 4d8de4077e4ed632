#pragma once
// What the host can do: the platform kind and the flags of the running build.
#include <QString>

namespace tl {

/// The platform kinds a permission decision distinguishes. Only the desktop kinds run this
/// application; the others exist for the platform rule layer and the mode rules.
enum class CapabilityPlatform { android, iOS, linux, macOS, web, windows };

/// The platform of the running host (from the HostPlatform seam).
CapabilityPlatform detectCapabilityPlatform();
/// macOS, linux and windows are desktop platforms; the others count as mobile or web.
bool isDesktopPlatform(CapabilityPlatform platform);
/// "HostPlatform." followed by the value's name.
QString capabilityPlatformDebugText(CapabilityPlatform platform);

/// Build-time flags; no permission decision depends on them.
struct CapabilityBuildFlags {
    bool nativeBuild = true;  // a native desktop build (not a web build)
    bool operator==(const CapabilityBuildFlags &) const = default;
    /// The flags of the running build.
    static CapabilityBuildFlags fromEnv();
};

struct CapabilityContext {
    CapabilityPlatform platform = CapabilityPlatform::linux;
    CapabilityBuildFlags buildFlags;
    bool operator==(const CapabilityContext &) const = default;
    /// The running host's platform paired with the given flags.
    static CapabilityContext forCurrent(const CapabilityBuildFlags &flags);
};

}  // namespace tl
