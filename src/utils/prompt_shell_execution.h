#pragma once
// Skill and command prompts may embed shell snippets (inline "!`cmd`" or a fenced "```!"
// block); before such a prompt is used every snippet is run and replaced by its output.
#include <QString>

#include <functional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

#include "utils/prompt_shell_errors.h"
#include "utils/errors.h"

namespace tl {

struct PromptShellResult {
    QString stdoutText;
    QString stderrText;
};

/// A snippet's command failed, timed out or was interrupted.
class PromptShellError : public TlError {
public:
    PromptShellError(QString stdoutText, QString stderrText, bool interrupted)
        : TlError(QStringLiteral("Shell command failed")), stdoutText(std::move(stdoutText)),
          stderrText(std::move(stderrText)), interrupted(interrupted) {}
    QString stdoutText;
    QString stderrText;
    bool interrupted = false;
};

/// Expanding a prompt failed; the message is what the user sees.
class PromptShellCommandError : public TlError {
public:
    using TlError::TlError;
};

using PromptShellRunner = std::function<QCoro::Task<PromptShellResult>(QString command)>;

/// Runs every snippet of `text` concurrently through `runner` and splices the outputs in.
/// Throws PromptShellCommandError (the first failure that occurred) and splices nothing then.
QCoro::Task<QString> executeShellCommandsInPrompt(QString text, PromptShellRunner runner);

}  // namespace tl
