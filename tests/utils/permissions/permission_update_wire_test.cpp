/*
 * Pins the JSON text that permission updates and single rules take on the wire, and how that text
 * is read back. One table writes each update, compares the text, parses it and, for added rules,
 * converts them back into records. The remaining tests cover the update that has no wire form,
 * what the rule reader tolerates, and the naming and equality of sources. Key order counts, as the
 * texts are compared as strings.
 */
#include <gtest/gtest.h>

#include "utils/permissions/permission_update_wire.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {
const PermissionRule kNpmTest{"Bash", "npm test"};
const PermissionRule kRead{"Read", std::nullopt};
}  // namespace

// The destination comes from the kind of source. A project id such as "p1" is not written, so it
// cannot be recovered from the text. Project and session directories share the type
// "addDirectories" and differ there only in destination.
TEST(PermissionUpdateWire, EveryKindSerialisesExactly) {
    const struct {
        const char *name;
        PermissionUpdate update;
        const char *wire;
    } cases[] = {
        {"add rules, local settings", AddRulesUpdate{LocalSource{"p1"}, "allow", {kNpmTest}},
         R"j({"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"npm test"}],"behavior":"allow","destination":"localSettings"})j"},
        {"add rules, several, user settings", AddRulesUpdate{UserSource{}, "deny", {kRead, kNpmTest}},
         R"j({"type":"addRules","rules":[{"toolName":"Read"},{"toolName":"Bash","ruleContent":"npm test"}],"behavior":"deny","destination":"userSettings"})j"},
        {"add rules, project settings", AddRulesUpdate{ProjectSource{"p1"}, "ask", {kRead}},
         R"j({"type":"addRules","rules":[{"toolName":"Read"}],"behavior":"ask","destination":"projectSettings"})j"},
        {"remove rules, session", RemoveRulesUpdate{SessionSource{}, "allow", {PermissionRule{"Bash", "echo (hi)"}}},
         R"j({"type":"removeRules","rules":[{"toolName":"Bash","ruleContent":"echo (hi)"}],"behavior":"allow","destination":"session"})j"},
        {"remove rules, none", RemoveRulesUpdate{UserSource{}, "deny", {}},
         R"j({"type":"removeRules","rules":[],"behavior":"deny","destination":"userSettings"})j"},
        {"set mode default", SetModeUpdate{SessionSource{}, PermissionMode::defaultMode},
         R"j({"type":"setMode","mode":"default","destination":"session"})j"},
        {"set mode auto", SetModeUpdate{UserSource{}, PermissionMode::autoMode},
         R"j({"type":"setMode","mode":"auto","destination":"userSettings"})j"},
        {"set mode acceptEdits", SetModeUpdate{LocalSource{"p1"}, PermissionMode::acceptEdits},
         R"j({"type":"setMode","mode":"acceptEdits","destination":"localSettings"})j"},
        {"add project directories", AddDirectoriesUpdate{"p1", {"/work/a", "/work/b"}},
         R"j({"type":"addDirectories","directories":["/work/a","/work/b"],"destination":"projectSettings"})j"},
        {"add session directories", AddSessionDirectoriesUpdate{{"/work/a", "/work/b"}},
         R"j({"type":"addDirectories","directories":["/work/a","/work/b"],"destination":"session"})j"},
        {"remove project directories", RemoveDirectoriesUpdate{"p1", {"/tmp/x"}},
         R"j({"type":"removeDirectories","directories":["/tmp/x"],"destination":"projectSettings"})j"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Json j = permissionUpdateToJson(c.update);
        EXPECT_EQ(j.dump(), std::string(c.wire));
        // read back from the text: the same object, keys in the same order
        const auto back = parseJson(QString::fromUtf8(c.wire));
        // Dereferencing an empty optional is undefined, so a text that fails to parse ends the
        // test here.
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, j);
        // Compares the printed form too, so that key order is covered whatever object equality
        // takes into account.
        EXPECT_EQ(back->dump(), j.dump());
        // the rules of a rule update read back to the very rules
        if (const auto *add = std::get_if<AddRulesUpdate>(&c.update)) {
            QList<PermissionRule> rules;
            for (const Json &r : back->at("rules")) rules.append(permissionRuleFromJson(r));
            EXPECT_EQ(rules, add->rules);
        }
    }
}

TEST(PermissionUpdateWire, AutoModeRulesHaveNoWireForm) {
    // Caught by hand because the message is checked as well as the type. FAIL is reached only if
    // the call returns; an exception of another type leaves the body and GoogleTest reports it.
    try {
        permissionUpdateToJson(SetAutoModeRulesUpdate{AutoModeRuleLists{{"a"}, {"b"}, {"c"}}});
        FAIL() << "no error";
    } catch (const UnsupportedOperationError &e) {
        EXPECT_EQ(e.message(), "SetAutoModeRulesUpdate has no hook/wire representation");
    }
}

TEST(PermissionUpdateWire, RuleJsonBothWays) {
    EXPECT_EQ(permissionRuleToJson(kRead).dump(), R"j({"toolName":"Read"})j");
    // An empty content is written as "", while a missing one leaves the key out; the two stay
    // apart here, unlike in the text form, where both give "Bash".
    EXPECT_EQ(permissionRuleToJson(PermissionRule{"Bash", ""}).dump(), R"j({"toolName":"Bash","ruleContent":""})j");

    // The reader wants an object with a string toolName. A missing or null ruleContent means no
    // content, key order and unknown keys do not matter, and a wrong type throws ArgumentError
    // instead of being converted. The text form "Bash(ls)" is refused as well, being a JSON string
    // and not an object.
    const struct {
        const char *json;
        std::optional<PermissionRule> rule;  // nothing: the read fails
    } cases[] = {
        {R"j({"toolName":"Bash","ruleContent":"npm test"})j", kNpmTest},
        {R"j({"ruleContent":"npm test","toolName":"Bash"})j", kNpmTest},
        {R"j({"toolName":"Read"})j", kRead},
        {R"j({"toolName":"Read","ruleContent":null})j", kRead},
        {R"j({"toolName":"Read","extra":1})j", kRead},
        {R"j({"toolName":1})j", std::nullopt},
        {R"j({"toolName":null})j", std::nullopt},
        {R"j({})j", std::nullopt},
        {R"j({"toolName":"Bash","ruleContent":5})j", std::nullopt},
        {R"j({"toolName":"Bash","ruleContent":["ls"]})j", std::nullopt},
        {R"j(["Bash"])j", std::nullopt},
        {R"j("Bash(ls)")j", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        const auto json = parseJson(QString::fromUtf8(c.json));
        // The inputs are all valid JSON, so a throw below comes from reading the rule and not from
        // parsing.
        ASSERT_TRUE(json);
        if (c.rule) EXPECT_EQ(permissionRuleFromJson(*json), *c.rule);
        else EXPECT_THROW(permissionRuleFromJson(*json), ArgumentError);
    }
}

TEST(PermissionUpdate, SourcesAndEquality) {
    EXPECT_EQ(permissionRuleSourceWireName(UserSource{}), "userSettings");
    EXPECT_EQ(permissionRuleSourceWireName(ProjectSource{"p"}), "projectSettings");
    EXPECT_EQ(permissionRuleSourceWireName(LocalSource{"p"}), "localSettings");
    EXPECT_EQ(permissionRuleSourceWireName(SessionSource{}), "session");
    // the project id is part of the value, though not of the wire form
    EXPECT_NE(PermissionUpdate(AddDirectoriesUpdate{"p1", {"/a"}}), PermissionUpdate(AddDirectoriesUpdate{"p2", {"/a"}}));
    // The same id under two kinds of source still makes two different values.
    EXPECT_NE(PermissionRuleSource(ProjectSource{"p"}), PermissionRuleSource(LocalSource{"p"}));
}

}  // namespace TL_UNITY_ID
