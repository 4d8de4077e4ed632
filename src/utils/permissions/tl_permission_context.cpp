/*
 * Derives a context for another mode by copying the whole struct, then overwriting the mode and
 * those optional values that were passed.
 */
#include "utils/permissions/tl_permission_context.h"

namespace tl {

TlPermissionContext TlPermissionContext::copyWith(PermissionMode newMode,
                                                  const std::optional<QSet<QString>> &newAlwaysAllowTools,
                                                  std::optional<bool> newShouldAvoidPermissionPrompts) const {
    TlPermissionContext copy = *this;
    copy.mode = newMode;
    // A present but empty set clears the allowed tools; only nullopt keeps the current ones.
    if (newAlwaysAllowTools) copy.alwaysAllowTools = *newAlwaysAllowTools;
    if (newShouldAvoidPermissionPrompts) copy.shouldAvoidPermissionPrompts = *newShouldAvoidPermissionPrompts;
    return copy;
}

}  // namespace tl
