#pragma once
// Reduces a bash command to the plain forms that permission rules and hook matchers are written
// against ("npm test"): harmless environment assignments, wrapper commands (timeout, time, nice,
// stdbuf, nohup), redirections and compound chaining are taken off.
#include <QString>
#include <QStringList>

#include "utils/bash/shell_tokens.h"

namespace tl {

/// The 32 environment variables whose assignment in front of a command changes nothing that
/// matters to a permission decision.
const QStringList &safeEnvVars();

/// On raw text: drops comment lines, leading safe assignments, then leading wrappers. Never fails.
QString stripSafeWrappers(const QString &command);
/// The words of one segment with redirection operators, their targets and the descriptor number
/// before them removed; other operators and comments dropped.
QStringList stripRedirectsFromArgv(const ShellTokens &tokens);
/// A copy of `argv` without leading wrapper commands and their options; stops at the first word
/// it does not recognise.
QStringList stripWrappersFromArgv(const QStringList &argv);
/// What the candidates are matched against. A command behind an assignment of a variable
/// outside the safe list (LD_PRELOAD, BASH_ENV, NODE_OPTIONS...) is a different command: deny
/// and ask rules still see it without its assignments, allow rules do not.
enum class BashRuleUse { denyOrAsk, allow };
/// The distinct candidates in first-found order: the stripped raw text, then each segment's
/// words (and, behind leading assignments, the words after them). Never fails.
QStringList bashRuleCandidates(const QString &command, BashRuleUse use = BashRuleUse::denyOrAsk);

}  // namespace tl
