/*
 * Pins the built-in path globs that guard sensitive files and the rule set bundled with them. The
 * first tests check the glob lists and match sample paths against them; the later ones check what
 * bundledDefaultRules() returns and how it ranks among the other rule layers. Sizes and positions
 * are compared exactly, so an entry added, dropped or moved in those lists fails here until the
 * numbers are changed too. The tests share no state.
 */
#include <gtest/gtest.h>

#include <QSet>

#include "utils/fs_paths.h"
#include "utils/permissions/bundled_default_rules.h"
#include "utils/permissions/dangerous_paths.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

TEST(DangerousPaths, ListsHaveTheirEntriesInOrder) {
    const QStringList sensitive = sensitiveWriteGlobs();
    // A wrong size ends the test here, before the slices below are compared: mid(28) of 30 entries
    // is the last two.
    ASSERT_EQ(sensitive.size(), 30);
    EXPECT_EQ(sensitive.mid(0, 4), QStringList({"**/.git/**", "**/.vscode/**", "**/.idea/**", "**/.zazova/**"}));
    EXPECT_EQ(sensitive.mid(28), QStringList({"**/.mcp.json", "**/.zazova.json"}));

    const QStringList excluded = readExcludeGlobs();
    ASSERT_EQ(excluded.size(), 28);
    // Duplicates are part of the list. Removing the second copy would change the size of 28 and
    // also the count of Read rules checked further down.
    EXPECT_EQ(excluded.count("**/.env"), 2);
    EXPECT_EQ(excluded.count("**/id_rsa"), 2);
    EXPECT_EQ(excluded.last(), "**/wallet.dat");

    EXPECT_EQ(tlProtectedWriteGlobs(),
              QStringList({"**/user_*/projects/*/sessions/**", "**/user_*/projects/*/memory/MEMORY.md",
                           "**/user_*/projects/*/agent-memory-snapshots/**"}));
}

// Matching works on whole path segments: .git covers the folder and what lies in it but not
// .github, and .env.example is covered while x.env is not.
TEST(DangerousPaths, SensitiveWriteMatchingOnCanonicalPaths) {
    const struct {
        QString path;
        bool sensitive;
    } cases[] = {
        {"/work/app/.git/config", true},
        {"/work/app/.git", true},  // the folder itself: removing it removes all it protects
        {"/work/app/.github", false},
        {"/home/u/.ssh/known_hosts", true},
        {"/work/app/certs/server.pem", true},
        {"/work/app/.env.example", true},
        {"/work/app/x.env", false},
        {"/home/u/.bashrc", true},
        {"/work/app/.mcp.json", true},
        {"/work/app/mcp.json", false},
        {"/work/app/.vscode/settings.json", true},
        {"/work/app/src/main.cpp", false},
        {"/work/app/.GIT/config", false},  // not canonicalised here; Linux keeps letter case
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(matchesSensitiveWritePath(c.path), c.sensitive);
    }
}

TEST(DangerousPaths, ProtectedDataGlobs) {
    const QStringList globs = tlProtectedWriteGlobs();
    // Collects every glob that hits, so comparing with a single entry also proves that the other
    // two globs do not match the path.
    const auto matching = [&](const QString &path) {
        QStringList hits;
        for (const QString &g : globs)
            if (matchesPathGlob(g, FsPaths::canon(path))) hits << g;
        return hits;
    };
    EXPECT_EQ(matching("/data/user_1/projects/p/sessions/s1.jsonl"), QStringList{globs[0]});
    EXPECT_EQ(matching("/data/user_1/projects/p/sessions/deep/er/x"), QStringList{globs[0]});
    EXPECT_EQ(matching("/data/user_1/projects/p/memory/MEMORY.md"), QStringList{globs[1]});
    EXPECT_EQ(matching("/data/user_1/projects/p/memory/other.md"), QStringList{});
    EXPECT_EQ(matching("/data/user_1/projects/p/agent-memory-snapshots/a.json"), QStringList{globs[2]});
}

TEST(BundledDefaultRules, ShapeAndOrder) {
    const PermissionRuleSet rules = bundledDefaultRules();
    ASSERT_EQ(rules.allow.size(), 129);
    // The 34 add up as the three protected globs for Write, the same three for Edit, then the 28
    // read excludes. That is why index 3 below is the first glob again, now under Edit.
    ASSERT_EQ(rules.deny.size(), 34);
    EXPECT_TRUE(rules.ask.isEmpty());
    EXPECT_EQ(rules.allow.first(), (PermissionRule{"Skill", std::nullopt}));
    EXPECT_EQ(rules.allow[40], (PermissionRule{"cooking_delete_recipe", std::nullopt}));
    // The 88 documentation sites fill indices 41 to 128, after 41 rules of other kinds: 41 + 88 =
    // 129.
    for (qsizetype i = 41; i < rules.allow.size(); ++i) {
        EXPECT_EQ(rules.allow[i].toolName, "WebFetch");
        EXPECT_TRUE(rules.allow[i].ruleContent->startsWith("domain:"));
    }
    EXPECT_EQ(bundledDocumentationSites().size(), 88);
    const QStringList &sites = bundledDocumentationSites();
    EXPECT_EQ(QSet<QString>(sites.begin(), sites.end()).size(), 88);
    EXPECT_EQ(rules.deny[0], (PermissionRule{"Write", "**/user_*/projects/*/sessions/**"}));
    EXPECT_EQ(rules.deny[3], (PermissionRule{"Edit", "**/user_*/projects/*/sessions/**"}));
    EXPECT_EQ(rules.deny.last(), (PermissionRule{"Read", "**/wallet.dat"}));
    EXPECT_EQ(rules.deny.count(PermissionRule{"Read", "**/.env"}), 2);
}

TEST(BundledDefaultRules, FreshObjectsAndDenyPrecedence) {
    PermissionRuleSet a = bundledDefaultRules();
    const PermissionRuleSet b = bundledDefaultRules();
    EXPECT_EQ(a, b);
    // Changing one returned set must not reach later calls, which would happen if callers were
    // handed shared data.
    a.allow.clear();
    EXPECT_EQ(bundledDefaultRules(), b);

    PermissionRules layers;
    layers.bundled = bundledDefaultRules();
    // A higher allow cannot lift a bundled deny.
    layers.session = PermissionRuleSet().appendAllow(PermissionRule{"Read", "/home/u/**"});
    const QString key = "/home/u/.ssh/id_rsa";
    EXPECT_EQ(layers.match(key, "Read", std::nullopt, true), (PermissionRuleMatch{"deny", "bundled"}));
    // A higher deny is found first.
    layers.user = PermissionRuleSet().appendDeny(PermissionRule{"Read", "**/id_rsa"});
    // Both the user and the bundled layer now deny this key, and the match has to name the user
    // layer.
    EXPECT_EQ(layers.match(key, "Read", std::nullopt, true), (PermissionRuleMatch{"deny", "user"}));
    EXPECT_EQ(layers.match("/data/user_7/projects/p/memory/MEMORY.md", "Edit", std::nullopt, true),
              (PermissionRuleMatch{"deny", "bundled"}));
    EXPECT_EQ(layers.match("/home/u/notes.txt", "Read", std::nullopt, true), (PermissionRuleMatch{"allow", "session"}));
    EXPECT_EQ(layers.match(std::nullopt, "orchard_query_trees"), (PermissionRuleMatch{"allow", "bundled"}));
    EXPECT_EQ(layers.match("domain:docs.python.org", "WebFetch"), (PermissionRuleMatch{"allow", "bundled"}));
}

}  // namespace TL_UNITY_ID
