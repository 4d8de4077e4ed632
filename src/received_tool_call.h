#pragma once
// A model's tool call as it arrives, decoded once for every step after it: the main agent's
// pipeline and a sub-agent's take the same road.
#include <QString>
#include <QStringList>

#include "tool_registry.h"

namespace tl {

/// The keys of a call's input that only the host may set once the user answered.
const QStringList &hostApprovalKeys();
/// Whether the application defines the tool (and so reads the user's answer from its input).
/// An MCP server's tool defines its own parameters, which may use the same names.
bool hostDefinesTool(const QString &toolName);

/// The tool a call names and its arguments, decoded, with the keys only the host sets after the
/// user answers taken out: an approval or answer the model wrote itself counts for nothing.
struct ReceivedToolCall {
    AiToolPtr tool;                  // null for a name no tool has
    DecodedToolArguments arguments;  // decoded, without the host's keys
    QStringList hostKeys;            // host keys written for a tool that asks its user: refuse the call
};
ReceivedToolCall receiveToolCall(const ToolRegistry &registry, const QString &toolName, const QString &arguments);
/// The refusal of a call whose `hostKeys` are not empty.
Json hostKeysRefusal(const QStringList &hostKeys);

}  // namespace tl
