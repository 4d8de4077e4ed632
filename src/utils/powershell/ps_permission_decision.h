#pragma once
// The permission engine's step for one call of the PowerShell tool: rules on the whole command
// and each sub-command, the security checks, provider and network paths, git and .git
// protections, path validation, read-only and acceptEdits allowances, then a per-sub-command
// pass. Gives an outcome, or nothing when the engine's later steps should decide.
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

#include "types/permission_decision.h"
#include "utils/powershell/ps_parsed_command.h"

namespace tl {

struct TlPermissionContext;

QCoro::Task<std::optional<PermissionOutcome>> powershellToolHasPermission(QString command, TlPermissionContext context);
/// The same decision over a parse already made (`parsed` belongs to the trimmed `command`).
std::optional<PermissionOutcome> powershellDecisionForParse(const QString &command, const ParsedPowerShellCommand &parsed,
                                                            const TlPermissionContext &context);
/// "PowerShell (" + command + ")".
QString psDisplayTitle(const QString &command);

}  // namespace tl
