#pragma once
// The permission modes a conversation can be in. The enumeration order is the index every
// serialised form uses, so new values may only be appended.
#include <QString>

#include <optional>

namespace tl {

enum class PermissionMode {
    defaultMode,        // "default": the ordinary decision order
    acceptEdits,        // writes inside the working directories are allowed
    bypassPermissions,  // everything after the bypass-immune steps is allowed
    plan,               // ordinary order; auto-mode handling too when armed
    dontAsk,            // every ask becomes a deny
    autoMode,           // "auto": asks are settled by the auto-mode step
};

/// "default", "acceptEdits", "bypassPermissions", "plan", "dontAsk" or "auto".
QString permissionModeWireName(PermissionMode mode);
/// The mode of a wire name; nothing for any other text (exact, case-sensitive).
std::optional<PermissionMode> permissionModeFromWireName(const QString &name);
/// "PermissionMode." followed by the value's name ("PermissionMode.defaultMode", "PermissionMode.auto").
QString permissionModeDebugText(PermissionMode mode);

}  // namespace tl
