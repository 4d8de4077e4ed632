#pragma once
// What the turn loop hands the conversation's Agent tool after every assistant message: the
// turn's event sink, its cancel token and, while forking is on, the parent context a fork
// starts from. A call uses the values bound last.
#include <QString>

#include <memory>
#include <optional>
#include <vector>

#include "types/agent_event.h"
#include "types/message.h"
#include "utils/abort_signal.h"
#include "utils/json.h"

namespace tl {

struct ForkSpawnContext {
    MessageList messages;  // the parent's list, ending with the assistant message of the call
    QString systemPrompt;
    std::shared_ptr<const AssistantMessage> assistantMessage;
    std::vector<Json> toolSchemas;  // as the parent sent them
};

struct AgentTurnBinding {
    AgentEventSink onEvent;
    std::shared_ptr<TurnCancelToken> cancelToken;
    std::optional<ForkSpawnContext> fork;
};

/// A tool that takes the turn's bindings (the Agent tool).
class AgentTurnBindingTarget {
public:
    virtual ~AgentTurnBindingTarget() = default;
    virtual void bindTurn(AgentTurnBinding binding) = 0;
};

}  // namespace tl
