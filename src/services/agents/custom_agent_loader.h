#pragma once
// Sub-agents defined in Markdown files with a YAML frontmatter: the user's own agents and those
// an administrator installs below the managed settings folder.
#include <QString>

#include <functional>
#include <optional>
#include <vector>

#include "services/agents/subagent_definition.h"
#include "utils/json.h"

namespace tl {

/// The frontmatter (as JSON) and the body of an agent file; none when the text has no
/// well-formed frontmatter block.
struct AgentFileParts {
    Json frontmatter = Json::object();
    QString body;
};
std::optional<AgentFileParts> parseAgentFile(const QString &text);

std::vector<SubagentDefinitionPtr> loadUserAgents(const QString &userId);
/// The "agents" folder of the project. Not part of the conversation's catalogue: the project
/// folder also holds files synced in from other members.
std::vector<SubagentDefinitionPtr> loadProjectAgents(const QString &userId, const QString &projectId);
std::vector<SubagentDefinitionPtr> loadManagedAgents();
/// Whether the managed settings limit agents to plugins.
bool agentsRestrictedToPlugins();

std::vector<SubagentDefinitionPtr> loadAgentsFromDir(const QString &folder, SubagentSource source);

}  // namespace tl
