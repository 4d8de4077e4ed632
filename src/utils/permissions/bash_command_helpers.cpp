/*
 * Recognises git and directory changes by the first token left once wrappers are stripped, with a
 * regular expression as the fallback for text that cannot be tokenised. The two segment tests
 * expect one segment, while commandHasAnyCdFromString takes a whole line and splits it itself.
 */
#include "utils/permissions/bash_command_helpers.h"

#include "utils/bash/heredoc.h"
#include "utils/bash/shell_tokens.h"
#include "utils/ecma_regex.h"
#include "utils/permissions/bash_path_validation.h"
#include "utils/permissions/bash_rule_candidates.h"

namespace tl {

namespace {

const ShellWord *firstWord(const ShellTokens &tokens) {
    if (tokens.isEmpty()) return nullptr;
    return std::get_if<ShellWord>(&tokens.first());
}

}  // namespace

bool isNormalizedGitCommand(const QString &segment) {
    // Answers the plain spelling without stripping or tokenising.
    if (segment.startsWith(QLatin1String("git ")) || segment == QLatin1String("git")) return true;
    static const EcmaRegex gitStart(QStringLiteral(R"(^git(?:\s|$))"));
    const QString s = stripSafeWrappers(segment);
    ShellTokens tokens;
    try {
        tokens = tokenizeShell(s);
    } catch (const ShellParseException &) {
        return gitStart.test(s);
    }
    if (tokens.isEmpty()) return gitStart.test(s);
    const ShellWord *first = firstWord(tokens);
    // A first token that is an operator or glob is not git; the cd test below tries its expression
    // in that case.
    if (!first) return false;
    if (first->text == QLatin1String("git")) return true;
    // xargs runs a command given among its arguments, so "xargs -n 1 git add" counts as git.
    if (first->text == QLatin1String("xargs")) {
        for (const ShellToken &t : tokens) {
            const ShellWord *w = std::get_if<ShellWord>(&t);
            if (w && w->text == QLatin1String("git")) return true;
        }
    }
    return false;
}

bool isNormalizedCdCommand(const QString &segment) {
    static const EcmaRegex cdStart(QStringLiteral(R"(^(?:cd|pushd|popd)(?:\s|$))"));
    const QString s = stripSafeWrappers(segment);
    try {
        const ShellTokens tokens = tokenizeShell(s);
        if (const ShellWord *first = firstWord(tokens))
            return first->text == QLatin1String("cd") || first->text == QLatin1String("pushd") ||
                   first->text == QLatin1String("popd");
    } catch (const ShellParseException &) {
    }
    // Reached after a tokenizer failure, and also when there is no first token or it is not a
    // plain word.
    return cdStart.test(s);
}

bool commandHasAnyCdFromString(const QString &command, const std::optional<QString> &cwd) {
    try {
        const ShellTokens tokens = tokenizeShell(preprocessShellCommand(command));
        return commandHasAnyCd(splitCompoundCommand(tokens), cwd.value_or(QString()));
    } catch (const ShellParseException &) {
        return false;
    }
}

}  // namespace tl
