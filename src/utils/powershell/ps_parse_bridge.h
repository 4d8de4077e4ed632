#pragma once
// Parsing a PowerShell command by PowerShell itself: a fixed script, run with -EncodedCommand,
// prints one JSON summary of the syntax tree, which becomes a ParsedPowerShellCommand. Never
// fails: every failure is an invalid result with one error record.
#include <QString>

#include <chrono>
#include <optional>

#include <qcoro/qcorotask.h>

#include "utils/json.h"
#include "utils/powershell/ps_parsed_command.h"

namespace tl {

/// Longest command text handed to the parser, in UTF-8 bytes.
inline constexpr int kPowerShellParseMaxBytes = 4500;

/// Parses with the PowerShell that `findPowerShell` finds; results are cached per executable
/// and text.
QCoro::Task<ParsedPowerShellCommand> parsePowerShellCommand(QString command);
/// The same with a given executable (nothing: PowerShell is missing).
QCoro::Task<ParsedPowerShellCommand> parsePowerShellCommandWith(QString command, std::optional<QString> executable);

namespace ps_bridge {
ParsedPowerShellCommand makeInvalidResult(const QString &message, const QString &errorId);
/// The script handed to PowerShell: the command as base64 in $EncodedCommand, then the parser.
QString buildParseScript(const QString &command);
QString toUtf16LeBase64(const QString &text);
/// Throws on a member of the wrong type.
ParsedPowerShellCommand transformRawOutput(const Json &json);
QString mapElementType(const QString &type, const std::optional<QString> &expressionType = std::nullopt);
QString mapStatementType(const QString &type);
/// Entries in the process-wide cache (for tests).
int cacheSize();
/// How long PowerShell may take to parse (5 s; tests of a loaded machine give it longer).
std::chrono::milliseconds parseTimeout();
void setParseTimeoutForTesting(std::chrono::milliseconds timeout);
}  // namespace ps_bridge

}  // namespace tl
