#pragma once
// What the domains of a conversation's persona hand its tool registry: their tools, the key of
// the values those depend on, and the hook told of every call that returned.
#include <QString>

#include <functional>
#include <memory>
#include <vector>

#include "utils/json.h"

namespace tl {

class AiTool;

/// What the domains of the conversation's persona offer it.
struct DomainToolsInput {
    /// Their tools, in order, for the conversation and its user-id getter (unset: none).
    std::function<std::vector<std::shared_ptr<AiTool>>(const QString &conversationId, std::function<QString()> currentUserId)>
        build;
    /// The values the tools depend on (persona, enabled features, switches) as one text: when it
    /// reads differently, the conversation's registry is built again (unset: never).
    std::function<QString()> key;
    /// After a tool of the registry returned a result, whatever the result says, with the
    /// result's data: its ids name what the call touched.
    std::function<void(const QString &toolName, const Json &data)> onToolSucceeded;
};

}  // namespace tl
