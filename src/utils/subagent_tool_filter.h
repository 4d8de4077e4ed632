#pragma once
// Which of the parent's tools a sub-agent may use.
#include <QStringList>

#include <optional>

namespace tl {

/// Walks `availableNames` in order: MCP tools ("mcp__…") are always taken; "Agent",
/// "TaskOutput", "TaskStop" and "AskUserQuestion" never; a background agent only gets the
/// background set; an allow list (other than none or ["*"]) and the deny list apply last.
QStringList filterToolNamesForSubagent(const QStringList &disallowedTools, const std::optional<QStringList> &tools,
                                       const QStringList &availableNames, bool isAsync, bool isBuiltIn);

}  // namespace tl
