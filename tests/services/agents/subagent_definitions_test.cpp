// The built-in sub-agent definitions, the model rule, the override display, and agent files
// loaded from the user's folders.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "bootstrap/subagent_composition.h"
#include "feature_flags.h"
#include "services/agents/custom_agent_loader.h"
#include "services/agents/subagent_definition.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"
#include "support/yaml_bomb.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Each entry joins type and source, as in "helper@project", so that definitions sharing a name but
// coming from different folders can be told apart.
QStringList typesOf(const std::vector<SubagentDefinitionPtr> &definitions) {
    QStringList out;
    for (const auto &d : definitions) out << d->agentType + u'@' + subagentSourceName(d->source);
    return out;
}

// Missing parent folders are created first. The file is closed when the QFile goes out of scope,
// so its text is fully written before a loader reads it.
void writeFile(const QString &path, const QByteArray &text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
}

TEST(SubagentDefinitions, BuiltInsFindingAndModels) {
    const SubagentRegistry registry = buildDefaultSubagentRegistry();
    QStringList types;
    for (const auto &d : registry.all()) types << d->agentType;
    // The order is part of the expectation, so a new built-in or a changed order has to be
    // reflected here.
    EXPECT_EQ(types, QStringList({u"general-purpose"_qs, u"session-memory"_qs, u"Explore"_qs, u"Plan"_qs}));
    EXPECT_TRUE(registry.find(u"session-memory"_qs));
    // session-memory can be found by name but not spawned, which is why find() alone does not tell
    // whether an agent may be started.
    EXPECT_FALSE(registry.isSpawnable(u"session-memory"_qs));
    EXPECT_FALSE(registry.spawnableTypes().contains(u"session-memory"_qs));
    // Lookup is case-sensitive: "Explore" exists, "explore" does not.
    EXPECT_FALSE(registry.find(u"explore"_qs));
    // An exact count, so adding or removing a tool in Plan's list means changing this number too.
    EXPECT_EQ(registry.find(u"Plan"_qs)->disallowedTools.size(), 34);
    EXPECT_EQ(buildBuiltInSubagents(true).all().back()->agentType, u"verification"_qs);

    SubagentDefinition d;
    // "inherit" counts in any letter case and resolves to nullopt. An empty override is treated as
    // no override, while a real one such as "fast" wins over the definition.
    d.model = u"INHERIT"_qs;
    EXPECT_EQ(resolveModel(d, QString()), std::nullopt);
    EXPECT_EQ(resolveModel(d, u"fast"_qs), u"fast"_qs);
    d.model = u"big"_qs;
    EXPECT_EQ(resolveModel(d, std::nullopt), u"big"_qs);
    // A model that was never set and one explicitly set to inherit resolve alike but are displayed
    // differently.
    EXPECT_EQ(agentModelDisplay(std::nullopt), u"继承（默认）"_qs);
    EXPECT_EQ(agentModelDisplay(u"inherit"_qs), u"继承"_qs);
    d.source = SubagentSource::plugin;
    // The part before the colon names the plugin, and for a plugin agent it is shown in place of a
    // file path.
    d.agentType = u"kit:review"_qs;
    EXPECT_EQ(agentFilePathDisplay(d), u"插件：kit"_qs);
}

TEST(SubagentDefinitions, OverridesAreShownPerSource) {
    auto user = std::make_shared<SubagentDefinition>();
    user->agentType = u"reviewer"_qs;
    user->source = SubagentSource::user;
    // A copy with the same agentType and another source, which is what makes the two definitions
    // compete.
    auto project = std::make_shared<SubagentDefinition>(*user);
    project->source = SubagentSource::project;
    const std::vector<SubagentDefinitionPtr> all{user, project};
    const auto active = activeAgentDefinitions(all);
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active.front(), project);
    const auto groups = resolveAgentOverrides(all, active);
    // There is one group per kind of source, and empty ones are kept, so the indexes below stay
    // fixed: 0 is the user's group, 1 the project's.
    ASSERT_EQ(groups.size(), 5u);
    EXPECT_EQ(groups[0].label, u"用户"_qs);
    // The losing entry names the source that beat it; the active entry in group 1 has nullopt.
    EXPECT_EQ(groups[0].entries.front().overriddenBy, SubagentSource::project);
    EXPECT_EQ(groups[1].entries.front().overriddenBy, std::nullopt);
    EXPECT_TRUE(groups[4].entries.empty());
}

TEST(CustomAgentFiles, AFolderLoadsItsMarkdownFilesDepthFirst) {
    QTemporaryDir dir;
    writeFile(dir.filePath(u"a.md"_qs), "---\nname: alpha\ndescription: First\nmemory: user\ntools: [Bash]\n---\nAlpha body\n");
    // Three rules in one file: the extension matches in any case, a blank description falls back
    // to when-to-use, and the model "inherit" is stored as nullopt.
    writeFile(dir.filePath(u"B.MD"_qs), "---\nname: beta\ndescription: \"   \"\nwhen-to-use: Second\nmodel: inherit\n---\n");
    writeFile(dir.filePath(u"notes.txt"_qs), "---\nname: ignored\ndescription: x\n---\n");
    // "User" with a capital is not an accepted memory value. None of the three server entries is
    // usable: a blank string, a map with two keys, and a map whose value is plain text.
    writeFile(dir.filePath(u"sub/c.md"_qs), "---\nname: gamma\ndescription: Third\nmemory: User\nmcpServers: ['  ', {a: 1, b: 2}, {x: text}]\n---\n");
    writeFile(dir.filePath(u"sub/nameless.md"_qs), "---\ndescription: no name\n---\n");
    writeFile(dir.filePath(u"sub/plain.md"_qs), "no frontmatter at all\n");
    const auto loaded = loadAgentsFromDir(dir.path(), SubagentSource::user);
    EXPECT_EQ(typesOf(loaded), QStringList({u"alpha@user"_qs, u"beta@user"_qs, u"gamma@user"_qs}));
    const auto &alpha = *loaded[0];
    // The file lists only Bash. Turning memory on adds Write, Edit and Read, which the agent needs
    // to keep its notes.
    EXPECT_EQ(*alpha.tools, QStringList({u"Bash"_qs, u"Write"_qs, u"Edit"_qs, u"Read"_qs}));
    EXPECT_EQ(alpha.getSystemPrompt(), u"Alpha body"_qs);
    // The file sets no turn limit, so this is the default.
    EXPECT_EQ(alpha.maxTurns, 50);
    EXPECT_EQ(loaded[1]->whenToUse, u"Second"_qs);
    EXPECT_EQ(loaded[1]->model, std::nullopt);
    EXPECT_EQ(*loaded[1]->fileName, u"B"_qs);
    EXPECT_EQ(loaded[2]->memory, std::nullopt);
    // With every entry rejected the field is nullopt, not an empty list.
    EXPECT_EQ(loaded[2]->mcpServers, std::nullopt);
}

TEST(CustomAgentFiles, AnAgentFileWhoseAliasesStandForAMillionValuesIsNoAgent) {
    QTemporaryDir dir;
    const auto file = [](const QString &yaml) { return QStringLiteral("---\n") + yaml + QStringLiteral("---\nBody\n"); };
    // Both files have the same shape and differ in the first argument, 6 against 2. The small one
    // must load, which shows that the size after expansion is refused and not aliases as such.
    writeFile(dir.filePath(u"evil.md"_qs), file(tl::test::yamlAliasBomb(6, u"name: evil\ndescription: d\n"_qs)).toUtf8());
    writeFile(dir.filePath(u"fine.md"_qs), file(tl::test::yamlAliasBomb(2, u"name: fine\ndescription: d\n"_qs)).toUtf8());
    EXPECT_EQ(typesOf(loadAgentsFromDir(dir.path(), SubagentSource::user)), QStringList({u"fine@user"_qs}));
}

TEST(CustomAgentFiles, ProjectAgentsOverrideTheUsersAndManagedOnesOverrideBoth) {
    QTemporaryDir appData;
    QTemporaryDir managed;
    FileToolsSandbox::setAppDataRootForTesting(appData.path());
    // Environment variables belong to the whole process, so this one is unset at the end together
    // with the app data root.
    qputenv("TL_MANAGED_SETTINGS_PATH", managed.path().toUtf8());
    // The file name plays no part: the name in the frontmatter equals a built-in type and so
    // replaces it.
    writeFile(FileToolsSandbox::userAgentsPath(u"u1"_qs) + u"/gp.md"_qs, "---\nname: general-purpose\ndescription: Mine\n---\nMine\n");
    writeFile(FileToolsSandbox::userAgentsPath(u"u1"_qs) + u"/helper.md"_qs, "---\nname: helper\ndescription: User helper\n---\n");
    writeFile(FileToolsSandbox::projectAgentsPath(u"u1"_qs, u"p1"_qs) + u"/helper.md"_qs,
              "---\nname: helper\ndescription: Project helper\n---\n");
    writeFile(FileToolsSandbox::projectAgentsPath(u"u1"_qs, u"p1"_qs) + u"/auditor.md"_qs,
              "---\nname: auditor\ndescription: Project auditor\n---\n");
    writeFile(managed.filePath(u".zazova/agents/policy.md"_qs), "---\nname: auditor\ndescription: Policy\n---\n");

    const AgentLoadResult result = loadAgentDefinitions(u"u1"_qs, u"p1"_qs, {});
    // `all` keeps definitions that lost to another source; only `active` is reduced to one per
    // type.
    EXPECT_TRUE(typesOf(result.all).contains(u"helper@project"_qs));
    // Returns null when no active definition has the type, and hands the pointer back by value so
    // it does not depend on the result it was found in.
    const auto active = [&](const AgentLoadResult &r, const QString &type) -> SubagentDefinitionPtr {
        for (const auto &d : r.active)
            if (d->agentType == type) return d;
        return nullptr;
    };
    ASSERT_TRUE(active(result, u"helper"_qs));
    EXPECT_EQ(active(result, u"helper"_qs)->source, SubagentSource::project);
    EXPECT_EQ(active(result, u"auditor"_qs)->source, SubagentSource::policy);
    EXPECT_EQ(active(result, u"general-purpose"_qs)->source, SubagentSource::user);
    // another project, or none: that project's folder only
    EXPECT_EQ(active(loadAgentDefinitions(u"u1"_qs, u"p2"_qs, {}), u"helper"_qs)->source, SubagentSource::user);
    // Without a project id the project's helper is not seen, and the user's own one becomes active
    // again.
    EXPECT_EQ(active(loadAgentDefinitions(u"u1"_qs, QString(), {}), u"helper"_qs)->source, SubagentSource::user);
    // signed out: built-ins and managed agents only
    EXPECT_FALSE(typesOf(loadAgentDefinitions(QString(), u"p1"_qs, {}).all).contains(u"general-purpose@user"_qs));
    // A project id alone is not enough: without a user id the project's folder is not read either.
    EXPECT_FALSE(typesOf(loadAgentDefinitions(QString(), u"p1"_qs, {}).all).contains(u"helper@project"_qs));

    // agents restricted to plugins: neither the user's nor the project's folder is read
    writeFile(managed.filePath(u"managed-settings.json"_qs), R"({"strict_plugin_only_customization":["agents"]})");
    // The settings file was written after the earlier loads and still takes effect, so the
    // restriction is checked at each load.
    const QStringList restricted = typesOf(loadAgentDefinitions(u"u1"_qs, u"p1"_qs, {}).all);
    EXPECT_FALSE(restricted.contains(u"helper@project"_qs));
    EXPECT_FALSE(restricted.contains(u"helper@user"_qs));
    // Managed agents are exempt from the restriction.
    EXPECT_TRUE(restricted.contains(u"auditor@policy"_qs));

    qunsetenv("TL_MANAGED_SETTINGS_PATH");
    FileToolsSandbox::setAppDataRootForTesting(QString());
}

}  // namespace

}  // namespace TL_UNITY_ID
