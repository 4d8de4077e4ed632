#pragma once
// The PowerShell reading of exit codes: grep-like tools and robocopy's bit set.
#include "utils/shell/command_semantics.h"

namespace tl {

CommandInterpretation interpretPowerShellCommandResult(const QString &command, int exitCode);

}  // namespace tl
