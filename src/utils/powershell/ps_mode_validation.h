#pragma once
// In the "acceptEdits" mode, plain PowerShell content writes (Set-Content, Add-Content,
// Remove-Item, Clear-Content) with constant arguments count as the edits the user agreed to.
#include <QString>

#include "utils/powershell/ps_parsed_command.h"

namespace tl {

enum class PsModeVerdict { passthrough, allow };
struct PsModeResult {
    PsModeVerdict verdict = PsModeVerdict::passthrough;
};

PsModeResult checkPowerShellPermissionMode(const ParsedPowerShellCommand &parsed, const QString &command,
                                           bool isAcceptEdits);
/// New-Item creating a symbolic link, junction or hard link.
bool isSymlinkCreatingCommand(const ParsedCommandElement &element);

}  // namespace tl
