#pragma once
// Per conversation: the names given to sub-agents (SendMessage finds them by name) and what a
// finished sub-agent needs to be resumed.
#include <QHash>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "types/agent_event.h"

namespace tl {

class LocalAgentRunner;

struct AgentResumeDeps {
    std::function<std::shared_ptr<LocalAgentRunner>()> runnerFactory;
    /// The event sink bound at the time of the resume.
    std::function<AgentEventSink()> eventSink;
};

class AgentNameRegistry {
public:
    /// Maps a non-empty name to the task id (a later registration of the name wins).
    void registerName(const QString &name, const QString &taskId) {
        if (!name.isEmpty()) _names.insert(name, taskId);
    }
    std::optional<QString> resolve(const QString &name) const {
        auto it = _names.find(name);
        if (it == _names.end()) return std::nullopt;
        return *it;
    }
    void registerResumeDeps(const QString &taskId, AgentResumeDeps deps) { _resume.insert(taskId, std::move(deps)); }
    std::optional<AgentResumeDeps> resumeDeps(const QString &taskId) const {
        auto it = _resume.find(taskId);
        if (it == _resume.end()) return std::nullopt;
        return *it;
    }

private:
    QHash<QString, QString> _names;
    QHash<QString, AgentResumeDeps> _resume;
};

}  // namespace tl
