/*
 * Tests how permission rules are stored, matched against a tool call and ranked across six layers.
 * Short strings such as "deny:Bash" become rule sets through layerOf, one per layer; Layers::build
 * puts them into a PermissionRules, whose match returns the behaviour and layer of the winning
 * rule. Rule sets are values: an append returns a new set, which both the helpers and the
 * controller test depend on. The session controller holds one such set as its state and signals
 * when a different one replaces it.
 */
#include <gtest/gtest.h>

// Layers are written with designated initialisers naming only the layers a case fills.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "utils/host_platform.h"
#include "utils/permissions/permission_rule_parser.h"
#include "utils/permissions/permission_rules.h"
#include "utils/permissions/session_rules_controller.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

PermissionRule rule(const QString &text) { return permissionRuleValueFromString(text); }

QList<PermissionRule> rules(const QStringList &texts) {
    QList<PermissionRule> out;
    for (const QString &t : texts) out.append(rule(t));
    return out;
}

// A compact way to fill a layer: "deny:Bash", "ask:Read(x)", "allow:Bash(ls)".
PermissionRuleSet layerOf(const QStringList &entries) {
    // An append leaves its receiver alone, so the result has to be assigned back or the entry is
    // lost.
    PermissionRuleSet set;
    for (const QString &e : entries) {
        // Only the first colon separates: "deny:Bash(rm:*)" gives "deny" and "Bash(rm:*)". A
        // prefix other than deny or ask ends up as allow, and so does an entry with no colon,
        // whose whole text then becomes the rule.
        const qsizetype colon = e.indexOf(u':');
        const QString kind = e.left(colon);
        const PermissionRule r = rule(e.mid(colon + 1));
        if (kind == u"deny") set = set.appendDeny(r);
        else if (kind == u"ask") set = set.appendAsk(r);
        else set = set.appendAllow(r);
    }
    return set;
}

// Fields must stay in this order: C++ requires designated initialisers to follow the order of
// declaration, and the cases below rely on it. A layer left out is an empty list and builds an
// empty set.
struct Layers {
    QStringList session, project, user, policy, platform, bundled;
    PermissionRules build() const {
        PermissionRules r;
        r.session = layerOf(session);
        r.project = layerOf(project);
        r.user = layerOf(user);
        r.policy = layerOf(policy);
        r.platform = layerOf(platform);
        r.bundled = layerOf(bundled);
        return r;
    }
};

std::string show(const std::optional<PermissionRuleMatch> &m) {
    return m ? (m->behavior + "/" + m->layer).toStdString() : "<none>";
}

}  // namespace

TEST(PermissionRuleSet, OperationsReturnNewSetsAndKeepDuplicates) {
    const PermissionRuleSet &empty = PermissionRuleSet::empty();
    EXPECT_TRUE(empty.isEmpty());
    const PermissionRuleSet once = empty.appendAllow(rule("Bash(ls)"));
    const PermissionRuleSet twice = once.appendAllow(rule("Bash(ls)"));
    EXPECT_TRUE(empty.isEmpty());  // the receiver is unchanged
    EXPECT_EQ(once.allow.size(), 1);
    EXPECT_EQ(twice.allow, rules({"Bash(ls)", "Bash(ls)"}));
    EXPECT_FALSE(twice.isEmpty());

    const PermissionRuleSet mixed = empty.appendDeny(rule("Bash")).appendAsk(rule("Read"));
    EXPECT_EQ(mixed.deny, rules({"Bash"}));
    EXPECT_EQ(mixed.ask, rules({"Read"}));
    // Arguments are positional and no value means keep: only the second, the deny list, is
    // replaced here, and it is replaced whole rather than added to.
    const PermissionRuleSet replaced = mixed.copyWith(std::nullopt, rules({"Write"}));
    EXPECT_EQ(replaced.deny, rules({"Write"}));
    EXPECT_EQ(replaced.ask, mixed.ask);
    EXPECT_TRUE(replaced.allow.isEmpty());

    // equality is element-wise and ordered; equal sets hash alike
    EXPECT_EQ(empty.appendDeny(rule("A")).appendDeny(rule("B")), empty.appendDeny(rule("A")).appendDeny(rule("B")));
    EXPECT_NE(empty.appendDeny(rule("A")).appendDeny(rule("B")), empty.appendDeny(rule("B")).appendDeny(rule("A")));
    EXPECT_NE(empty.appendDeny(rule("A")), empty.appendAsk(rule("A")));
    // Equal values must give equal hashes, or lookups in a QHash or QSet would miss them.
    EXPECT_EQ(qHash(once), qHash(empty.appendAllow(rule("Bash(ls)"))));
    EXPECT_EQ(qHash(rule("Bash(ls)")), qHash(PermissionRule{"Bash", "ls"}));
    // An empty content and a missing one are different records, even though both format as "Bash".
    EXPECT_NE(PermissionRule({"Bash", QString()}), PermissionRule({"Bash", std::nullopt}));
}

// A rule without content covers its tool whatever the content, a missing one included; a rule with
// content needs some content to compare. In "*(secret*)" the leading star matches tool names and
// the inner pattern still applies, so "secret.txt" hits for Read and "public.txt" does not.
TEST(PermissionRule, MatchesToolAndContent) {
    const struct {
        QString rule;
        std::optional<QString> content;
        QString tool;
        bool matches;
    } cases[] = {
        {"Bash", "anything", "Bash", true},
        {"Bash", std::nullopt, "Bash", true},
        {"Bash", "ls", "bash", false},  // tool names are case-sensitive
        {"Bash(ls)", std::nullopt, "Bash", false},
        {"Bash(ls)", "ls", "Bash", true},
        {"Bash(ls)", "ls", "PowerShell", false},
        {"*", std::nullopt, "Write", true},
        {"*", "x", "mcp__srv__tool", true},
        {"*(secret*)", "secret.txt", "Read", true},
        {"*(secret*)", "public.txt", "Read", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE((c.rule + " / " + c.tool).toStdString());
        EXPECT_EQ(permissionRuleMatches(rule(c.rule), c.content, c.tool), c.matches);
    }
}

TEST(PermissionRule, PathContentComparesCanonicalForms) {
    const QString home = HostPlatform::homeDir();
    // With an empty home folder the paths below would start at "/.ssh" and prove nothing about the
    // tilde.
    ASSERT_FALSE(home.isEmpty());
    const PermissionRule ssh = rule("Read(~/.ssh/**)");
    EXPECT_TRUE(permissionRuleMatches(ssh, home + "/.ssh/id_rsa", "Read", true));
    // "/./.ssh//keys/../id_rsa" reduces to "/.ssh/id_rsa" under the home folder before the
    // comparison.
    EXPECT_TRUE(permissionRuleMatches(ssh, home + "/./.ssh//keys/../id_rsa", "Read", true));
    EXPECT_TRUE(permissionRuleMatches(ssh, "~/.ssh/config ", "Read", true));
    // the tilde is expanded before trimming: a blank in front keeps it literal
    EXPECT_FALSE(permissionRuleMatches(ssh, " ~/.ssh/config", "Read", true));
    // ".sshx" shares the leading letters but is another folder, so the match must respect the
    // slash.
    EXPECT_FALSE(permissionRuleMatches(ssh, home + "/.sshx/id_rsa", "Read", true));
    // without path canonicalisation the tilde stays literal
    EXPECT_FALSE(permissionRuleMatches(ssh, home + "/.ssh/id_rsa", "Read", false));
    // paths on this host are case-sensitive: another case is another folder
    EXPECT_FALSE(permissionRuleMatches(rule("Edit(/work/Proj/**)"), "/work/proj/a.txt", "Edit", true));
    // The trailing slash in the rule makes no difference, and the folder itself matches.
    EXPECT_TRUE(permissionRuleMatches(rule("Edit(/work/Proj/)"), "/work/Proj", "Edit", true));
}

// Behaviour is decided before layer: a deny or ask wins over an allow even when the allow sits in
// the more specific layer. Layer order then picks which hit is reported, and it differs by
// behaviour: with the same rule in policy and platform, deny and ask report platform while allow
// reports policy.
TEST(PermissionRules, LayerPrecedence) {
    using M = std::optional<PermissionRuleMatch>;
    const auto hit = [](const char *b, const char *l) { return M(PermissionRuleMatch{b, l}); };
    const struct {
        const char *name;
        Layers layers;
        QString tool;
        std::optional<QString> content;
        M expected;
    } cases[] = {
        {"bundled deny beats session allow", {.session = {"allow:Bash(ls)"}, .bundled = {"deny:Bash"}}, "Bash", "ls",
         hit("deny", "bundled")},
        {"project ask beats session allow", {.session = {"allow:Bash(ls)"}, .project = {"ask:Bash"}}, "Bash", "ls",
         hit("ask", "project")},
        {"allow in policy and platform reports policy", {.policy = {"allow:Bash"}, .platform = {"allow:Bash"}}, "Bash",
         "ls", hit("allow", "policy")},
        {"deny in policy and platform reports platform", {.policy = {"deny:Bash"}, .platform = {"deny:Bash"}}, "Bash",
         "ls", hit("deny", "platform")},
        {"ask in policy and platform reports platform", {.policy = {"ask:Bash"}, .platform = {"ask:Bash"}}, "Bash", "ls",
         hit("ask", "platform")},
        {"session deny reported before user deny", {.session = {"deny:Bash(rm:*)"}, .user = {"deny:Bash"}}, "Bash",
         "rm -rf x", hit("deny", "session")},
        {"specific layer first among allows", {.session = {"allow:Bash(ls)"}, .user = {"allow:Bash"}}, "Bash", "ls",
         hit("allow", "session")},
        {"bundled ask beats project allow", {.project = {"allow:Bash"}, .bundled = {"ask:Bash(ls)"}}, "Bash", "ls",
         hit("ask", "bundled")},
        {"content rule misses other content", {.user = {"deny:Bash(rm:*)"}}, "Bash", "ls", std::nullopt},
        {"look-alike command is not covered", {.user = {"allow:Bash(git:*)"}}, "Bash", "gitk", std::nullopt},
        {"rule of another tool", {.user = {"deny:Read"}}, "Write", "a", std::nullopt},
        {"star tool covers every tool", {.session = {"allow:Write"}, .user = {"deny:*"}}, "Write", "a",
         hit("deny", "user")},
        {"star tool with content", {.project = {"ask:*(secret*)"}}, "Read", "secret.env", hit("ask", "project")},
        {"no content: only content-less rules hit", {.session = {"deny:Bash(ls)"}, .user = {"allow:Bash"}}, "Bash",
         std::nullopt, hit("allow", "user")},
        {"nothing at all", {}, "Bash", "ls", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const M got = c.layers.build().match(c.content, c.tool);
        EXPECT_EQ(got, c.expected) << show(got);
    }
}

TEST(PermissionRules, ContentFormsReplaceTheContent) {
    const PermissionRules r = Layers{.session = {"deny:Bash", "deny:Write(/etc/**)"}, .user = {"allow:Read(/a)"}}.build();
    // an empty list of forms hits nothing, not even the content-less deny
    EXPECT_EQ(r.match("x", "Bash", QStringList{}), std::nullopt);
    // With the list left out, the content-less deny hits, unlike with the empty list above.
    EXPECT_EQ(r.match(std::nullopt, "Bash"), PermissionRuleMatch({"deny", "session"}));
    // any form may hit; the plain content is then ignored
    EXPECT_EQ(r.match("/tmp/link", "Write", QStringList{"/tmp/link", "/etc/passwd"}),
              PermissionRuleMatch({"deny", "session"}));
    EXPECT_EQ(r.match("/etc/passwd", "Write", QStringList{"/tmp/link"}), std::nullopt);
    EXPECT_EQ(r.match(std::nullopt, "Read", QStringList{"/b", "/a"}), PermissionRuleMatch({"allow", "user"}));
    // path forms are canonicalised on both sides
    EXPECT_EQ(r.match("/tmp/../etc//passwd", "Write", std::nullopt, true), PermissionRuleMatch({"deny", "session"}));
    EXPECT_EQ(r.match("/tmp/../etc//passwd", "Write", std::nullopt, false), std::nullopt);
}

TEST(PermissionRules, BlanketDeniedToolsInLayerOrderWithoutDuplicates) {
    const PermissionRules r = Layers{.session = {"deny:Bash", "allow:Read"},
                                     .project = {"deny:Write", "ask:Edit"},
                                     .user = {"deny:Bash(rm:*)", "deny:Write"},
                                     .policy = {"deny:Bash"},
                                     .platform = {"deny:*"},
                                     .bundled = {"deny:WebFetch", "deny:WebFetch(domain:x.com)"}}
                                  .build();
    // Session gives Bash, project Write, platform the star as plain text and bundled WebFetch. The
    // repeats in user and policy are dropped, and denies with content, asks and allows do not
    // count.
    EXPECT_EQ(r.blanketDeniedTools(), QStringList({"Bash", "Write", "*", "WebFetch"}));
    EXPECT_TRUE(PermissionRules().blanketDeniedTools().isEmpty());
}

TEST(PermissionRuleLayer, NamesAndOrder) {
    QStringList names, debug;
    // Names are collected in list order, so moving a layer fails this test just as renaming one
    // does.
    for (PermissionRuleLayer l : allPermissionRuleLayers()) {
        names << permissionRuleLayerName(l);
        debug << permissionRuleLayerDebugText(l);
    }
    EXPECT_EQ(names, QStringList({"session", "project", "user", "policy", "platform", "bundled"}));
    EXPECT_EQ(debug.first(), "PermissionRuleLayer.session");
    EXPECT_EQ(debug.last(), "PermissionRuleLayer.bundled");
}

TEST(SessionRulesController, ReplacesStateAndNotifiesOnChange) {
    SessionRulesController controller;
    QList<PermissionRuleSet> notices;
    // The lambda is connected without a context object and so runs directly inside the emitting
    // call; that is why notices can be counted on the next line without an event loop.
    QObject::connect(&controller, &SessionRulesController::stateChanged,
                     [&](const PermissionRuleSet &state) { notices.append(state); });
    EXPECT_TRUE(controller.state().isEmpty());
    controller.clear();  // already empty: no change, no notice
    EXPECT_EQ(notices.size(), 0);

    controller.addAllow(rule("Bash(npm test)"));
    controller.addAllow(rule("Bash(npm test)"));  // a second copy, still a change
    // A notice depends on the state being different: lists of one and two equal rules compare
    // unequal, so the second add is announced too.
    EXPECT_EQ(notices.size(), 2);
    EXPECT_EQ(controller.state().allow, rules({"Bash(npm test)", "Bash(npm test)"}));

    // Built from the current state, so the two allow rules are carried over; a set started from
    // empty would drop them.
    controller.setState(controller.state().appendDeny(rule("Write")));
    ASSERT_EQ(notices.size(), 3);
    EXPECT_EQ(notices.last().deny, rules({"Write"}));
    EXPECT_EQ(notices.last().allow.size(), 2);

    controller.clear();
    EXPECT_EQ(notices.size(), 4);
    EXPECT_EQ(controller.state(), PermissionRuleSet::empty());
}

}  // namespace TL_UNITY_ID
