#pragma once
// The acceptEdits shortcut for bash: in that mode a command made only of file-system commands
// (mkdir, touch, rm, rmdir, mv, cp, sed) is allowed. The decision engine runs the path checks
// before this step, so the shortcut never reaches outside the working directories.
#include <QString>

#include <optional>

#include "types/permission_mode.h"

namespace tl {

/// True, or nothing (no opinion); never false.
std::optional<bool> checkPermissionModeForBash(const QString &command, PermissionMode mode);

}  // namespace tl
