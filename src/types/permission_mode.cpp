/*
 * Translates permission modes to and from text through one constant table. Going from a mode, the
 * enum value is the row index; going from a wire name, the rows are searched for an exact match.
 */
#include "types/permission_mode.h"

#include <array>

namespace tl {
namespace {
struct PermissionModeNames {
    PermissionMode mode;
    const char *wire;
    const char *value;
};
// Rows must keep the order of the enum, since lookup by mode does not compare the stored mode: a
// swapped row would give the wrong name.
constexpr std::array<PermissionModeNames, 6> kPermissionModes{{
    {PermissionMode::defaultMode, "default", "defaultMode"},
    {PermissionMode::acceptEdits, "acceptEdits", "acceptEdits"},
    {PermissionMode::bypassPermissions, "bypassPermissions", "bypassPermissions"},
    {PermissionMode::plan, "plan", "plan"},
    {PermissionMode::dontAsk, "dontAsk", "dontAsk"},
    {PermissionMode::autoMode, "auto", "auto"},
}};

const PermissionModeNames &permissionModeNamesOf(PermissionMode mode) { return kPermissionModes[static_cast<size_t>(mode)]; }
}  // namespace

QString permissionModeWireName(PermissionMode mode) { return QLatin1String(permissionModeNamesOf(mode).wire); }

std::optional<PermissionMode> permissionModeFromWireName(const QString &name) {
    for (const auto &m : kPermissionModes)
        if (name == QLatin1String(m.wire)) return m.mode;
    return std::nullopt;
}

QString permissionModeDebugText(PermissionMode mode) {
    return QStringLiteral("PermissionMode.") + QLatin1String(permissionModeNamesOf(mode).value);
}

}  // namespace tl
