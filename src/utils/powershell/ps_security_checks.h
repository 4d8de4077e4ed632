#pragma once
// Constructs in a PowerShell command that can run code the permission engine cannot see. The
// checks never allow: they pass the command on, or ask the user with a fixed English reason.
#include <QString>

#include "utils/powershell/ps_parsed_command.h"

namespace tl {

enum class PsSecurityVerdict { ask, passthrough };

struct PsSecurityResult {
    PsSecurityVerdict verdict = PsSecurityVerdict::passthrough;
    QString message;
    static PsSecurityResult ask(const QString &message) { return {PsSecurityVerdict::ask, message}; }
    static const PsSecurityResult &passthrough();
};

PsSecurityResult powershellCommandIsSafe(const ParsedPowerShellCommand &parsed);
bool isPowerShellExecutable(const QString &name);
/// `commandHasArgAbbreviation`, also accepting "/" and the dash look-alikes as the prefix.
bool psExeHasParamAbbreviation(const ParsedCommandElement &element, const QString &fullParameter,
                               const QString &minimumPrefix);

}  // namespace tl
