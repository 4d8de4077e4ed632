#pragma once
// Starting a sub-agent that does not begin from an empty conversation: a fork inherits the
// parent's conversation, a resume continues a finished sub-agent from its sidechain transcript.
#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "services/agents/local_agent_runner.h"
#include "services/agents/subagent_definition.h"
#include "tasks/task_registry.h"
#include "types/message.h"

namespace tl {

struct LocalAgentTaskState;

/// Whether a user message of the conversation carries the fork marker.
bool isInForkChild(const MessageList &messages);
/// The fork marker block with its rules, then "Your directive: " and the directive.
QString buildChildMessage(const QString &directive);
/// What follows the parent's history in a fork child: a copy of the parent's assistant message,
/// a "Fork started" result for each of its tool calls, and the directive.
MessageList buildForkedMessages(const QString &directive, const std::shared_ptr<const AssistantMessage> &assistant);

/// The sidechain transcript of an agent; a missing file gives an empty list. Throws
/// ArgumentError for an agent id that is not one this system makes.
MessageList readSidechainMessages(const QString &agentId, const QString &userId, const QString &projectId,
                                  const QString &conversationId);
/// Without trailing unanswered tool calls and results, and without empty assistant messages.
MessageList sanitizeHistoryForResume(const MessageList &messages);

/// Continues a finished (or stopped) sub-agent in the background under the same task id with
/// one more user message. Nothing for a running agent.
QCoro::Task<void> resumeAgentBackground(QString agentId, AgentEventSink onEvent, QString message,
                                        std::function<LocalAgentRunnerPtr()> runnerFactory, TaskRegistryPtr registry);

}  // namespace tl
