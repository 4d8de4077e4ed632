#include <gtest/gtest.h>

#include "utils/permissions/permission_rule_parser.h"
#include "utils/permissions/shadowed_rule_detection.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

using L = PermissionRuleLayer;

PermissionRuleSet &layerOf(PermissionRules &r, L layer) {
    switch (layer) {
    case L::session: return r.session;
    case L::project: return r.project;
    case L::user: return r.user;
    case L::policy: return r.policy;
    case L::platform: return r.platform;
    case L::bundled: break;
    }
    return r.bundled;
}

struct Entry {
    L layer;
    const char *kind;  // "allow", "ask" or "deny"
    QString rule;
};

PermissionRules build(const QList<Entry> &entries) {
    PermissionRules r;
    for (const Entry &e : entries) {
        PermissionRuleSet &set = layerOf(r, e.layer);
        const PermissionRule rule = permissionRuleValueFromString(e.rule);
        if (QLatin1String(e.kind) == u"allow") set = set.appendAllow(rule);
        else if (QLatin1String(e.kind) == u"ask") set = set.appendAsk(rule);
        else set = set.appendDeny(rule);
    }
    return r;
}

struct Expected {
    QString allowRule;
    L allowLayer;
    ShadowType type;
    QString reason;
    QString fix;
};

}  // namespace

TEST(ShadowedRules, DetectsAllowRulesBehindToolWideDenyOrAsk) {
    const struct {
        const char *name;
        QList<Entry> entries;
        QList<Expected> expected;
    } cases[] = {
        {"tool-wide deny in another layer",
         {{L::project, "allow", "Bash(npm test)"}, {L::user, "deny", "Bash"}},
         {{"Bash(npm test)", L::project, ShadowType::deny, "被「Bash」拒绝规则拦截（来自全局规则）",
           "移除全局规则中的「Bash」拒绝规则，或移除项目规则中的该允许规则"}}},
        {"tool-wide ask",
         {{L::session, "allow", "Read(/a/**)"}, {L::bundled, "ask", "Read"}},
         {{"Read(/a/**)", L::session, ShadowType::ask, "被「Read」询问规则遮蔽（来自内置默认）",
           "移除内置默认中的「Read」询问规则，或移除本次会话中的该允许规则"}}},
        {"tool-wide allow is never reported", {{L::user, "allow", "Bash"}, {L::user, "deny", "Bash"}}, {}},
        {"same content deny does not shadow",
         {{L::user, "allow", "Bash(npm test)"}, {L::user, "deny", "Bash(npm test)"}},
         {}},
        {"deny and ask: reported once as deny",
         {{L::user, "allow", "Bash(ls)"}, {L::session, "ask", "Bash"}, {L::policy, "deny", "Bash"}},
         {{"Bash(ls)", L::user, ShadowType::deny, "被「Bash」拒绝规则拦截（来自远程策略）",
           "移除远程策略中的「Bash」拒绝规则，或移除全局规则中的该允许规则"}}},
        {"highest deny layer is named",
         {{L::bundled, "deny", "Bash"}, {L::platform, "deny", "Bash"}, {L::project, "deny", "Bash"},
          {L::session, "allow", "Bash(ls)"}},
         {{"Bash(ls)", L::session, ShadowType::deny, "被「Bash」拒绝规则拦截（来自项目规则）",
           "移除项目规则中的「Bash」拒绝规则，或移除本次会话中的该允许规则"}}},
        {"other tools do not shadow",
         {{L::user, "allow", "Bash(ls)"}, {L::user, "deny", "Read"}, {L::user, "ask", "bash"}},
         {}},
        {"bundled domain allows behind a tool-wide WebFetch ask, in order",
         {{L::bundled, "allow", "WebFetch(domain:docs.example.com)"},
          {L::bundled, "allow", "WebFetch(domain:api.example.com)"},
          {L::user, "allow", "WebFetch(domain:mine.example)"},
          {L::platform, "ask", "WebFetch"}},
         {{"WebFetch(domain:mine.example)", L::user, ShadowType::ask, "被「WebFetch」询问规则遮蔽（来自平台默认）",
           "移除平台默认中的「WebFetch」询问规则，或移除全局规则中的该允许规则"},
          {"WebFetch(domain:docs.example.com)", L::bundled, ShadowType::ask, "被「WebFetch」询问规则遮蔽（来自平台默认）",
           "移除平台默认中的「WebFetch」询问规则，或移除内置默认中的该允许规则"},
          {"WebFetch(domain:api.example.com)", L::bundled, ShadowType::ask, "被「WebFetch」询问规则遮蔽（来自平台默认）",
           "移除平台默认中的「WebFetch」询问规则，或移除内置默认中的该允许规则"}}},
        {"nothing shadowed", {{L::user, "allow", "Bash(ls)"}, {L::user, "deny", "Bash(rm:*)"}}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QList<UnreachableRule> got = detectUnreachableRules(build(c.entries));
        ASSERT_EQ(got.size(), c.expected.size());
        for (qsizetype i = 0; i < got.size(); ++i) {
            const Expected &e = c.expected[i];
            EXPECT_EQ(permissionRuleValueToString(got[i].rule.rule), e.allowRule);
            EXPECT_EQ(got[i].rule.layer, e.allowLayer);
            EXPECT_EQ(got[i].shadowType, e.type);
            EXPECT_EQ(got[i].reason, e.reason);
            EXPECT_EQ(got[i].fix, e.fix);
        }
    }
}

TEST(ShadowedRules, CollectsRulesLayerByLayer) {
    const PermissionRules r = build({{L::bundled, "deny", "A"},
                                     {L::session, "deny", "B"},
                                     {L::policy, "deny", "C"},
                                     {L::platform, "deny", "D"},
                                     {L::session, "deny", "E"},
                                     {L::user, "ask", "F"}});
    QStringList order;
    QList<L> layers;
    for (const SourcedPermissionRule &s : getDenyRules(r)) {
        order << s.rule.toolName;
        layers << s.layer;
    }
    EXPECT_EQ(order, QStringList({"B", "E", "C", "D", "A"}));
    EXPECT_EQ(layers, QList<L>({L::session, L::session, L::policy, L::platform, L::bundled}));
    ASSERT_EQ(getAskRules(r).size(), 1);
    EXPECT_EQ(getAskRules(r).first().layer, L::user);
    EXPECT_TRUE(getAllowRules(r).isEmpty());
    EXPECT_EQ(shadowTypeDebugText(ShadowType::ask), "ShadowType.ask");
}

}  // namespace TL_UNITY_ID
