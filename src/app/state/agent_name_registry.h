#pragma once
// How the agent-spawning tool tells the message-sending tool where background sub-agents are:
// names to agent ids, and what is needed to resume an agent that has ended.
#include <QHash>
#include <QString>

#include <any>
#include <functional>
#include <optional>

namespace tl {

struct AgentResumeDeps {
    /// Handed on to the resume routine as its means to run the agent again.
    std::any runner;
    /// Yields the event sink of the conversation that now receives the agent's events.
    std::function<std::any()> currentEventSink;
};

class AgentNameRegistry {
public:
    /// The one registry of the application.
    static AgentNameRegistry &instance();

    /// An empty name records nothing; a second agent of the same name replaces the first.
    void registerName(const QString &name, const QString &agentId);
    void registerResumeDeps(const QString &agentId, AgentResumeDeps deps);
    std::optional<QString> resolveAgentName(const QString &nameOrId) const;
    std::optional<AgentResumeDeps> resumeDepsFor(const QString &agentId) const;
    void clearForTesting();

private:
    QHash<QString, QString> _names;
    QHash<QString, AgentResumeDeps> _deps;
};

}  // namespace tl
