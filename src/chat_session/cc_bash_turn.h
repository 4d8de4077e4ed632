#pragma once
// A "!" command typed into the chat: run in the conversation's shell without asking the model,
// and recorded as three user messages (a caveat for the model, the command, its output) so a
// later turn can refer to it.
#include <QString>

#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "types/chat_file_ref.h"
#include "types/chat_image_ref.h"
#include "types/message.h"
#include "utils/abort_signal.h"
#include "utils/shell/exec_shell.h"

namespace tl {

class ShellModeExecutor;

struct ProcessBashCommandResult {
    /// The caveat (meta), the input message ("<bash-input>") and the output message.
    MessageList messages;
};

/// The caveat that tells the model to leave these messages alone unless asked.
QString localCommandCaveatText();

/// Milliseconds as the chat writes durations: "0s", "59s", "2m 0s", "1h 2m 3s", "1d 2h 3m".
QString formatChatDuration(qint64 ms);

/// Runs `command` through the executor and builds the three messages. Failures of the command
/// (exit codes, time-outs, cancellation) and of the executor itself end up in the output
/// message; this never throws for them.
QCoro::Task<ProcessBashCommandResult> processBashCommand(QString command, std::shared_ptr<ShellModeExecutor> executor,
                                                         std::optional<std::vector<ChatFileRef>> files,
                                                         ShellProgressCallback onProgress,
                                                         std::optional<std::vector<ChatImageRef>> images,
                                                         AbortSignalPtr signal, QString toolResultsDir);

}  // namespace tl
