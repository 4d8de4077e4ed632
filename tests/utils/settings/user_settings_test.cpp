/*
 * Pins down how the user settings document and the project records are read from JSON, written
 * back and compared. Reading is strict for most fields, where a wrong type throws
 * SettingsTypeError, but lenient for hooks and permission rules, where unusable entries are
 * dropped. Writing gives a normalised form, so some input comes back in a different shape.
 * Equality has a special case: model overrides and hook groups compare by identity, so two
 * readings of one text may differ.
 */
#include "utils/settings/user_settings.h"

#include <gtest/gtest.h>

#include "utils/hooks/hook_config.h"
#include "utils/json.h"
#include "utils/settings/settings_errors.h"
#include "support/unity_id.h"

namespace tl {
namespace TL_UNITY_ID {
namespace {

Json parse(const char *text) { return Json::parse(text); }

TEST(UserSettingsDocument, EmptyObjectReadsAsDefaultsAndWritesEveryKeyInOrder) {
    const UserSettings s = UserSettings::fromJson(Json::object());
    EXPECT_EQ(s, UserSettings::defaults());
    const Json j = s.toJson();
    std::vector<std::string> keys;
    // Walks the keys in written order, so both a missing key and a moved one fail. A new setting
    // has to be added to the list at its place.
    for (const auto &[k, v] : j.items()) keys.push_back(k);
    const std::vector<std::string> expected{
        "version", "ai", "permissions", "projects", "ui", "chat", "hooks", "disable_all_hooks", "active_persona_id",
        "enabled_persona_ids", "enabled_feature_ids", "disabled_feature_ids", "episodes_enabled", "lsp_enabled",
        "custom_system_prompt", "append_system_prompt", "editor_associations", "enabled_plugins", "plugin_configs",
        "plugin_auto_update", "confirm_drag_and_drop"};
    EXPECT_EQ(keys, expected);
    // Unset values are written as null rather than left out, which keeps the set of keys the same
    // for any document.
    EXPECT_TRUE(j["custom_system_prompt"].is_null());
    EXPECT_TRUE(j["append_system_prompt"].is_null());
    EXPECT_TRUE(j["ai"]["model_overrides"].is_null());
    EXPECT_EQ(j["enabled_persona_ids"], Json::array({"general", "office"}));
    EXPECT_EQ(j["permissions"].dump(),
              R"({"defaultMode":"default","allow":[],"deny":[],"ask":[],"autoMode":{"allow":[],"soft_deny":[],"environment":[]},"autoModeOptIn":false})");
    // Written and read again, the document is unchanged.
    EXPECT_EQ(UserSettings::fromJson(j), s);
}

TEST(UserSettingsDocument, StrictReadingRules) {
    struct Case {
        const char *name;
        const char *json;
        bool fails;
    };
    // Null stands for a missing section, but a value of the wrong type is not converted: "14" is
    // no integer and "true" is no flag.
    const Case cases[] = {
        {"ai null gives defaults", R"({"ai": null})", false},
        {"ai as array fails", R"({"ai": []})", true},
        {"plugins map with a string value fails", R"({"enabled_plugins": {"p": "yes"}})", true},
        {"associations with a number fails", R"({"editor_associations": {"*.md": 3}})", true},
        {"a text list with a number fails", R"({"enabled_feature_ids": ["a", 1]})", true},
        {"a flag given as text fails", R"({"lsp_enabled": "true"})", true},
        {"an integer given as text fails", R"({"ui": {"editor_font_size": "14"}})", true},
        {"projects not a list fails", R"({"projects": {}})", true},
        {"a project without name fails", R"({"projects": [{"id": "a"}]})", true},
        {"plugin config server not an object fails", R"({"plugin_configs": {"p": {"mcp_servers": {"s": 1}}}})", true},
        {"unknown keys are ignored", R"({"no_such_key": 1, "ui": {"nor_this": []}})", false},
        {"hooks as a number is lenient", R"({"hooks": 5})", false},
        {"rule list as a string is lenient", R"({"permissions": {"allow": "Read"}})", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Other exception types fail the test too, so callers can rely on catching
        // SettingsTypeError for these inputs.
        if (c.fails) EXPECT_THROW(UserSettings::fromJson(parse(c.json)), SettingsTypeError);
        else EXPECT_NO_THROW(UserSettings::fromJson(parse(c.json)));
    }
}

TEST(UserSettingsDocument, ValuesReadAsTheRulesSay) {
    // The raw string needs the J delimiter because the text contains a closing parenthesis
    // followed by a quote, as in "Bash(git status)", which would end a plain one early.
    const UserSettings s = UserSettings::fromJson(parse(R"J({
        "version": 2.7,
        "ai": {"auto_compact_threshold_pct": -3.5, "model_overrides": {"enabled": true, "temperature": 0, "max_tokens": 12.9}},
        "ui": {"theme": "", "editor_font_size": 0},
        "enabled_persona_ids": [],
        "permissions": {"allow": ["Read", 1, null, "Bash(git status)", "Edit(*)"], "deny": ["Read", "Read"]},
        "projects": [{"id": "p", "name": "P", "kind": "Sandbox"}, {"id": "default-sandbox", "name": "Sandbox", "kind": "sandbox"}],
        "plugin_configs": {"x": {"options": {"n": [1, {"k": null}]}, "mcp_servers": {"s": {"url": "u"}}}},
        "enabled_plugins": {"b": true, "a": false}
    })J"));
    EXPECT_EQ(s.version, 2);
    EXPECT_EQ(s.toJson()["version"], 2);
    // Fractions are cut towards zero, not rounded down: -3.5 gives -3 and not -4, just as 12.9
    // gives 12 below. The negative value is not clamped.
    EXPECT_EQ(s.ai.autoCompactThresholdPct, -3);
    ASSERT_TRUE(s.ai.modelOverrides);
    // Zero counts as a set value. The same goes for the empty theme, the font size of 0 and the
    // empty persona list, none of which falls back to its default.
    EXPECT_EQ(s.ai.modelOverrides->temperature, 0.0);
    EXPECT_EQ(s.ai.modelOverrides->maxTokens, 12);
    EXPECT_EQ(s.ui.theme, "");
    EXPECT_EQ(s.ui.editorFontSize, 0);
    EXPECT_TRUE(s.enabledPersonaIds.isEmpty());
    // Five entries go in; the number and the null are dropped without an error.
    EXPECT_EQ(s.permissions.allow.size(), 3);
    EXPECT_EQ(s.permissions.allow[1], (PermissionRule{"Bash", QStringLiteral("git status")}));
    // A rule for any content is written in its short form, so "Edit(*)" comes back as "Edit".
    EXPECT_EQ(s.permissions.toJson()["allow"], Json::array({"Read", "Bash(git status)", "Edit"}));
    EXPECT_EQ(s.permissions.rules().deny.size(), 2);  // duplicates kept as stored
    // Kind names are case-sensitive. "Sandbox" is not recognised and reads as user, and writing
    // the document then stores "user" in its place.
    EXPECT_EQ(s.projects[0].kind, ProjectKind::user);
    EXPECT_EQ(s.toJson()["projects"][0]["kind"], "user");
    EXPECT_EQ(s.projects[1].kind, ProjectKind::sandbox);
    const Json round = s.toJson();
    // Plugin options pass through untouched, including the nested null.
    EXPECT_EQ(round["plugin_configs"]["x"]["options"].dump(), R"({"n":[1,{"k":null}]})");
    EXPECT_EQ(round["enabled_plugins"].dump(), R"({"b":true,"a":false})");  // stored order kept
}

TEST(UserSettingsDocument, OverridesAndHookGroupsCompareByIdentity) {
    const char *plain = R"({"ui": {"theme": "dark"}, "permissions": {"allow": ["Read"]}})";
    EXPECT_EQ(UserSettings::fromJson(parse(plain)), UserSettings::fromJson(parse(plain)));
    const char *withOverrides = R"({"ai": {"model_overrides": {"enabled": false}}})";
    // Even disabled overrides make two readings unequal. Code that compares a freshly read
    // document with an older one will see a change although the text is the same.
    EXPECT_NE(UserSettings::fromJson(parse(withOverrides)), UserSettings::fromJson(parse(withOverrides)));
    const char *withHooks = R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "true"}]}]}})";
    const UserSettings a = UserSettings::fromJson(parse(withHooks));
    EXPECT_NE(a, UserSettings::fromJson(parse(withHooks)));
    UserSettings copy = a;  // a copy shares the groups
    // Changed and then set back, to show that plain fields compare by value while the shared hook
    // groups keep the two equal.
    copy.ui.theme = "light";
    copy.ui.theme = a.ui.theme;
    EXPECT_EQ(copy, a);
}

TEST(UserSettingsDocument, HookBlockReadingIsLenientAndWrittenPlain) {
    // Here the events sit under an "events" key next to "enabled", while the test above puts them
    // directly under "hooks". Both forms are read.
    const UserSettings s = UserSettings::fromJson(parse(R"({"hooks": {"enabled": false, "events": {
        "Stop": [{"hooks": [{"type": "command", "command": "echo hi"}]}, 3, "x"],
        "PreToolUse": {"matcher": "Bash"}
    }}})"));
    // PreToolUse holds an object instead of a list, so it yields no entry. In Stop, the 3 and the
    // "x" are dropped and one group remains.
    ASSERT_EQ(s.hooks().size(), 1u);
    EXPECT_EQ(s.hooks()[0].first, "Stop");
    EXPECT_EQ(s.hooks()[0].second.size(), 1u);
    const Json hooks = s.toJson()["hooks"];
    // The events are written directly under "hooks", without the "enabled" flag they were read
    // with.
    EXPECT_FALSE(hooks.contains("enabled"));
    EXPECT_EQ(hooks["Stop"].size(), 1u);
}

TEST(ProjectRecords, JsonFormsAndDerivedValues) {
    const LocalProjectState empty = LocalProjectState::fromJson(Json::object());
    EXPECT_EQ(empty, LocalProjectState());
    EXPECT_EQ(empty.toJson().dump(),
              R"({"root_path":null,"additional_working_directories":[],"last_used_at":null,"remote_id":null,"last_synced_at":null,"meta":null,"instructions_base":null})");
    // A null meta means there is none, but a meta object that is present must be complete: the
    // next line leaves out the id and throws.
    EXPECT_FALSE(LocalProjectState::fromJson(parse(R"({"meta": null})")).meta);
    EXPECT_THROW(LocalProjectState::fromJson(parse(R"({"meta": {"name": "x"}})")), SettingsTypeError);
    EXPECT_THROW(LocalProjectState::fromJson(parse(R"({"root_path": 3})")), SettingsTypeError);
    EXPECT_THROW(ProjectMeta::fromJson(parse(R"({"id": "a"})")), SettingsTypeError);
    EXPECT_EQ(ProjectMeta::fromJson(parse(R"({"id": "a", "name": "A"})")).kind, ProjectKind::user);

    const LocalProjectState full = LocalProjectState::fromJson(parse(R"({"root_path": "", "additional_working_directories": ["/a", "/b", "/a"],
        "meta": {"id": "p", "name": "P", "kind": "user", "created_at": "2026-01-01T00:00:00.000Z"}})"));
    EXPECT_EQ(full.rootPath, QString(""));
    EXPECT_EQ(LocalProjectState::fromJson(full.toJson()), full);
    // Taking *full.meta is valid because the text above contains a meta object.
    ResolvedProject r{*full.meta, full, QStringLiteral("write")};
    EXPECT_FALSE(r.isReadOnlyShared());
    // The directories keep their order and the repeated "/a"; nothing is merged at this level.
    EXPECT_EQ(r.additionalWorkingDirectories(), (QStringList{"/a", "/b", "/a"}));
    // Having no role is not the same as being read-only: of the three states tried here, only
    // "read" makes the project read-only.
    r.sharedRole.reset();
    EXPECT_FALSE(r.isReadOnlyShared());
    r.sharedRole = QStringLiteral("read");
    EXPECT_TRUE(r.isReadOnlyShared());
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl
