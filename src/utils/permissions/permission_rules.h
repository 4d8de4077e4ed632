#pragma once
// Permission rules, the per-layer rule sets and the six-layer container with its fixed
// matching order: every deny beats every ask, every ask beats every allow.
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

#include "types/permission_rule.h"

namespace tl {

/// Whether the rule covers a call of `toolName` whose content is `content`. With
/// `pathContent` both sides are compared in canonical path form.
bool permissionRuleMatches(const PermissionRule &rule, const std::optional<QString> &content, const QString &toolName,
                           bool pathContent = false);

/// Allow, deny and ask lists of one layer, each in order. Operations return new sets.
struct PermissionRuleSet {
    QList<PermissionRule> allow;
    QList<PermissionRule> deny;
    QList<PermissionRule> ask;

    bool operator==(const PermissionRuleSet &) const = default;

    static const PermissionRuleSet &empty();

    PermissionRuleSet copyWith(const std::optional<QList<PermissionRule>> &allow = std::nullopt,
                               const std::optional<QList<PermissionRule>> &deny = std::nullopt,
                               const std::optional<QList<PermissionRule>> &ask = std::nullopt) const;
    /// A copy with the rule appended; duplicates are kept.
    PermissionRuleSet appendAllow(const PermissionRule &rule) const;
    PermissionRuleSet appendDeny(const PermissionRule &rule) const;
    PermissionRuleSet appendAsk(const PermissionRule &rule) const;
    bool isEmpty() const { return allow.isEmpty() && deny.isEmpty() && ask.isEmpty(); }
};

size_t qHash(const PermissionRuleSet &set, size_t seed = 0) noexcept;

/// The six layers, most specific first.
enum class PermissionRuleLayer { session, project, user, policy, platform, bundled };

/// The six layers in declaration order.
const QList<PermissionRuleLayer> &allPermissionRuleLayers();
/// "session", "project", "user", "policy", "platform" or "bundled".
QString permissionRuleLayerName(PermissionRuleLayer layer);
/// "PermissionRuleLayer." followed by the value's name.
QString permissionRuleLayerDebugText(PermissionRuleLayer layer);

/// What the layered lookup found: the behaviour ("deny", "ask" or "allow") and the layer name.
struct PermissionRuleMatch {
    QString behavior;
    QString layer;
    bool operator==(const PermissionRuleMatch &) const = default;
};

/// The rule state of one decision: six layers.
struct PermissionRules {
    PermissionRuleSet bundled;   // shipped default rules
    PermissionRuleSet platform;  // rules fixed by the host platform (empty on desktop)
    PermissionRuleSet policy;    // managed settings
    PermissionRuleSet user;      // user settings
    PermissionRuleSet project;   // project settings
    PermissionRuleSet session;   // the session layer

    bool operator==(const PermissionRules &) const = default;

    const PermissionRuleSet &layer(PermissionRuleLayer which) const;

    /// Searches deny lists, then ask lists, then allow lists, each over the layers in their
    /// fixed order; the first list with a hit decides. `contentForms`, when given, replaces
    /// `content` as the set of forms to try (an empty list hits nothing, not even a
    /// content-less rule). Nothing when no rule hits.
    std::optional<PermissionRuleMatch> match(const std::optional<QString> &content, const QString &toolName,
                                             const std::optional<QStringList> &contentForms = std::nullopt,
                                             bool pathContent = false) const;

    /// Tool names of every content-less deny rule, session layer first, without duplicates.
    QStringList blanketDeniedTools() const;
};

}  // namespace tl
