#pragma once
// Pure queries over a parsed PowerShell command that every PowerShell check shares: flattening,
// aliases, name classification, redirections, variables, security flags and parameters.
#include <QHash>
#include <QString>

#include "utils/powershell/ps_parsed_command.h"

namespace tl {

/// Lower-case alias to the cmdlet it stands for (capitalised as PowerShell writes it).
const QHash<QString, QString> &commonAliases();
/// The lower-cased cmdlet behind an alias, or nothing.
std::optional<QString> aliasTarget(const QString &name);

/// True for "-", en dash, em dash and horizontal bar.
bool isPsDashChar(QChar c);

QList<ParsedCommandElement> getAllCommands(const ParsedPowerShellCommand &parsed);
QStringList getAllCommandNames(const ParsedPowerShellCommand &parsed);
bool hasCommandNamed(const ParsedPowerShellCommand &parsed, const QString &name);
QString classifyCommandName(const QString &name);
QString stripModulePrefix(const QString &name);
QList<ParsedRedirection> getAllRedirections(const ParsedPowerShellCommand &parsed);
QList<ParsedRedirection> getFileRedirections(const ParsedPowerShellCommand &parsed);
bool isNullRedirectionTarget(const QString &target);
QList<ParsedVariable> getVariablesByScope(const ParsedPowerShellCommand &parsed, const QString &scope);
SecurityFlags deriveSecurityFlags(const ParsedPowerShellCommand &parsed);
bool isPowerShellParameter(const QString &argument, const std::optional<QString> &elementKind = std::nullopt);
bool commandHasArgAbbreviation(const ParsedCommandElement &element, const QString &fullParameter,
                               const QString &minimumPrefix);

}  // namespace tl
