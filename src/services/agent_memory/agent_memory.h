#pragma once
// The persistent memory of a sub-agent type: its folders per scope (the user's, a project's, a
// project's on this machine only), the recognition of paths inside them, the memory section of
// the sub-agent's system prompt, and the one-time seeding of user-scope memory from a project's
// snapshot.
#include <QString>

#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

#include "services/agents/subagent_definition.h"

namespace tl {

struct AgentMemoryPathInfo {
    AgentMemoryScope scope = AgentMemoryScope::user;
    QString agentType;                 // the folder name found in the path
    std::optional<QString> projectId;  // none for user scope
    QString fileName;
    bool operator==(const AgentMemoryPathInfo &) const = default;
};

/// Every ":" becomes "-" (plugin agent types hold one).
QString sanitizeAgentTypeForPath(const QString &agentType);
/// The scope's folder; project and local scope throw ToolArgumentError without a project id.
QString getAgentMemoryDir(const QString &agentType, AgentMemoryScope scope, const QString &projectId, const QString &userId);
QString getSnapshotDirForAgent(const QString &userId, const QString &projectId, const QString &agentType);

/// The scope, agent folder and file of a path that lies, once resolved (links followed, "."
/// and ".." taken out), inside one of the user's own agent-memory folders; none otherwise. A
/// path's shape alone never counts: a folder named "agent-memory" elsewhere is not one.
std::optional<AgentMemoryPathInfo> parseAgentMemoryPath(const QString &path, const QString &userId);
bool isOwnAgentMemoryPath(const QString &path, const QString &userId);

/// The "# Persistent Agent Memory" section of the sub-agent's system prompt; creates the folder.
QString loadAgentMemoryPrompt(const QString &agentType, AgentMemoryScope scope, const QString &projectId, const QString &userId);
/// The index as loaded into the prompt: at most 200 lines and 25000 characters, with a warning.
QString truncateEntrypointContent(const QString &text);

/// ("initialize" | "prompt-update" | "none", the snapshot's stamp).
std::pair<QString, std::optional<QString>> checkAgentMemorySnapshot(const QString &userId, const QString &projectId,
                                                                    const QString &agentType);
QCoro::Task<void> initializeFromSnapshot(QString userId, QString projectId, QString agentType, QString stamp);

}  // namespace tl
