/*
 * Two independent maps, held by one process-wide instance, answer lookups by exact key; a sender
 * first turns a name into an agent id, then uses that id to fetch the resume dependencies.
 */
#include "app/state/agent_name_registry.h"

namespace tl {

AgentNameRegistry &AgentNameRegistry::instance() {
    static AgentNameRegistry registry;
    return registry;
}

void AgentNameRegistry::registerName(const QString &name, const QString &agentId) {
    if (name.isEmpty()) return;
    _names.insert(name, agentId);
}

void AgentNameRegistry::registerResumeDeps(const QString &agentId, AgentResumeDeps deps) { _deps.insert(agentId, std::move(deps)); }

// Only registered names are searched, so an agent id that was never registered as a name yields
// nullopt.
std::optional<QString> AgentNameRegistry::resolveAgentName(const QString &nameOrId) const {
    auto it = _names.constFind(nameOrId);
    if (it == _names.constEnd()) return std::nullopt;
    return *it;
}

std::optional<AgentResumeDeps> AgentNameRegistry::resumeDepsFor(const QString &agentId) const {
    auto it = _deps.constFind(agentId);
    if (it == _deps.constEnd()) return std::nullopt;
    return *it;
}

void AgentNameRegistry::clearForTesting() {
    _names.clear();
    _deps.clear();
}

}  // namespace tl
