#pragma once
// Flag validation of external commands against a row of the read-only tables, and the detector
// of Windows network paths (UNC and WebDAV forms) in command text. Pure functions; every doubt
// ends in "not safe", never in an error.
#include <QString>
#include <QStringList>

#include <optional>

#include "utils/permissions/read_only_command_allowlist.h"

namespace tl {

/// "^-[a-zA-Z0-9_-]", compiled once.
const EcmaRegex &flagPattern();

/// `tokens` are the unquoted words of one simple command; validation starts at `startIndex`.
/// `commandName` ("git", "grep", "rg") switches on those commands' tolerances.
bool validateFlags(const QStringList &tokens, qsizetype startIndex, const ExternalCommandConfig &config,
                   const std::optional<QString> &commandName = std::nullopt);
bool validateFlagArgument(const QString &value, FlagArgType type);
/// True when the text holds a Windows UNC path or a WebDAV form of one.
bool containsVulnerableUncPath(const QString &command);

}  // namespace tl
