/*
 * Builds small plugin folders on disk, turns them into a LoadedPlugin with
 * PluginManager::createPluginFromPath and passes that to loadPluginAgents, then checks the
 * definitions that come back. What an agent file's header leaves out is filled by defaults, and
 * placeholders in the body are resolved in the system prompt. The tests look definitions up by
 * their namespaced type, so they do not depend on the order of loading.
 */
#include <gtest/gtest.h>

#include "plugin_fixture.h"
#include "plugin_system/plugin_agent_loader.h"
#include "plugin_system/plugin_loader_core.h"
#include "plugin_system/plugin_options_storage.h"
#include "utils/settings/user_settings.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::testing_plugins::PluginFolderTest;

namespace {

class PluginAgentsTest : public PluginFolderTest {
protected:
    PluginOptionSnapshots _options;
    // Linear search by the full namespaced type; null when nothing matches, so callers assert the
    // pointer before reading through it.
    static SubagentDefinitionPtr byType(const std::vector<SubagentDefinitionPtr> &all, const QString &type) {
        for (const auto &d : all)
            if (d->agentType == type) return d;
        return nullptr;
    }
};

}  // namespace

TEST_F(PluginAgentsTest, DefinitionsFromAgentsFolderAndExtraPaths) {
    // Three paths are listed but two agents result: solo.MD counts because the extension is
    // matched without regard to case, and notes.txt is skipped.
    const QString root = makePlugin("devkit", Json::parse(R"({"name": "devkit", "agents": ["agents/a.md", "solo.MD", "notes.txt"],
        "userConfig": {"apiKey": {"type": "string", "title": "Key", "description": "d", "sensitive": true}}})"));
    // The manifest declares agents, so the default folder is used only through the listed path.
    writeFile(root + "/agents/a.md", "---\nname: a\ndescription: Does A\nmodel: INHERIT\n---\n  Prompt of A in ${TL_PLUGIN_ROOT}  \n");
    writeFile(root + "/solo.MD",
              "---\nname: solo\nmemory: user\ntools: Bash, Bash\nmaxTurns: 7\nbackground: true\n---\nKey ${user_config.apiKey}");
    writeFile(root + "/notes.txt", "not an agent");
    _options.setSecrets({{"devkit@m", {{"apiKey", "s3cret"}}}});
    LoadedPlugin plugin = PluginManager::createPluginFromPath(root, "devkit@m", true, "devkit").plugin;
    // The plugin is given the address of the fixture's snapshots, which therefore have to be
    // filled and alive while prompts are read.
    plugin.optionValues = &_options;
    const auto agents = loadPluginAgents(plugin, userId);
    ASSERT_EQ(agents.size(), 2u);

    const auto a = byType(agents, "devkit:a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->whenToUse, "Does A");
    // The header says INHERIT in capitals, which still means no model of its own.
    EXPECT_FALSE(a->model);
    EXPECT_EQ(a->maxTurns, 50);
    EXPECT_FALSE(a->tools);
    EXPECT_EQ(a->source, SubagentSource::plugin);
    EXPECT_EQ(a->getSystemPrompt(), "Prompt of A in " + root);

    const auto solo = byType(agents, "devkit:solo");
    ASSERT_TRUE(solo);
    // The repeated Bash collapses to one entry, and memory adds Write, Edit and Read behind the
    // listed tools.
    EXPECT_EQ(solo->tools, (QStringList{"Bash", "Write", "Edit", "Read"}));
    EXPECT_EQ(solo->maxTurns, 7);
    EXPECT_TRUE(solo->background);
    EXPECT_EQ(solo->memory, AgentMemoryScope::user);
    EXPECT_EQ(solo->whenToUse, "Agent from devkit plugin");
    EXPECT_EQ(solo->getSystemPrompt(), "Key [sensitive option 'apiKey' not available in skill content]");
}

TEST_F(PluginAgentsTest, NamespacesFromSubfoldersAndEachFileOnce) {
    const QString root = makePlugin("p", Json{{"name", "p"}});
    writeFile(root + "/agents/x/y/b.md", "Body of b");
    writeFile(root + "/agents/review/security.md", "---\nname: security\nwhen-to-use: Audits\nmemory: user\n---\nAudit");
    LoadedPlugin plugin = PluginManager::createPluginFromPath(root, "p@m", true, "p").plugin;
    // Replaces the paths found while loading. b.md is now reached twice, directly and through the
    // agents folder, yet must yield one definition that keeps its subfolders x and y in the type.
    plugin.agentsPaths = {root + "/agents/x/y/b.md", root + "/agents"};
    const auto agents = loadPluginAgents(plugin, userId);
    ASSERT_EQ(agents.size(), 2u);
    const auto b = byType(agents, "p:x:y:b");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->fileName, QString("b"));
    const auto security = byType(agents, "p:review:security");
    ASSERT_TRUE(security);
    EXPECT_EQ(security->whenToUse, "Audits");
    EXPECT_FALSE(security->tools);  // memory without a tool list keeps every tool
}

}  // namespace TL_UNITY_ID
