#pragma once
// The MCP client of one signed-in user: the configuration of the user and the active project,
// the connection manager behind every conversation's MCP tools, sign-in tokens in the user's
// secure storage. Built at sign-in, disposed at sign-out.
#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "prompts/skills/skill_registry.h"
#include "services/mcp/mcp_connection_manager.h"

namespace tl {

class LoadedPluginsProvider;
class McpProviders;
class SkillRegistryComposer;

/// What the user's MCP client reads of the signed-in scope.
struct McpScopeInputs {
    QString userId;
    /// The active project, asked at every configuration: a switch rebuilds it.
    std::function<QString()> activeProjectId;
    std::function<QString(const QString &projectId)> projectRootOf;
    /// The servers of its enabled plugins are connected, and follow when plugins are enabled,
    /// disabled or reloaded; none: no plugin servers.
    LoadedPluginsProvider *plugins = nullptr;
    /// Where the connected servers' prompts become skills (gone: they become none).
    std::weak_ptr<SkillRegistryComposer> skills;
};

/// The prompts and "skill://" resources of the named servers connected through `manager`, as
/// skills of every conversation of the user (`SkillRegistryComposer::setMcpSkills`).
QCoro::Task<PromptCommandList> readMcpSkills(QPointer<McpConnectionManager> manager, QStringList servers);
/// Starts the user's MCP providers, whose manager is the source of the user's conversations' tools.
std::unique_ptr<McpProviders> startMcpForScope(McpScopeInputs scope);
/// Takes the servers' tools out of the conversations and their skills out of `skills`, and
/// closes every connection.
QCoro::Task<void> stopMcpForScope(std::unique_ptr<McpProviders> providers, std::weak_ptr<SkillRegistryComposer> skills);

}  // namespace tl
