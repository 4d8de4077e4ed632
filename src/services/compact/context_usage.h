#pragma once
// The breakdown of a conversation's context window behind the context command and its usage
// card: system prompt, tools, custom agents, instruction and notes files, skills, messages,
// the room held back for automatic compaction, and what is free.
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <optional>
#include <vector>

#include "types/message.h"

namespace tl {

class AiTool;
class TokenEstimator;

struct ContextCategory {
    QString name;
    qint64 tokens = 0;
    bool operator==(const ContextCategory &) const = default;
};
struct MemoryFileUsage {
    QString type;
    QString path;
    qint64 tokens = 0;
    bool operator==(const MemoryFileUsage &) const = default;
};
struct McpToolUsage {
    QString name;
    QString serverName;
    qint64 tokens = 0;
    bool operator==(const McpToolUsage &) const = default;
};
struct AgentUsage {
    QString agentType;
    QString source;
    qint64 tokens = 0;
    bool operator==(const AgentUsage &) const = default;
};
struct SkillUsage {
    QString name;
    QString source;
    qint64 tokens = 0;
    bool operator==(const SkillUsage &) const = default;
};

struct ContextUsageData {
    std::vector<ContextCategory> categories;
    /// The categories before the autocompact buffer, summed.
    qint64 totalTokens = 0;
    qint64 contextWindow = 0;
    QString modelName;
    std::vector<MemoryFileUsage> memoryFiles;
    std::vector<McpToolUsage> mcpTools;
    std::vector<AgentUsage> agents;
    std::vector<SkillUsage> skills;

    /// The map the usage card reads: modelName, usedTokens, contextWindow, categories,
    /// mcpTools, customAgents, memoryFiles and skills (each a list of {name, tokens}).
    QVariantMap toVariantMap() const;
};

/// A file whose text is part of the prompt (instructions, session notes).
struct MemoryFileSource {
    QString type;
    QString path;
    QString content;
};

/// What the report needs of a sub-agent definition; `source` is the member name ("builtIn",
/// "user", "project", "plugin", "policy").
struct ContextAgentDefinition {
    QString agentType;
    QString whenToUse;
    QString source;
};

/// What the report needs of a skill; `source` is the name it was loaded from, if known.
struct ContextSkill {
    QString name;
    QString description;
    std::optional<QString> source;
};

struct ContextUsageInputs {
    std::vector<ContextAgentDefinition> agents;
    qint64 contextWindow = 0;
    const TokenEstimator *estimator = nullptr;  // none: a fresh one
    std::vector<MemoryFileSource> memoryFiles;
    MessageList messages;  // the model's view
    QString modelName;
    qint64 autocompactBuffer = 0;
    std::vector<ContextSkill> skills;
    QStringList systemPromptParts;
    std::vector<std::shared_ptr<AiTool>> tools;
};

ContextUsageData analyzeContextUsage(const ContextUsageInputs &inputs);

}  // namespace tl
