/*
 * Follows plugin hooks from hooks.json to a finished run. A plugin folder is written and loaded,
 * its hooks are grouped by event and matcher, resolved into typed configurations with the plugin's
 * paths filled in, and put into the global registry, from which a command hook is taken and
 * executed. Both hook registries are shared by the whole process, so the fixture resets them
 * around each test.
 */
#include <gtest/gtest.h>

#include "plugin_fixture.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_hooks_loader.h"
#include "plugin_system/plugin_loader_core.h"
#include "support/hooks_in_folder.h"
#include "support/coro_test.h"
#include "utils/hooks/executors/async_hook_registry.h"
#include "utils/hooks/executors/command_hook_executor.h"
#include "utils/hooks/hook_providers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace std::chrono_literals;
using tl::test::runTask;
using tl::testing_plugins::PluginFolderTest;

namespace {

class PluginHooksResolvedTest : public PluginFolderTest {
protected:
    void SetUp() override {
        PluginFolderTest::SetUp();
        resetAsyncHookRegistryForTesting();
        globalHookRegistry().resetForTesting();
    }
    void TearDown() override {
        // The registry may still hold hooks that point into the plugin folders, so it is emptied
        // before the base fixture goes.
        globalHookRegistry().resetForTesting();
        resetAsyncHookRegistryForTesting();
        PluginFolderTest::TearDown();
    }
    // Writes a manifest and a hooks file and loads the folder. The part of the id before "@"
    // becomes the name, so "on@m" gives "on". Load errors are reported, but the plugin is returned
    // all the same.
    LoadedPlugin pluginWithHooks(const QString &folder, const QString &id, const Json &hooks, bool enabled = true) {
        const QString root = makePlugin(folder, Json{{"name", id.section('@', 0, 0).toStdString()}});
        writeFile(root + "/hooks/hooks.json", jsonBytes(Json{{"hooks", hooks}}));
        LoadedPluginResult r = PluginManager::createPluginFromPath(root, id, enabled, id.section('@', 0, 0));
        EXPECT_TRUE(r.errors.isEmpty());
        return r.plugin;
    }
    // A Bash tool call, which fits the "Bash" matcher used in both tests.
    static HookInputPtr preToolUse() {
        auto in = std::make_shared<PreToolUseInput>();
        in->sessionId = "session-1";
        in->toolName = "Bash";
        in->toolInput = Json{{"command", "ls"}};
        in->toolUseId = "tu1";
        return in;
    }
};

}  // namespace

TEST_F(PluginHooksResolvedTest, ResolvesEveryKindWithThePluginRoot) {
    const Json hooks = Json::parse(R"({
        "PreToolUse": [
            {"matcher": "Bash", "hooks": [
                {"type": "command", "command": "${TL_PLUGIN_ROOT}/check.sh", "async": true},
                {"type": "prompt", "prompt": "Root ${ZAZOVA_PLUGIN_ROOT}", "async": true},
                {"type": "http", "url": "http://127.0.0.1:9/${TL_PLUGIN_ROOT}", "headers": {"X-Root": "${TL_PLUGIN_ROOT}"}}
            ]},
            {"matcher": "Empty", "hooks": []}
        ],
        "NoSuchEvent": [{"hooks": [{"type": "command", "command": "true"}]}],
        "Stop": [{"hooks": []}]
    })");
    // Both plugins have the same hooks and differ only in being enabled, so any hook of the second
    // would show up as an extra entry.
    const LoadedPlugin on = pluginWithHooks("on", "on@m", hooks);
    const LoadedPlugin off = pluginWithHooks("off", "off@m", hooks, false);

    const auto matchers = convertPluginHooksToMatchers(*on.hooksConfig);
    ASSERT_EQ(matchers.size(), 2u);  // PreToolUse and the unknown event; Stop has only an empty group
    // The "Empty" group has no hooks and is dropped, which leaves the "Bash" group.
    EXPECT_EQ(matchers[0].second.size(), 1u);

    const HookEventMap resolved = loadPluginHooksResolved({on, off}, userId);
    // The unknown event survives the conversion above but not the resolving.
    ASSERT_EQ(resolved.size(), 1u);
    const HookConfigList &list = resolved.at(HookEvent::preToolUse);
    // Three and not six: the disabled plugin adds nothing. Fatal, because the elements are
    // accessed by index below.
    ASSERT_EQ(list.size(), 3u);
    // The casts rely on the list keeping the order of the file: command, prompt, http.
    const auto &command = static_cast<const CommandHookConfig &>(*list[0]);
    EXPECT_EQ(command.command, on.path + "/check.sh");
    EXPECT_TRUE(command.async);
    EXPECT_EQ(command.matcher, QString("Bash"));
    EXPECT_EQ(command.pluginRoot, on.path);
    const auto &prompt = static_cast<const PromptHookConfig &>(*list[1]);
    EXPECT_EQ(prompt.prompt, "Root " + on.path);
    // The file asks for async here too, but only the command hook keeps it.
    EXPECT_FALSE(prompt.async);
    const auto &http = static_cast<const HttpHookConfig &>(*list[2]);
    EXPECT_EQ(http.url, "http://127.0.0.1:9/" + on.path);
    ASSERT_TRUE(http.headers);
    EXPECT_EQ(http.headers->at(0).second, on.path);
    EXPECT_EQ(http.pluginRoot, on.path);
}

TEST_F(PluginHooksResolvedTest, InstalledPluginHookRunsInBashWithItsRoot) {
    // The hook writes one name with braces and one without, and reports through two channels: a
    // file in the plugin's data folder and its standard output.
    const Json hooks = Json::parse(R"({"PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command",
        "command": "printf '%s|%s' \"${TL_PLUGIN_ROOT}\" \"$ZAZOVA_PLUGIN_ROOT\" > \"${TL_PLUGIN_DATA}/ran.txt\"; echo ran"}]}]})");
    const LoadedPlugin plugin = pluginWithHooks("runner", "runner@m", hooks);
    refreshHookRegistry(userId, loadPluginHooksResolved({plugin}, userId));

    const HookEventBundle bundle = globalHookRegistry().bundleFor(HookEvent::preToolUse, "session-1");
    ASSERT_EQ(bundle.plugin.size(), 1u);
    const HookExecutionResult result =
        runTask(CommandHookExecutor(test::projectAt(tmp.path())).run(bundle.plugin[0], preToolUse(), 0, nullptr, nullptr), 30s);
    EXPECT_EQ(result.outcome, HookOutcome::success);
    // The line end that echo adds is not part of the output.
    EXPECT_EQ(result.output, QString("ran"));

    // A shell redirect creates the file but no folders, so the data folder must exist by the time
    // the hook runs.
    QFile ran(pluginDataDirPath(userId, "runner@m") + "/ran.txt");
    ASSERT_TRUE(ran.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(ran.readAll()), plugin.path + "|" + plugin.path);

    // Without a user the plugin part of the registry becomes empty, even though the same hooks are
    // passed in.
    refreshHookRegistry(std::nullopt, loadPluginHooksResolved({plugin}, userId));
    EXPECT_TRUE(globalHookRegistry().bundleFor(HookEvent::preToolUse, "session-1").plugin.empty());
}

}  // namespace TL_UNITY_ID
