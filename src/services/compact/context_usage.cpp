/*
 * Splits a context window into token estimates by source and derives the free remainder. One pass
 * per input kind (prompt parts, tools, skills, agents, memory files, messages) adds to a running
 * sum and, for the itemised kinds, also records a detail row. The sums then become the category
 * rows, whose total decides how much is free. The map conversion at the end reshapes that result
 * for display and calculates nothing new.
 */
#include "services/compact/context_usage.h"

#include <QVariantList>

#include <algorithm>

#include "services/compact/token_estimator.h"
#include "types/mcp_name.h"
#include "tool.h"

namespace tl {

namespace {

// Measures the tool as a serialised function declaration, so the JSON keys and punctuation count
// along with the name, description and parameter schema.
qint64 toolSchemaTokens(const TokenEstimator &estimator, const AiTool &tool) {
    const Json schema{{"type", "function"},
                      {"function", Json{{"name", tool.name()}, {"description", tool.description()},
                                        {"parameters", tool.parametersSchema()}}}};
    return estimator.roughTokenCountForString(QString::fromStdString(schema.dump()));
}

// The member pointer picks the label because the item types differ: agents are labelled by
// agentType, memory files by path. Source, server and type do not reach the map.
template <typename T>
QVariantList usageItems(const std::vector<T> &items, QString T::*nameField) {
    QVariantList out;
    for (const T &item : items) out << QVariantMap{{QStringLiteral("name"), item.*nameField}, {QStringLiteral("tokens"), item.tokens}};
    return out;
}

}  // namespace

ContextUsageData analyzeContextUsage(const ContextUsageInputs &in) {
    const TokenEstimator fresh;
    // The fallback is a named local because the reference has to stay valid until the function
    // ends.
    const TokenEstimator &estimator = in.estimator ? *in.estimator : fresh;
    ContextUsageData data;
    data.contextWindow = in.contextWindow;
    data.modelName = in.modelName;

    qint64 systemPrompt = 0;
    for (const QString &part : in.systemPromptParts) systemPrompt += estimator.roughTokenCountForString(part);

    qint64 systemTools = 0;
    qint64 mcpTools = 0;
    for (const auto &tool : in.tools) {
        if (!tool) continue;
        const qint64 tokens = toolSchemaTokens(estimator, *tool);
        const std::optional<McpNameInfo> mcp = mcpInfoFromString(tool->name());
        // A name that parses to a server without a tool part counts as a system tool.
        if (mcp && mcp->toolName) {
            data.mcpTools.push_back({tool->name(), mcp->serverName, tokens});
            mcpTools += tokens;
        } else {
            systemTools += tokens;
        }
    }

    qint64 skills = 0;
    for (const ContextSkill &skill : in.skills) {
        const qint64 tokens = estimator.roughTokenCountForString(skill.name + u' ' + skill.description);
        data.skills.push_back({skill.name, skill.source.value_or(QStringLiteral("unknown")), tokens});
        skills += tokens;
    }

    qint64 agents = 0;
    for (const ContextAgentDefinition &agent : in.agents) {
        // Built-in agents are skipped entirely, so their text appears in neither the rows nor the
        // total.
        if (agent.source == QLatin1String("builtIn")) continue;
        const qint64 tokens = estimator.roughTokenCountForString(agent.agentType + u' ' + agent.whenToUse);
        data.agents.push_back({agent.agentType, agent.source, tokens});
        agents += tokens;
    }

    qint64 memory = 0;
    for (const MemoryFileSource &file : in.memoryFiles) {
        const qint64 tokens = estimator.roughTokenCountForString(file.content);
        data.memoryFiles.push_back({file.type, file.path, tokens});
        memory += tokens;
    }

    const qint64 messages = estimator.roughTokenCountForMany(in.messages);

    const std::pair<const char *, qint64> rows[] = {
        {"System prompt", systemPrompt}, {"System tools", systemTools}, {"MCP tools", mcpTools},
        {"Custom agents", agents},       {"Memory files", memory},      {"Skills", skills},
        {"Messages", messages},
    };
    // Row order here is display order. A source with no tokens gets no category, though its detail
    // list may still hold entries of zero tokens.
    for (const auto &[name, tokens] : rows) {
        if (tokens <= 0) continue;
        data.categories.push_back({QString::fromLatin1(name), tokens});
        data.totalTokens += tokens;
    }
    if (in.autocompactBuffer > 0) data.categories.push_back({QStringLiteral("Autocompact buffer"), in.autocompactBuffer});
    // With a window of 200000, a total of 150000 and a buffer of 13000, 37000 is free; at a total
    // of 195000 the difference is -8000 and becomes 0. The upper bound is kept from going negative
    // because std::clamp requires its low bound not to exceed its high one.
    const qint64 free = std::clamp<qint64>(in.contextWindow - data.totalTokens - std::max<qint64>(0, in.autocompactBuffer),
                                           0, std::max<qint64>(0, in.contextWindow));
    data.categories.push_back({QStringLiteral("Free space"), free});
    return data;
}

QVariantMap ContextUsageData::toVariantMap() const {
    QVariantList rows;
    for (const ContextCategory &category : categories)
        rows << QVariantMap{{QStringLiteral("name"), category.name}, {QStringLiteral("tokens"), category.tokens}};
    return QVariantMap{
        {QStringLiteral("modelName"), modelName},
        {QStringLiteral("usedTokens"), totalTokens},
        {QStringLiteral("contextWindow"), contextWindow},
        {QStringLiteral("categories"), rows},
        {QStringLiteral("mcpTools"), usageItems(mcpTools, &McpToolUsage::name)},
        {QStringLiteral("customAgents"), usageItems(agents, &AgentUsage::agentType)},
        {QStringLiteral("memoryFiles"), usageItems(memoryFiles, &MemoryFileUsage::path)},
        {QStringLiteral("skills"), usageItems(skills, &SkillUsage::name)},
    };
}

}  // namespace tl
