/*
 * Checks how hooks from different sources are stored per session and event, and how settings
 * snapshots feed the user layer. User and plugin hooks come back in a bundle; hooks registered by
 * a skill for a session are kept apart from it and fetched with their own call; internal hooks are
 * listed by event. Some tests use a local registry, but the snapshot and plugin functions write to
 * the global one, so those tests reset it first.
 */
#include <gtest/gtest.h>

#include "utils/hooks/hook_providers.h"
#include "utils/hooks/hook_registry.h"
#include "utils/hooks/hooks_config_snapshot.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {
HooksSettings settings(const char *json) { return hooksSettingsFromJson(Json::parse(json)); }
// The cast is unchecked, so only pass hooks that were configured with type "command".
QString commandOf(const HookConfigPtr &c) { return static_cast<const CommandHookConfig &>(*c).command; }
}  // namespace

TEST(HookRegistry, UserLayerKeepsKnownEventsAndFirstOfEachDuplicate) {
    HookRegistry registry;
    // The key "preToolUse" differs from the event name in case and is dropped with its hook. Under
    // "PreToolUse" the command "a" appears twice with different matchers and timeouts; the first
    // one wins, which leaves "a" with matcher Bash and 5 seconds, then "b".
    registry.updateUserHooks("s", settings(R"({
        "preToolUse": [{"hooks": [{"type":"command","command":"lower"}]}],
        "PreToolUse": [{"matcher":"Bash","hooks": [{"type":"command","command":"a","timeout":5}]},
                       {"matcher":"Write","hooks": [{"type":"command","command":"a","timeout":9}, {"type":"command","command":"b"}]}]})"));
    const auto bundle = registry.bundleFor(HookEvent::preToolUse, "s");
    ASSERT_EQ(bundle.user.size(), 2u);
    EXPECT_EQ(bundle.user[0]->matcher, "Bash");
    EXPECT_EQ(bundle.user[0]->timeout, std::chrono::seconds(5));
    EXPECT_EQ(commandOf(bundle.user[1]), "b");
    EXPECT_TRUE(registry.bundleFor(HookEvent::preToolUse, "other").isEmpty());
    registry.clearUserHooks("s");
    EXPECT_TRUE(registry.bundleFor(HookEvent::preToolUse, "s").isEmpty());
}

TEST(HookRegistry, SkillHooksAreScopedToTheSkillAndRemovedByIdentity) {
    HookRegistry registry;
    // Both spellings of the root placeholder are replaced by the skill's folder, in the command,
    // the URL and the header values alike.
    const auto skill = settings(R"({"Stop":[{"hooks":[{"type":"command","command":"${ZAZOVA_PLUGIN_ROOT}/scripts/check.sh"},
        {"type":"http","url":"http://h/${TL_PLUGIN_ROOT}","headers":{"X":"${ZAZOVA_PLUGIN_ROOT}"}}]}]})");
    registry.registerSkillHooks("s", skill, QString("/skills/lint"));
    registry.registerSkillHooks("s", skill, QString("/skills/lint"));
    auto hooks = registry.sessionHooksFor(HookEvent::stop, "s");
    ASSERT_EQ(hooks.size(), 4u);  // twice: the dispatcher's deduplication covers repeats
    EXPECT_EQ(commandOf(hooks[0]), "/skills/lint/scripts/check.sh");
    EXPECT_EQ(hooks[0]->pluginRoot, "/skills/lint");
    // Relies on the order of the settings: index 0 is the command hook, index 1 the http hook. The
    // unchecked cast would be wrong for any other entry.
    const auto &http = static_cast<const HttpHookConfig &>(*hooks[1]);
    // The folder is put in as plain text, so its leading slash follows the one already in the URL
    // and the double slash stays.
    EXPECT_EQ(http.url, "http://h//skills/lint");
    EXPECT_EQ(http.headers->at(0).second, "/skills/lint");

    registry.removeSessionHook("s", hooks[0]->clone());  // equal but distinct: nothing
    EXPECT_EQ(registry.sessionHooksFor(HookEvent::stop, "s").size(), 4u);
    // Removal compares pointers, not contents. Each registration made its own objects, so taking
    // out one of the two equal command hooks leaves 3 of 4.
    registry.removeSessionHook("s", hooks[0]);
    hooks = registry.sessionHooksFor(HookEvent::stop, "s");
    EXPECT_EQ(hooks.size(), 3u);
    registry.clearSessionHooks("s");
    EXPECT_TRUE(registry.sessionHooksFor(HookEvent::stop, "s").empty());
    // Session hooks are not part of the bundle.
    registry.registerSkillHooks("s", skill);
    EXPECT_TRUE(registry.bundleFor(HookEvent::stop, "s").isEmpty());
}

TEST(HookRegistry, InternalHooksReplaceByNameAndPluginLayerNeedsAUser) {
    HookRegistry registry;
    // The null callback is enough because these entries are only stored and listed, never run.
    auto entry = [](const QString &name) {
        return InternalHookEntry{HookEvent::postSampling, name, nullptr};
    };
    registry.registerInternal(entry("first"));
    registry.registerInternal(entry("second"));
    // Registering a name again replaces the entry in its old place: "first" stays ahead of
    // "second" and the count stays at 2.
    registry.registerInternal(entry("first"));
    const auto &internal = registry.internalHooks(HookEvent::postSampling);
    ASSERT_EQ(internal.size(), 2u);
    EXPECT_EQ(internal[0].name, "first");

    HookEventMap plugin{{HookEvent::stop, {HookConfig::fromJson(Json::parse(R"({"type":"command","command":"p"})"))}}};
    globalHookRegistry().resetForTesting();
    // The plugin layer is filled only when a user id is passed. Refreshing later with the same
    // hooks but no id empties it again.
    refreshHookRegistry(QString("user-1"), plugin);
    EXPECT_EQ(globalHookRegistry().bundleFor(HookEvent::stop, "any").plugin.size(), 1u);
    refreshHookRegistry(std::nullopt, plugin);
    EXPECT_TRUE(globalHookRegistry().bundleFor(HookEvent::stop, "any").plugin.empty());
}

TEST(HooksConfigSnapshot, CapturedAndPendingConversations) {
    globalHookRegistry().resetForTesting();
    resetHooksConfigSnapshotsForTesting();
    const auto v1 = settings(R"({"Stop":[{"hooks":[{"type":"command","command":"v1"}]}]})");
    const auto v2 = settings(R"({"Stop":[{"hooks":[{"type":"command","command":"v2"}]}]})");
    const auto v3 = settings(R"({"Stop":[{"hooks":[{"type":"command","command":"v3"}]}]})");
    // Reads the first user command through the registry, so the checks see what a dispatch would
    // get and not just the stored snapshot. No hook gives an empty string.
    auto userCommand = [](const QString &session) {
        const auto user = globalHookRegistry().bundleFor(HookEvent::stop, session).user;
        return user.empty() ? QString() : commandOf(user[0]);
    };
    captureHooksConfigSnapshot("a", v1);
    // A pending conversation has no hooks yet and waits for settings to arrive.
    markHooksSnapshotPending("b");
    EXPECT_EQ(userCommand("a"), "v1");
    EXPECT_EQ(userCommand("b"), "");

    // Changed settings reach conversations that already hold a snapshot. "b" is still pending and
    // stays empty.
    updateHooksConfigSnapshot(v2);  // captured ones only
    EXPECT_EQ(userCommand("a"), "v2");
    EXPECT_EQ(userCommand("b"), "");

    // The reverse case: only "b" takes v3 and stops being pending, while "a" keeps v2.
    onHooksSettingsAvailable(v3);  // serves the pending one
    EXPECT_EQ(userCommand("b"), "v3");
    EXPECT_EQ(userCommand("a"), "v2");
    EXPECT_FALSE(isHooksSnapshotPending("b"));

    evictHooksConfigSnapshot("a");
    EXPECT_FALSE(hooksConfigSnapshotFor("a"));
    // Snapshots and the registry are global, so they are emptied here for the tests that run
    // afterwards.
    resetHooksConfigSnapshotsForTesting();
    globalHookRegistry().resetForTesting();
}

}  // namespace TL_UNITY_ID
