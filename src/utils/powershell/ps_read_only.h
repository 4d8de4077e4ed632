#pragma once
// Whether a parsed PowerShell command only reads: the allowlist of read-only commands with the
// parameters each may carry, the external tools (git, docker, dotnet) judged by their own
// tables, and the small predicates the other PowerShell checks share.
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "utils/powershell/ps_parsed_command.h"

namespace tl {

struct PsCommandConfig {
    std::optional<QStringList> safeFlags;
    bool allowAllFlags = false;
    /// Rejects the command when it gives true for (command text, element).
    std::function<bool(const QString &, const ParsedCommandElement &)> additionalCheck;
};

const QHash<QString, PsCommandConfig> &cmdletAllowlist();
/// The 12 lower-case common parameters every cmdlet may carry.
const QStringList &commonParameters();

QString resolveToCanonical(const QString &name);
const PsCommandConfig *lookupPsAllowlist(const QString &name);
bool isAllowlistedCommand(const ParsedCommandElement &element, const QString &command);
bool argLeaksValue(const QString &command, const ParsedCommandElement *element);
bool isProvablySafeStatement(const ParsedStatement &statement);
bool isCwdChangingCmdlet(const QString &name);
bool isReadOnlyCommand(const QString &command, const ParsedPowerShellCommand &parsed);

/// git, gh, docker and dotnet invoked from PowerShell: read-only for these arguments?
bool isExternalCommandSafe(const QString &name, const QStringList &args);
bool isPsGitSafe(const QStringList &args);
bool isPsDockerSafe(const QStringList &args);
bool isPsDotnetSafe(const QStringList &args);

}  // namespace tl
