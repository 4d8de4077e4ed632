#include "utils/permissions/bash_mode_validation.h"

#include <QStringList>

#include "utils/bash/shell_tokens.h"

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
        const ShellWord *first = nullptr;
        for (const ShellToken &t : segment) {
            if ((first = std::get_if<ShellWord>(&t))) break;
        }
        if (!first) continue;
        if (!kFileCommands.contains(first->text)) return std::nullopt;
        sawCommand = true;
    }
    if (!sawCommand) return std::nullopt;
    return true;
}

}  // namespace tl
