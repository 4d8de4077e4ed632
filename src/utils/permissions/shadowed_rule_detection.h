#pragma once
// Finds allow rules that can never take effect because some layer holds a deny or ask rule
// for the whole tool (deny lists are searched before ask lists, ask before allow), with a
// Chinese explanation and fix for the permissions page.
#include <QList>
#include <QString>

#include "utils/permissions/permission_rules.h"

namespace tl {

/// A rule tagged with the layer it came from.
struct SourcedPermissionRule {
    PermissionRule rule;
    PermissionRuleLayer layer = PermissionRuleLayer::session;
    bool operator==(const SourcedPermissionRule &) const = default;
};

enum class ShadowType { deny, ask };
/// "ShadowType." followed by the value's name.
QString shadowTypeDebugText(ShadowType type);

struct UnreachableRule {
    SourcedPermissionRule rule;  // the allow rule that can never apply
    QString reason;
    ShadowType shadowType = ShadowType::deny;
    QString fix;
    bool operator==(const UnreachableRule &) const = default;
};

/// The layer's label in the permissions page ("本次会话", "项目规则", …).
QString permissionRuleLayerLabel(PermissionRuleLayer layer);

/// Every rule of that behaviour, layer by layer (session first), in list order.
QList<SourcedPermissionRule> getAllowRules(const PermissionRules &rules);
QList<SourcedPermissionRule> getAskRules(const PermissionRules &rules);
QList<SourcedPermissionRule> getDenyRules(const PermissionRules &rules);

/// The allow rules with content that a tool-wide deny (preferred) or ask rule of the same
/// tool shadows, in the order of the allow rules.
QList<UnreachableRule> detectUnreachableRules(const PermissionRules &rules);

}  // namespace tl
