#pragma once
// The MCP servers connected for one sub-agent run: their tools and the clean-up that closes
// the connections made for it. Light on purpose: the agent tool holds it without the manager.
#include <functional>
#include <memory>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tl {

class AiTool;

struct AgentMcpConnections {
    std::vector<std::shared_ptr<AiTool>> tools;
    std::function<QCoro::Task<void>()> cleanup;
};

}  // namespace tl
