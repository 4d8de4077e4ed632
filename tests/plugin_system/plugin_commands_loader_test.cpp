/*
 * Lays out plugin folders, loads them and checks which prompt commands loadPluginCommandsAndSkills
 * derives from the commands and skills folders, the manifest's lists and inline content. Loading
 * fixes a command's name and header fields, while its text is produced by getPrompt, where
 * arguments, the plugin root and user options are filled in. For that reason the tests check names
 * after loading and bodies through the expand helper. The last test goes through PluginLoader and
 * a SkillRegistry to cover installed and enabled plugins.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "plugin_fixture.h"
#include "plugin_system/plugin_commands_loader.h"
#include "plugin_system/plugin_loader_core.h"
#include "plugin_system/plugin_options_storage.h"
#include "prompts/skills/skill_invoke_context.h"
#include "support/coro_test.h"
#include "utils/settings/user_settings.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;
using tl::testing_plugins::PluginFolderTest;

namespace {

// Holds the option values through a pointer so that a test can destroy them while loaded commands
// still exist, as happens at sign-out.
class PluginCommandsTest : public PluginFolderTest {
protected:
    LoadedPlugin load(const QString &root, const QString &id) {
        // The part of the id before the @ serves as the plugin's name here, so "tools@market"
        // passes "tools".
        LoadedPlugin plugin = PluginManager::createPluginFromPath(root, id, true, id.section('@', 0, 0)).plugin;
        plugin.optionValues = _options.get();
        return plugin;
    }
    static QStringList names(const PromptCommandList &commands) {
        QStringList out;
        for (const auto &c : commands) out.append(c->name);
        return out;
    }
    // For tests where the order in which files are found does not matter; names() keeps the order
    // so that it can be checked.
    static QStringList sortedNames(const PromptCommandList &commands) {
        QStringList out = names(commands);
        out.sort();
        return out;
    }
    // Returns null when the name is missing, so a caller should assert the result before using it.
    static PromptCommandPtr named(const PromptCommandList &commands, const QString &name) {
        for (const auto &c : commands)
            if (c->name == name) return c;
        return nullptr;
    }
    // Runs the prompt task to its end and returns the final text. Only the session id is set in
    // the context; the rest keeps its defaults.
    static QString expand(const PromptCommandPtr &command, const QString &args) {
        SkillInvokeContext context;
        context.sessionId = "session-1";
        return runTask(command->getPrompt(args, context));
    }
    // The signed-in user's values; reset when that user signs out.
    std::unique_ptr<PluginOptionSnapshots> _options = std::make_unique<PluginOptionSnapshots>();
};

}  // namespace

TEST_F(PluginCommandsTest, ToolsPluginYieldsNamespacedCommands) {
    const QString root = makePlugin("tools", Json{{"name", "tools"}});
    writeFile(root + "/commands/deploy.md", "---\ndescription: Deploy the app\n---\nDeploy now");
    // Subfolders become parts of the name: git/commit.md turns into tools:git:commit.
    writeFile(root + "/commands/git/commit.md", "Commit the work");
    // A SKILL.md stands for its whole folder: the command is named after review, and notes.md
    // beside it is not loaded.
    writeFile(root + "/commands/review/SKILL.md", "---\nname: review\n---\nReview it");
    writeFile(root + "/commands/review/notes.md", "not a command");
    const PromptCommandList commands = loadPluginCommandsAndSkills(load(root, "tools@market"), userId);
    EXPECT_EQ(sortedNames(commands), (QStringList{"tools:deploy", "tools:git:commit", "tools:review"}));

    const PromptCommandPtr deploy = named(commands, "tools:deploy");
    ASSERT_TRUE(deploy);
    EXPECT_EQ(deploy->description, "Deploy the app");
    EXPECT_EQ(deploy->loadedFrom, LoadedFrom::plugin);
    EXPECT_EQ(deploy->source, CommandSource::plugin);
    // A plain command file has no base folder of its own, unlike a skill.
    EXPECT_FALSE(deploy->skillRoot);
    ASSERT_TRUE(deploy->pluginInfo);
    EXPECT_EQ(deploy->pluginInfo->repository, "tools@market");
    EXPECT_EQ(getCommandName(*deploy), "tools:deploy");
    // The file has no header, so the description is taken from its body.
    EXPECT_EQ(named(commands, "tools:git:commit")->description, "Commit the work");
}

TEST_F(PluginCommandsTest, SkillFileDirectlyInCommandsFolderHidesTheRest) {
    const QString root = makePlugin("kit", Json{{"name", "kit"}});
    writeFile(root + "/commands/SKILL.md", "The whole folder");
    writeFile(root + "/commands/other.md", "hidden");
    writeFile(root + "/commands/sub/deep.md", "hidden too");
    // The folder rule holds for the commands folder itself, which gives the command its name.
    // Neither the sibling file nor the nested one is loaded.
    EXPECT_EQ(names(loadPluginCommandsAndSkills(load(root, "kit@m"), userId)), QStringList{"kit:commands"});
}

TEST_F(PluginCommandsTest, ManifestCommandsMetadataAndInlineContent) {
    // The raw string needs the J delimiter: the tool pattern below contains a closing parenthesis
    // followed by a quote, which would end a plain raw string early.
    const QString root = makePlugin(
        "meta", Json::parse(R"J({"name": "meta", "commands": {
            "ship": {"source": "cmds/deploy.md", "description": "Ship it", "argumentHint": "<env>",
                     "model": "m-large", "allowedTools": ["Bash(${TL_PLUGIN_ROOT}/bin/ship:*)"]},
            "hello": {"content": "---\ndescription: Greets\n---\nSay hello to $ARGUMENTS"}
        }})J"));
    // The file's own description and model compete with the manifest's, so the checks below show
    // that the manifest wins.
    writeFile(root + "/cmds/deploy.md", "---\ndescription: from file\nmodel: inherit\n---\nDeploy");
    writeFile(root + "/commands/ignored.md", "the default folder is not used when commands are declared");
    const PromptCommandList commands = loadPluginCommandsAndSkills(load(root, "meta@m"), userId);
    // Names come from the manifest's keys and not from deploy.md, in the order they are declared.
    EXPECT_EQ(names(commands), (QStringList{"meta:ship", "meta:hello"}));

    const PromptCommandPtr ship = commands[0];
    EXPECT_EQ(ship->description, "Ship it");
    EXPECT_TRUE(ship->hasUserSpecifiedDescription);
    EXPECT_EQ(ship->argumentHint, QString("<env>"));
    EXPECT_EQ(ship->model, QString("m-large"));
    // The plugin root is filled in when the command is loaded, so the tool rule already names a
    // real path.
    EXPECT_EQ(ship->allowedTools, QStringList{"Bash(" + root + "/bin/ship:*)"});

    const PromptCommandPtr hello = commands[1];
    EXPECT_EQ(hello->description, "Greets");
    EXPECT_FALSE(hello->skillRoot);
    // Inline content goes through the same header parsing and argument replacement as a file. With
    // no skill root, no base directory line is put in front.
    EXPECT_EQ(expand(hello, "Ann"), "Say hello to Ann");
}

TEST_F(PluginCommandsTest, SameFileThroughTwoListedPathsLoadsOnce) {
    // The list names the folder extra and also the file inside it, so a.md is reached twice but
    // may register only once.
    const QString root = makePlugin("dup", Json::parse(R"({"name": "dup", "commands": ["extra", "extra/a.md"]})"));
    writeFile(root + "/extra/a.md", "A");
    EXPECT_EQ(names(loadPluginCommandsAndSkills(load(root, "dup@m"), userId)), QStringList{"dup:a"});
}

TEST_F(PluginCommandsTest, SkillsFromDefaultAndListedFolders) {
    const QString root = makePlugin("sk", Json::parse(R"({"name": "sk", "skills": ["more/single", "more/file.md"]})"));
    writeFile(root + "/more/single/SKILL.md", "---\ndescription: One skill\n---\nSingle body");
    // Once a folder is itself a skill the search stops there, so skills nested below it are not
    // picked up.
    writeFile(root + "/more/single/inner/SKILL.md", "never loaded");
    writeFile(root + "/more/file.md", "a file names no skill");
    LoadedPlugin plugin = load(root, "sk@m");
    EXPECT_EQ(names(loadPluginCommandsAndSkills(plugin, userId)), QStringList{"sk:single"});

    const QString root2 = makePlugin("sk2", Json{{"name", "sk2"}});
    // The folder name lint makes the command's name, while the header's "Lint Helper" is only what
    // getCommandName returns for display.
    writeFile(root2 + "/skills/lint/SKILL.md", "---\nname: Lint Helper\n---\nLint in ${TL_PLUGIN_ROOT} with $ARGUMENTS");
    writeFile(root2 + "/skills/loose.md", "not a skill");
    const PromptCommandList skills = loadPluginCommandsAndSkills(load(root2, "sk2@m"), userId);
    ASSERT_EQ(names(skills), QStringList{"sk2:lint"});
    const PromptCommandPtr lint = skills[0];
    EXPECT_EQ(lint->skillRoot, root2 + "/skills/lint");
    EXPECT_EQ(getCommandName(*lint), "Lint Helper");
    // A skill's text starts with its folder so that files beside SKILL.md can be found. The plugin
    // root and the arguments are replaced in the body after it.
    EXPECT_EQ(expand(lint, "src"), "Base directory for this skill: " + root2 + "/skills/lint\n\nLint in " + root2 + " with src");
}

TEST_F(PluginCommandsTest, ArgumentsWithoutPlaceholdersAreAppendedOnce) {
    const QString root = makePlugin("args", Json{{"name", "args"}});
    writeFile(root + "/skills/plain/SKILL.md", "Plain body");
    const PromptCommandList skills = loadPluginCommandsAndSkills(load(root, "args@m"), userId);
    ASSERT_EQ(skills.size(), 1u);
    // The body has no $ARGUMENTS, so "x y" is added at the end under its own label instead of
    // being lost.
    EXPECT_EQ(expand(skills[0], "x y"),
              "Base directory for this skill: " + root + "/skills/plain\n\nPlain body\n\nARGUMENTS: x y");
}

TEST_F(PluginCommandsTest, SensitiveOptionsNeverReachTheBody) {
    const QString root = makePlugin("opt", Json::parse(R"({"name": "opt", "userConfig": {
        "apiKey": {"type": "string", "title": "Key", "description": "API key", "sensitive": true},
        "region": {"type": "string", "title": "Region", "description": "Region"}}})"));
    // One placeholder for each case: a sensitive option, an ordinary one and a name the manifest
    // does not declare.
    writeFile(root + "/commands/use.md", "key=${user_config.apiKey} region=${user_config.region} x=${user_config.nope}");
    _options->setConfigs({{"opt@m", PluginConfig::fromJson(Json::parse(R"({"options": {"region": "eu"}})"))}});
    // The secret has a value on purpose: the notice must appear because the option is declared
    // sensitive, not because nothing is stored.
    _options->setSecrets({{"opt@m", {{"apiKey", "s3cret"}}}});
    const PromptCommandList commands = loadPluginCommandsAndSkills(load(root, "opt@m"), userId);
    ASSERT_EQ(commands.size(), 1u);
    const QString text = expand(commands[0], "");
    // The undeclared name stays exactly as written, which keeps a mistyped option visible in the
    // prompt.
    EXPECT_EQ(text, "key=[sensitive option 'apiKey' not available in skill content] region=eu x=${user_config.nope}");
    EXPECT_FALSE(text.contains("s3cret"));
}

// A command's prompt reads the values each time it is used, and only while their user is signed in.
TEST_F(PluginCommandsTest, PromptsReadTheCurrentValuesOfTheirUserOnly) {
    const QString root = makePlugin("opt", Json::parse(R"({"name": "opt", "userConfig": {
        "region": {"type": "string", "title": "Region", "description": "Region"}}})"));
    writeFile(root + "/commands/use.md", "region=${user_config.region}");
    // Builds the settings for the one plugin, so that between the steps only the region differs.
    const auto regionConfig = [](const char *region) {
        return QList<QPair<QString, PluginConfig>>{{"opt@m", PluginConfig::fromJson(Json{{"options", {{"region", region}}}})}};
    };
    _options->setConfigs(regionConfig("eu"));
    const PromptCommandList commands = loadPluginCommandsAndSkills(load(root, "opt@m"), userId);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(expand(commands[0], ""), "region=eu");
    // The same command object is used again without reloading. A text fixed at load time would
    // still say "eu".
    _options->setConfigs(regionConfig("us"));
    EXPECT_EQ(expand(commands[0], ""), "region=us");

    _options.reset();  // signed out; the next user's values are not this command's
    PluginOptionSnapshots next;
    next.setConfigs(regionConfig("ap"));
    // The values the command was loaded with are gone, so the placeholder stays unresolved. The
    // new snapshots hold "ap" for the same plugin id and must not be picked up.
    EXPECT_EQ(expand(commands[0], ""), "region=${user_config.region}");
}

TEST_F(PluginCommandsTest, EnabledPluginsRegisterInTheSkillRegistry) {
    const QString on = makePlugin("on", Json{{"name", "on"}});
    writeFile(on + "/commands/go.md", "Go");
    writeFile(on + "/skills/helper/SKILL.md", "---\ndescription: Helps\n---\nHelp");
    const QString off = makePlugin("off", Json{{"name", "off"}});
    writeFile(off + "/commands/stop.md", "Stop");
    // Both plugins are installed alike; only the enabled map passed to loadAll separates them.
    install({{"on@m", {installation(PluginScope::user, on)}}, {"off@m", {installation(PluginScope::user, off)}}});

    SkillRegistry registry;
    PluginLoader loader(registry);
    runTask(loader.loadAll(userId, std::nullopt, {{"on@m", true}, {"off@m", false}}));
    QStringList all;
    for (const auto &c : registry.all()) all.append(c->name);
    // Checks for single names and not the full list, so other entries in the registry would not
    // break the test.
    EXPECT_TRUE(all.contains("on:go"));
    EXPECT_TRUE(all.contains("on:helper"));
    EXPECT_FALSE(all.contains("off:stop"));
    // Asserted first because the next line reads through the result of the lookup.
    ASSERT_TRUE(registry.lookup("on:helper"));
    EXPECT_EQ(registry.lookup("on:helper")->description, "Helps");
}

}  // namespace TL_UNITY_ID
