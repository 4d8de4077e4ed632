/*
 * Finds the permission rule that covers a call. The lookup tests rules one by one with
 * permissionRuleMatches, going through the deny lists of all layers, then the ask lists, then the
 * allow lists, and stops at the first hit, so a session allow cannot lift a deny from another
 * layer. Within one pass the layer order therefore affects only which layer the result names. Rule
 * sets are extended by building copies.
 */
#include "utils/permissions/permission_rules.h"

#include <QHashFunctions>

#include <array>

#include "utils/fs_paths.h"
#include "utils/permissions/shell_rule_matching.h"

namespace tl {
namespace {

using L = PermissionRuleLayer;
// Deny and ask passes look at platform before policy; the allow pass the other way round.
constexpr std::array<L, 6> kDenyAskOrder{L::session, L::project, L::user, L::platform, L::policy, L::bundled};
// When policy and platform both allow a call, the result names policy; when both deny it,
// platform.
constexpr std::array<L, 6> kAllowOrder{L::session, L::project, L::user, L::policy, L::platform, L::bundled};

size_t hashRules(const QList<PermissionRule> &rules, size_t seed) {
    // Each hash seeds the next, so the order of the rules counts, as it does for operator==.
    for (const PermissionRule &r : rules) seed = qHashMulti(seed, r);
    return seed;
}

}  // namespace

bool permissionRuleMatches(const PermissionRule &rule, const std::optional<QString> &content, const QString &tool,
                           bool pathContent) {
    // "*" as the tool name covers every tool; other names must be equal, including case.
    if (rule.toolName != QStringLiteral("*") && rule.toolName != tool) return false;
    // This must precede the test for missing content, or a rule for the whole tool would miss
    // calls that have no content.
    if (!rule.ruleContent) return true;
    if (!content) return false;
    // Both sides take the same canonical form, so different spellings of one path can match.
    if (pathContent) return shellRuleMatches(FsPaths::canon(*rule.ruleContent), FsPaths::canon(*content));
    return shellRuleMatches(*rule.ruleContent, *content);
}

const PermissionRuleSet &PermissionRuleSet::empty() {
    // The shared instance lives until the program exits, so callers may keep the reference.
    static const PermissionRuleSet kEmpty;
    return kEmpty;
}

PermissionRuleSet PermissionRuleSet::copyWith(const std::optional<QList<PermissionRule>> &newAllow,
                                              const std::optional<QList<PermissionRule>> &newDeny,
                                              const std::optional<QList<PermissionRule>> &newAsk) const {
    // A given empty list clears that list; only an absent argument keeps the current one.
    return PermissionRuleSet{newAllow.value_or(allow), newDeny.value_or(deny), newAsk.value_or(ask)};
}

PermissionRuleSet PermissionRuleSet::appendAllow(const PermissionRule &rule) const {
    PermissionRuleSet out = *this;
    out.allow.append(rule);
    return out;
}

PermissionRuleSet PermissionRuleSet::appendDeny(const PermissionRule &rule) const {
    PermissionRuleSet out = *this;
    out.deny.append(rule);
    return out;
}

PermissionRuleSet PermissionRuleSet::appendAsk(const PermissionRule &rule) const {
    PermissionRuleSet out = *this;
    out.ask.append(rule);
    return out;
}

size_t qHash(const PermissionRuleSet &set, size_t seed) noexcept {
    return hashRules(set.ask, hashRules(set.deny, hashRules(set.allow, seed)));
}

const QList<PermissionRuleLayer> &allPermissionRuleLayers() {
    static const QList<PermissionRuleLayer> kLayers{L::session, L::project, L::user, L::policy, L::platform, L::bundled};
    return kLayers;
}

QString permissionRuleLayerName(PermissionRuleLayer layer) {
    // There is no default case, so a compiler can warn when a new layer is not handled; bundled
    // leaves the switch for the final return.
    switch (layer) {
    case L::session: return QStringLiteral("session");
    case L::project: return QStringLiteral("project");
    case L::user: return QStringLiteral("user");
    case L::policy: return QStringLiteral("policy");
    case L::platform: return QStringLiteral("platform");
    case L::bundled: break;
    }
    return QStringLiteral("bundled");
}

QString permissionRuleLayerDebugText(PermissionRuleLayer layer) {
    return QStringLiteral("PermissionRuleLayer.") + permissionRuleLayerName(layer);
}

const PermissionRuleSet &PermissionRules::layer(PermissionRuleLayer which) const {
    switch (which) {
    case L::session: return session;
    case L::project: return project;
    case L::user: return user;
    case L::policy: return policy;
    case L::platform: return platform;
    case L::bundled: break;
    }
    return bundled;
}

std::optional<PermissionRuleMatch> PermissionRules::match(const std::optional<QString> &content, const QString &toolName,
                                                          const std::optional<QStringList> &contentForms,
                                                          bool pathContent) const {
    QStringList forms;
    // Separates a call without content, which content-less rules still hit, from an empty list of
    // forms, which hits nothing.
    bool haveForms = false;
    if (contentForms) {
        forms = *contentForms;
        haveForms = true;
    } else if (content) {
        forms = QStringList{*content};
        haveForms = true;
    }
    const auto hits = [&](const PermissionRule &rule) {
        if (!haveForms) return permissionRuleMatches(rule, std::nullopt, toolName, pathContent);
        for (const QString &form : forms)
            if (permissionRuleMatches(rule, form, toolName, pathContent)) return true;
        return false;
    };
    // The member pointer selects the deny, ask or allow list, so one loop serves all three passes.
    const auto search = [&](const std::array<L, 6> &order, QList<PermissionRule> PermissionRuleSet::*list,
                            const char *behavior) -> std::optional<PermissionRuleMatch> {
        for (L which : order)
            for (const PermissionRule &rule : layer(which).*list)
                if (hits(rule)) return PermissionRuleMatch{QLatin1String(behavior), permissionRuleLayerName(which)};
        return std::nullopt;
    };
    if (auto m = search(kDenyAskOrder, &PermissionRuleSet::deny, "deny")) return m;
    if (auto m = search(kDenyAskOrder, &PermissionRuleSet::ask, "ask")) return m;
    return search(kAllowOrder, &PermissionRuleSet::allow, "allow");
}

QStringList PermissionRules::blanketDeniedTools() const {
    QStringList tools;
    for (L which : kDenyAskOrder)
        for (const PermissionRule &rule : layer(which).deny)
            if (!rule.ruleContent && !tools.contains(rule.toolName)) tools.append(rule.toolName);
    return tools;
}

}  // namespace tl
