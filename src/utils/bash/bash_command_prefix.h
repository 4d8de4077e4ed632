#pragma once
// The "always allow" rules a permission prompt offers for a bash command: a prefix rule such as
// Bash(npm run:*) when the command has a command-and-subcommand shape, an exact rule otherwise,
// one per non-read-only part of a compound command; and the seed of the prompt's prefix field.
// Pure functions of the command text.
#include <QList>
#include <QString>

#include <optional>

#include "types/permission_update.h"

namespace tl {

/// Never fails; a command with an unterminated quote is judged as one segment.
QList<PermissionUpdate> bashSuggestionForCommand(const QString &command);
/// `ruleContent` is the content of the first rule the pending request already suggests.
QString computePrefixSeed(const QString &command, const std::optional<QString> &ruleContent);

QList<PermissionUpdate> bashSuggestionForExactCommand(const QString &command);
QList<PermissionUpdate> bashSuggestionForPrefix(const QString &prefix);
QList<PermissionUpdate> bashSuggestionForExact(const QString &command);
std::optional<QString> getSimpleCommandPrefix(const QString &command);
std::optional<QString> extractPrefixBeforeHeredoc(const QString &command);
std::optional<QString> getFirstWordPrefix(const QString &command);

}  // namespace tl
