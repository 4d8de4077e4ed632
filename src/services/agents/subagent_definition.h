#pragma once
// The kinds of sub-agent the Agent tool can start: the definition record, the built-in
// definitions, the registry the tool finds a type in, the model rule and the texts the agent
// settings pages show.
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "utils/json.h"

namespace tl {

enum class SubagentSource { builtIn, user, project, plugin, policy };
QString subagentSourceName(SubagentSource source);

enum class AgentMemoryScope { user, project, local };

/// An MCP server a sub-agent gets: a reference to a connected server by name, or an inline
/// server configuration ({"<name>": {...}}).
struct AgentMcpServerSpec {
    std::optional<QString> reference;
    std::optional<Json> inlineConfig;
    bool operator==(const AgentMcpServerSpec &) const = default;
};

struct SubagentDefinition {
    QString agentType;
    /// Shown to the model and in the settings; empty makes the definition internal.
    QString whenToUse;
    std::function<QString()> getSystemPrompt = [] { return QString(); };
    std::optional<QStringList> tools;  // none: all tools
    QStringList disallowedTools;
    std::optional<QString> model;  // none or "inherit": the parent's
    int maxTurns = 50;
    SubagentSource source = SubagentSource::builtIn;
    bool background = false;
    bool allowBackgroundPrompts = false;
    QStringList skills;
    std::optional<AgentMemoryScope> memory;
    std::optional<QString> fileName;
    std::optional<std::vector<AgentMcpServerSpec>> mcpServers;
    std::optional<Json> hooks;  // event name → matcher groups
    std::optional<QString> effort;
    std::optional<QString> color;
    std::optional<QString> filePath;  // where a custom definition was read from
};

using SubagentDefinitionPtr = std::shared_ptr<const SubagentDefinition>;

/// The active definitions of a conversation, at most one per type name, in order.
class SubagentRegistry {
public:
    SubagentRegistry() = default;
    explicit SubagentRegistry(std::vector<SubagentDefinitionPtr> definitions) : _definitions(std::move(definitions)) {}

    /// The first definition of exactly that type (case-sensitive), or null.
    SubagentDefinitionPtr find(const QString &agentType) const;
    const std::vector<SubagentDefinitionPtr> &all() const { return _definitions; }
    /// Types with a non-empty description, in order.
    QStringList spawnableTypes() const;
    bool isSpawnable(const QString &agentType) const;

private:
    std::vector<SubagentDefinitionPtr> _definitions;
};

/// The read-only tool list of the exploring and planning agents (33 names).
const QStringList &readOnlyAgentDisallowedTools();

bool isVerificationAgentEnabled();
bool isForkSubagentEnabled();

/// general-purpose, session-memory, Explore, Plan, and verification while its flag is on.
SubagentRegistry buildDefaultSubagentRegistry();
/// The built-in definitions with or without the verification agent, whatever its flag says.
SubagentRegistry buildBuiltInSubagents(bool withVerification);

/// A non-empty requested model wins; else the definition's model unless empty or "inherit" (any
/// case); else none (the parent's model).
std::optional<QString> resolveModel(const SubagentDefinition &definition, const std::optional<QString> &requested);

struct AgentDisplayEntry {
    SubagentDefinitionPtr definition;
    std::optional<SubagentSource> overriddenBy;
};
struct AgentDisplayGroup {
    QString label;
    SubagentSource source;
    std::vector<AgentDisplayEntry> entries;
};
/// All loaded definitions grouped by source (user, project, policy, plugin, built-in; empty
/// groups included), each entry naming the other source whose definition is active for its type.
std::vector<AgentDisplayGroup> resolveAgentOverrides(const std::vector<SubagentDefinitionPtr> &all,
                                                     const std::vector<SubagentDefinitionPtr> &active);

QString agentModelDisplay(const std::optional<QString> &model);
QString agentFilePathDisplay(const SubagentDefinition &definition);

/// Every definition in load order, and the active ones: for each type the last loaded, at the
/// place where the type first appeared.
struct AgentLoadResult {
    std::vector<SubagentDefinitionPtr> all;
    std::vector<SubagentDefinitionPtr> active;
};
std::vector<SubagentDefinitionPtr> activeAgentDefinitions(const std::vector<SubagentDefinitionPtr> &all);

}  // namespace tl
