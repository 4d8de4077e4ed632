// The context report: categories in their order, only when above zero, adding up to the total,
// and the free space clamped to the window.
#include "services/compact/context_usage.h"

#include <gtest/gtest.h>

#include "../../support/fake_tool.h"
#include "services/compact/token_estimator.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

qint64 schemaTokens(const AiTool &tool) {
    return TokenEstimator().roughTokenCountForString(QString::fromStdString(tool.toOpenAiSchema().dump()));
}

qint64 sumOf(const ContextUsageData &data, std::initializer_list<const char *> names) {
    qint64 total = 0;
    for (const ContextCategory &c : data.categories)
        for (const char *name : names)
            if (c.name == QLatin1String(name)) total += c.tokens;
    return total;
}

}  // namespace

TEST(ContextUsage, CategoriesAddUpAndFreeSpaceFillsTheWindow) {
    auto read = std::make_shared<test::FakeTool>(QStringLiteral("Read"));
    auto remote = std::make_shared<test::FakeTool>(QStringLiteral("mcp__github__create_issue"));
    ContextUsageInputs in;
    in.contextWindow = 200000;
    in.modelName = QStringLiteral("Test model");
    in.autocompactBuffer = 33000;
    in.systemPromptParts = {QString(400, 'p'), QString(40, 'q')};
    in.tools = {read, remote};
    in.skills = {{QStringLiteral("pdf"), QStringLiteral("Read PDFs"), QStringLiteral("bundled")},
                 {QStringLiteral("mystery"), QStringLiteral("?"), std::nullopt}};
    in.agents = {{QStringLiteral("general-purpose"), QStringLiteral("anything"), QStringLiteral("builtIn")},
                 {QStringLiteral("reviewer"), QStringLiteral("reviews diffs"), QStringLiteral("project")}};
    in.memoryFiles = {{QStringLiteral("instructions"), QStringLiteral("INSTRUCTIONS.md"), QString(800, 'i')}};
    in.messages = {std::make_shared<UserMessage>(QString(4000, 'm'))};
    const ContextUsageData data = analyzeContextUsage(in);

    QStringList names;
    for (const ContextCategory &c : data.categories) names << c.name;
    EXPECT_EQ(names, (QStringList{"System prompt", "System tools", "MCP tools", "Custom agents", "Memory files", "Skills",
                                  "Messages", "Autocompact buffer", "Free space"}));
    EXPECT_EQ(sumOf(data, {"System prompt"}), 110);
    EXPECT_EQ(sumOf(data, {"System tools"}), schemaTokens(*read));
    ASSERT_EQ(data.mcpTools.size(), 1u);
    EXPECT_EQ(data.mcpTools[0], (McpToolUsage{"mcp__github__create_issue", "github", schemaTokens(*remote)}));
    ASSERT_EQ(data.agents.size(), 1u);  // built-in agents are left out
    EXPECT_EQ(data.agents[0], (AgentUsage{"reviewer", "project", 6}));
    EXPECT_EQ(data.skills[1].source, "unknown");
    EXPECT_EQ(data.memoryFiles[0], (MemoryFileUsage{"instructions", "INSTRUCTIONS.md", 200}));

    const qint64 counted = sumOf(data, {"System prompt", "System tools", "MCP tools", "Custom agents", "Memory files",
                                        "Skills", "Messages"});
    EXPECT_EQ(data.totalTokens, counted);
    EXPECT_EQ(sumOf(data, {"Autocompact buffer"}), 33000);
    EXPECT_EQ(sumOf(data, {"Free space"}), 200000 - counted - 33000);
    EXPECT_EQ(counted + sumOf(data, {"Autocompact buffer", "Free space"}), 200000);
    EXPECT_EQ(data.toVariantMap().value("usedTokens").toLongLong(), counted);
}

TEST(ContextUsage, EmptyRowsAreLeftOutAndFreeSpaceIsNeverNegative) {
    ContextUsageInputs in;
    in.contextWindow = 1000;
    in.autocompactBuffer = 900;
    in.messages = {std::make_shared<UserMessage>(QString(4000, 'm'))};
    const ContextUsageData data = analyzeContextUsage(in);
    QStringList names;
    for (const ContextCategory &c : data.categories) names << c.name;
    EXPECT_EQ(names, (QStringList{"Messages", "Autocompact buffer", "Free space"}));
    EXPECT_EQ(data.categories.back().tokens, 0);
    EXPECT_TRUE(data.mcpTools.empty());
}

}  // namespace TL_UNITY_ID
