#include "utils/permissions/bash_mode_validation.h"

#include <QStringList>

#include "utils/bash/shell_tokens.h"
#include "utils/permissions/bash_rule_candidates.h"

namespace tl {

std::optional<bool> checkPermissionModeForBash(const QString &command, PermissionMode mode) {
    if (mode != PermissionMode::acceptEdits) return std::nullopt;
    static const QStringList kFileCommands{"mkdir", "touch", "rm", "rmdir", "mv", "cp", "sed"};
    QList<ShellTokens> segments;
    try {
        segments = splitCompoundCommand(tokenizeShell(command));
    } catch (...) {
        return std::nullopt;
    }
    bool sawCommand = false;
    for (const ShellTokens &segment : segments) {
        // The command name is the first word once redirections are gone: in ">touch wget URL"
        // bash runs wget, and in "r? x" a glob names the command.
        const QStringList words = stripRedirectsFromArgv(segment);
        if (words.isEmpty()) continue;
        if (!kFileCommands.contains(words.first())) return std::nullopt;
        sawCommand = true;
    }
    if (!sawCommand) return std::nullopt;
    return true;
}

}  // namespace tl
