#include "types/permission_mode.h"

#include <array>

namespace tl {
namespace {
struct ModeNames {
    PermissionMode mode;
    const char *wire;
    const char *value;
};
constexpr std::array<ModeNames, 6> kModes{{
    {PermissionMode::defaultMode, "default", "defaultMode"},
    {PermissionMode::acceptEdits, "acceptEdits", "acceptEdits"},
    {PermissionMode::bypassPermissions, "bypassPermissions", "bypassPermissions"},
    {PermissionMode::plan, "plan", "plan"},
    {PermissionMode::dontAsk, "dontAsk", "dontAsk"},
    {PermissionMode::autoMode, "auto", "auto"},
}};

const ModeNames &namesOf(PermissionMode mode) { return kModes[static_cast<size_t>(mode)]; }
}  // namespace

QString permissionModeWireName(PermissionMode mode) { return QLatin1String(namesOf(mode).wire); }

std::optional<PermissionMode> permissionModeFromWireName(const QString &name) {
    for (const auto &m : kModes)
        if (name == QLatin1String(m.wire)) return m.mode;
    return std::nullopt;
}

QString permissionModeDebugText(PermissionMode mode) {
    return QStringLiteral("PermissionMode.") + QLatin1String(namesOf(mode).value);
}

}  // namespace tl
