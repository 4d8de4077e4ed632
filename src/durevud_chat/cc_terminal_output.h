#pragma once
// Terminal messages in the transcript: the tagged texts of "!" commands and local commands.
#include <QString>

namespace tl {

/// Whether a user message's content is a terminal message (bash input/output or local-command output tags).
bool isTerminalMessage(const QString &content);

}  // namespace tl
