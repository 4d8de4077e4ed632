#pragma once
// The JSON wire form of rules and permission updates, as hook processes receive suggested
// updates. Project ids are not part of it.
#include "types/permission_update.h"
#include "utils/errors.h"
#include "utils/json.h"

namespace tl {

/// An operation the value cannot perform ("SetAutoModeRulesUpdate has no hook/wire representation").
class UnsupportedOperationError : public TlError {
public:
    using TlError::TlError;
};

/// {"toolName": …} plus "ruleContent" only when the rule has content.
Json permissionRuleToJson(const PermissionRule &rule);
/// Reads a rule object. "toolName" must be a string and "ruleContent" a string, null or
/// missing; anything else throws ArgumentError.
PermissionRule permissionRuleFromJson(const Json &object);

/// The wire object of an update; throws UnsupportedOperationError for SetAutoModeRulesUpdate.
Json permissionUpdateToJson(const PermissionUpdate &update);

}  // namespace tl
