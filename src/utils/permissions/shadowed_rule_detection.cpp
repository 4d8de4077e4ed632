/*
 * Flattens the layered rules into one list per behaviour, each rule tagged with its layer, and
 * then looks for allow rules that a tool-wide deny or ask covers. detectUnreachableRules drives
 * the search and builds the texts shown to the user. The layers' relative order does not protect
 * an allow: a session rule is reported even when the covering rule sits in a later layer.
 */
#include "utils/permissions/shadowed_rule_detection.h"

namespace tl {
namespace {

// The member pointer selects the allow, ask or deny list, so one loop serves all three getters.
// Layer order is kept, which makes the first hit in firstToolWide the one from the earliest layer.
QList<SourcedPermissionRule> collect(const PermissionRules &rules, QList<PermissionRule> PermissionRuleSet::*list) {
    QList<SourcedPermissionRule> out;
    for (PermissionRuleLayer layer : allPermissionRuleLayers())
        for (const PermissionRule &rule : rules.layer(layer).*list) out.append(SourcedPermissionRule{rule, layer});
    return out;
}

// Returns a pointer into the caller's list, or null without a match; the list must outlive it and
// stay unchanged. Tool names are compared exactly.
const SourcedPermissionRule *firstToolWide(const QList<SourcedPermissionRule> &rules, const QString &toolName) {
    for (const SourcedPermissionRule &r : rules)
        if (r.rule.toolName == toolName && !r.rule.ruleContent) return &r;
    return nullptr;
}

// A project deny on Bash over a session allow gives "移除项目规则中的「Bash」拒绝规则，或移除本次会话中的该允许规则".
QString generateFixSuggestion(ShadowType type, const SourcedPermissionRule &shadowing,
                              const SourcedPermissionRule &allowRule) {
    return QStringLiteral("移除") + permissionRuleLayerLabel(shadowing.layer) + QStringLiteral("中的「") +
           shadowing.rule.toolName + QStringLiteral("」") +
           (type == ShadowType::deny ? QStringLiteral("拒绝") : QStringLiteral("询问")) + QStringLiteral("规则，或移除") +
           permissionRuleLayerLabel(allowRule.layer) + QStringLiteral("中的该允许规则");
}

}  // namespace

QString shadowTypeDebugText(ShadowType type) {
    return type == ShadowType::deny ? QStringLiteral("ShadowType.deny") : QStringLiteral("ShadowType.ask");
}

QString permissionRuleLayerLabel(PermissionRuleLayer layer) {
    switch (layer) {
    case PermissionRuleLayer::session: return QStringLiteral("本次会话");
    case PermissionRuleLayer::project: return QStringLiteral("项目规则");
    case PermissionRuleLayer::user: return QStringLiteral("全局规则");
    case PermissionRuleLayer::policy: return QStringLiteral("远程策略");
    case PermissionRuleLayer::platform: return QStringLiteral("平台默认");
    // The bundled layer shares the fallback label below the switch, so the function returns a text
    // for any value.
    case PermissionRuleLayer::bundled: break;
    }
    return QStringLiteral("内置默认");
}

QList<SourcedPermissionRule> getAllowRules(const PermissionRules &rules) { return collect(rules, &PermissionRuleSet::allow); }
QList<SourcedPermissionRule> getAskRules(const PermissionRules &rules) { return collect(rules, &PermissionRuleSet::ask); }
QList<SourcedPermissionRule> getDenyRules(const PermissionRules &rules) { return collect(rules, &PermissionRuleSet::deny); }

QList<UnreachableRule> detectUnreachableRules(const PermissionRules &rules) {
    const QList<SourcedPermissionRule> allows = getAllowRules(rules);
    const QList<SourcedPermissionRule> asks = getAskRules(rules);
    const QList<SourcedPermissionRule> denies = getDenyRules(rules);
    QList<UnreachableRule> out;
    for (const SourcedPermissionRule &allow : allows) {
        if (!allow.rule.ruleContent) continue;  // a tool-wide allow is never reported
        // Deny is tried first and ask only without one, so an allow yields at most one entry: with
        // both Bash denied and Bash asked, Bash(git status) is reported once, as a deny.
        if (const SourcedPermissionRule *deny = firstToolWide(denies, allow.rule.toolName)) {
            out.append(UnreachableRule{allow,
                                       QStringLiteral("被「") + deny->rule.toolName + QStringLiteral("」拒绝规则拦截（来自") +
                                           permissionRuleLayerLabel(deny->layer) + QStringLiteral("）"),
                                       ShadowType::deny, generateFixSuggestion(ShadowType::deny, *deny, allow)});
        } else if (const SourcedPermissionRule *ask = firstToolWide(asks, allow.rule.toolName)) {
            out.append(UnreachableRule{allow,
                                       QStringLiteral("被「") + ask->rule.toolName + QStringLiteral("」询问规则遮蔽（来自") +
                                           permissionRuleLayerLabel(ask->layer) + QStringLiteral("）"),
                                       ShadowType::ask, generateFixSuggestion(ShadowType::ask, *ask, allow)});
        }
    }
    return out;
}

}  // namespace tl
