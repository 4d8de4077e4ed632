/*
 * Runs the functions that merge settings layers against an in-memory store and checks which layer
 * wins. The hook test gives each layer a command named after itself, so the flattened result shows
 * both which layers contributed and in what order. The settings test builds one set of layers,
 * then calls the merge with a user, project or layer missing. Its store is shared by all those
 * calls, so the order of the later steps matters.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "services/settings_sync/settings_layers.h"
#include "settings_fakes.h"
#include "support/coro_test.h"
#include "utils/hooks/hook_config.h"
#include "support/unity_id.h"

namespace tl {
namespace TL_UNITY_ID {
namespace {

using test::MemorySettingsStore;
using test::runTask;

// The command text is the only thing that differs between layers, so it serves as the mark of
// where a hook came from.
Json hookBlock(const char *command) {
    return Json{{"Stop", Json::array({Json{{"hooks", Json::array({Json{{"type", "command"}, {"command", command}}})}}})}};
}

// Keeps the iteration order, since the expected lists compare order as well as content. Events
// other than Stop are listed too, and the prefix would expose them.
QStringList stopCommands(const HooksSettings &hooks) {
    QStringList out;
    for (const auto &[event, groups] : hooks)
        for (const auto &g : groups)
            for (const auto &h : g.hooks) out << event + QLatin1Char(':') + fromStd(h->toJson()["command"].get<std::string>());
    return out;
}

TEST(HooksBySource, LayersRunUserProjectLocalManagedAndTheSwitchesDecide) {
    MemorySettingsStore store;
    UserSettings user;
    user.setHooks(hooksSettingsFromJson(hookBlock("user")));
    store.put(SettingSource::projectSettings, "p", "u", Json{{"hooks", hookBlock("project")}});
    store.put(SettingSource::localSettings, "p", "u", Json{{"hooks", hookBlock("local")}});
    const Json managed{{"hooks", hookBlock("managed")}};

    // A null Json in an extra field means the layer keeps its plain hook block; only objects are
    // merged in.
    struct Case {
        const char *name;
        bool userOff;
        Json projectExtra;
        Json localExtra;
        Json managedExtra;
        QStringList expected;
    };
    // In the third case the user switch is on, but the project's false overrides it, so all four
    // commands return. In the fourth, "yes" is ignored and the user's true stands, leaving only
    // Stop:managed.
    const Case cases[] = {
        {"every layer in order", false, Json(), Json(), Json(), {"Stop:user", "Stop:project", "Stop:local", "Stop:managed"}},
        {"user switch alone keeps the managed hooks", true, Json(), Json(), Json(), {"Stop:managed"}},
        {"a project layer switches hooks back on", true, Json{{"disable_all_hooks", false}}, Json(), Json(),
         {"Stop:user", "Stop:project", "Stop:local", "Stop:managed"}},
        {"a switch that is no boolean changes nothing", true, Json(), Json{{"disable_all_hooks", "yes"}}, Json(), {"Stop:managed"}},
        {"managed off silences everything", false, Json(), Json(), Json{{"disable_all_hooks", true}}, {}},
        {"managed hooks only", false, Json(), Json(), Json{{"allow_managed_hooks_only", true}}, {"Stop:managed"}},
        {"hooks limited to plugins", false, Json(), Json(), Json{{"strict_plugin_only_customization", Json::array({"hooks"})}}, {"Stop:managed"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case edits its own copy, so a switch set in one row can't leak into the next.
        MemorySettingsStore s = store;
        for (const auto &[src, extra] : {std::pair{SettingSource::projectSettings, c.projectExtra}, std::pair{SettingSource::localSettings, c.localExtra}}) {
            if (!extra.is_object()) continue;
            // Dereferencing without a check relies on both layers having been stored above under
            // the same project and user.
            Json doc = *runTask(s.load(src, "p", "u"));
            // Adds the switch beside the existing "hooks" key; storing the extra alone would drop
            // the layer's hooks.
            doc.update(extra);
            s.put(src, "p", "u", doc);
        }
        Json m = managed;
        if (c.managedExtra.is_object()) m.update(c.managedExtra);
        UserSettings u = user;
        u.disableAllHooks = c.userOff;
        // The user id comes before the project id here, the reverse of the store's own argument
        // order.
        EXPECT_EQ(stopCommands(runTask(loadHooksBySource(s, u, "u", "p", m))), c.expected);
    }
}

TEST(EffectiveSettings, UserUnderProjectUnderLocalUnderManaged) {
    MemorySettingsStore store;
    store.put(SettingSource::projectSettings, "p", "u",
              Json::parse(R"({"permissions": {"allow": ["Read"]}, "ui": {"theme": "dark"}, "enabled_plugins": {"a": true}})"));
    store.put(SettingSource::localSettings, "p", "u",
              Json::parse(R"({"permissions": {"allow": ["Read", "Edit"], "defaultMode": "plan"}, "enabled_plugins": {"b": true}})"));
    auto user = std::make_shared<UserSettings>();
    user->ui.theme = "light";
    user->ui.editorFontSize = 20;
    user->permissions.allow = {PermissionRule{"Bash", std::nullopt}};
    const Json managed = Json::parse(R"({"ui": {"editor_font_size": 12}})");

    const UserSettings effective = runTask(computeEffectiveSettings(store, user, QStringLiteral("u"), "p", managed));
    EXPECT_EQ(effective.ui.theme, "dark");
    EXPECT_EQ(effective.ui.editorFontSize, 12);
    EXPECT_EQ(effective.permissions.defaultMode, "plan");
    // Read is in both the project and local lists but appears once, at its first position, after
    // the user's Bash.
    EXPECT_EQ(effective.permissions.toJson()["allow"], Json::array({"Bash", "Read", "Edit"}));
    EXPECT_EQ(effective.enabledPlugins.size(), 2);

    // The user's Bash rule is absent here because this result is built from the project and local
    // layers without the user document.
    const PermissionsSettings project = runTask(computeProjectPermissions(store, QStringLiteral("u"), "p"));
    EXPECT_EQ(project.toJson()["allow"], Json::array({"Read", "Edit"}));
    EXPECT_EQ(project.defaultMode, "plan");

    // No document, no user, no project.
    EXPECT_EQ(runTask(computeEffectiveSettings(store, nullptr, QStringLiteral("u"), "p", managed)), UserSettings::defaults());
    // With no user id the managed 12 is not applied, so the user's own 20 remains.
    EXPECT_EQ(runTask(computeEffectiveSettings(store, user, std::nullopt, "p", managed)).ui.editorFontSize, 20);
    const int loads = store.loads;
    // An empty project id still lets the managed layer apply, giving 12 instead of 20.
    EXPECT_EQ(runTask(computeEffectiveSettings(store, user, QStringLiteral("u"), "", managed)).ui.editorFontSize, 12);
    EXPECT_EQ(store.loads, loads);  // no layer read for an empty project id
    EXPECT_EQ(runTask(computeProjectPermissions(store, QStringLiteral("u"), "other")), PermissionsSettings());

    // A layer that makes the document unreadable fails the computation.
    store.put(SettingSource::localSettings, "p", "u", Json::parse(R"({"lsp_enabled": "yes"})"));
    // The put above replaced the whole local layer for this key, so any check added after this one
    // would meet the bad document too.
    EXPECT_THROW(runTask(computeEffectiveSettings(store, user, QStringLiteral("u"), "p", managed)), std::exception);
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl
