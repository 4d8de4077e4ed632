#pragma once
// The managed settings layer: JSON files an administrator puts in a fixed folder of the
// machine. A base file and sorted drop-ins are merged; unreadable, invalid and empty files
// contribute nothing and never raise.
#include <QString>

#include <optional>

#include "utils/json.h"
#include "utils/permissions/permission_rules.h"

namespace tl {

/// TL_MANAGED_SETTINGS_PATH when set and not empty, else the platform's fixed folder.
QString managedSettingsDirPath();
/// The merged managed layer, or none when no file contributes.
std::optional<Json> loadManagedFileSettings();
/// Whether the managed layer limits a customisation surface ("hooks", "skills", "agents",
/// "mcp") to plugins.
bool isRestrictedToPluginOnly(const Json &managed, const QString &surface);
/// The rule set of the managed "permissions" block (empty when it is no object).
PermissionRuleSet managedPermissionRules(const Json &managed);

}  // namespace tl
