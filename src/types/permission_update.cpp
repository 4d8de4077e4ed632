/*
 * Names an update's destination by its variant index, so the cases rely on the order of
 * alternatives in PermissionRuleSource.
 */
#include "types/permission_update.h"

namespace tl {

QString permissionRuleSourceWireName(const PermissionRuleSource &source) {
    switch (source.index()) {
    case 0: return QStringLiteral("userSettings");
    case 1: return QStringLiteral("projectSettings");
    case 2: return QStringLiteral("localSettings");
    default: break;
    }
    return QStringLiteral("session");
}

}  // namespace tl
