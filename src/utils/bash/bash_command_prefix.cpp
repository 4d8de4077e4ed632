/*
 * Derives permission rules from the words of a bash command, from a command-and-subcommand prefix
 * down to the exact text. bashSuggestionForCommand splits a compound command and asks
 * bashSuggestionForExactCommand about each part that is not read-only, while computePrefixSeed
 * uses the same splitting for the prompt's field. The prefix finders all read the command through
 * wordsAfterSafeAssignments, so an assignment outside the safe list denies them a prefix.
 */
#include "utils/bash/bash_command_prefix.h"

#include <QSet>
#include <QStringList>

#include "utils/bash/heredoc.h"
#include "utils/bash/shell_tokens.h"
#include "utils/ecma_regex.h"
#include "utils/permissions/bash_read_only_validation.h"
#include "utils/permissions/bash_rule_candidates.h"

namespace tl {

namespace {

const EcmaRegex &envVarAssignRe() {
    static const EcmaRegex re(QStringLiteral(R"(^[A-Za-z_]\w*=)"));
    return re;
}

// Accepts words like "run" or "run-all" and rejects flags, paths, file names with a dot and
// capitals, so that an argument such as "-la" is not taken for a subcommand.
const EcmaRegex &subcommandShapeRe() {
    static const EcmaRegex re(QStringLiteral("^[a-z][a-z0-9]*(-[a-z0-9]+)*$"));
    return re;
}

// These run whatever command they are given, so a prefix rule on the bare word would cover nearly
// anything.
const QSet<QString> &shellsAndWrappers() {
    static const QSet<QString> set{"sh",   "bash",  "zsh",        "fish", "csh",    "tcsh",  "ksh",
                                   "dash", "cmd",   "powershell", "pwsh", "env",    "xargs", "nice",
                                   "stdbuf", "nohup", "timeout",  "time", "sudo",   "doas",  "pkexec"};
    return set;
}

// The words after leading safe assignments; nothing when an assignment of another variable leads.
std::optional<QStringList> wordsAfterSafeAssignments(const QString &command) {
    static const EcmaRegex ws(QStringLiteral(R"(\s+)"));
    QStringList words = ecmaTrim(command).split(ws.qt());
    words.removeAll(QString());
    qsizetype i = 0;
    while (i < words.size() && envVarAssignRe().test(words.at(i))) {
        const QString name = words.at(i).left(words.at(i).indexOf(QLatin1Char('=')));
        // nullopt means an assignment stood in the way; an empty list means no word was left after
        // the assignments.
        if (!safeEnvVars().contains(name)) return std::nullopt;
        ++i;
    }
    return words.mid(i);
}

PermissionRule bashRule(const QString &content) { return PermissionRule{QStringLiteral("Bash"), content}; }

QList<PermissionUpdate> updateWith(const QList<PermissionRule> &rules) {
    return {AddRulesUpdate{UserSource{}, QStringLiteral("allow"), rules}};
}

QStringList splitSegments(const QString &command) {
    try {
        // A heredoc's body lines are its command's input, not commands of their own.
        return splitCompoundCommandQuoted(extractHeredocs(command).processedCommand);
    } catch (const ShellParseException &) {
        return {command};  // an unterminated quote: the text is judged as it stands
    }
}

}  // namespace

QList<PermissionUpdate> bashSuggestionForPrefix(const QString &prefix) {
    return updateWith({bashRule(prefix + QStringLiteral(":*"))});
}

QList<PermissionUpdate> bashSuggestionForExact(const QString &command) { return updateWith({bashRule(command)}); }

std::optional<QString> getSimpleCommandPrefix(const QString &command) {
    const auto words = wordsAfterSafeAssignments(command);
    // "npm run build" gives "npm run"; "ls -la" gives nothing, as "-la" is no subcommand.
    if (!words || words->size() < 2 || !subcommandShapeRe().test(words->at(1))) return std::nullopt;
    return words->at(0) + QLatin1Char(' ') + words->at(1);
}

std::optional<QString> extractPrefixBeforeHeredoc(const QString &command) {
    const qsizetype at = command.indexOf(QLatin1String("<<"));
    // Covers both no "<<" at all (-1) and one at the very start, where no command precedes it.
    if (at <= 0) return std::nullopt;
    const QString before = ecmaTrim(command.left(at));
    if (before.isEmpty()) return std::nullopt;
    if (auto prefix = getSimpleCommandPrefix(before)) return prefix;
    const auto words = wordsAfterSafeAssignments(before);
    if (!words || words->isEmpty()) return std::nullopt;
    // Up to two words are taken without the shape test: "python3 - <<EOF" gives "python3 -".
    return words->mid(0, 2).join(QLatin1Char(' '));
}

std::optional<QString> getFirstWordPrefix(const QString &command) {
    const auto words = wordsAfterSafeAssignments(command);
    if (!words || words->isEmpty()) return std::nullopt;
    const QString &first = words->first();
    if (!subcommandShapeRe().test(first) || shellsAndWrappers().contains(first)) return std::nullopt;
    return first;
}

QList<PermissionUpdate> bashSuggestionForExactCommand(const QString &command) {
    // Must come before the newline check, since a command with a heredoc body has several lines
    // too.
    if (auto prefix = extractPrefixBeforeHeredoc(command)) return bashSuggestionForPrefix(*prefix);
    if (command.contains(QLatin1Char('\n'))) {
        const QString firstLine = ecmaTrim(command.left(command.indexOf(QLatin1Char('\n'))));
        if (!firstLine.isEmpty()) return bashSuggestionForPrefix(firstLine);
    }
    if (auto prefix = getSimpleCommandPrefix(command)) return bashSuggestionForPrefix(*prefix);
    return bashSuggestionForExact(command);
}

QList<PermissionUpdate> bashSuggestionForCommand(const QString &command) {
    const QStringList segments = splitSegments(command);
    if (segments.size() >= 2) {
        QList<PermissionRule> rules;
        QSet<QString> seen;
        for (const QString &segment : segments) {
            if (isCommandReadOnly(segment)) continue;
            for (const PermissionUpdate &update : bashSuggestionForExactCommand(segment)) {
                const auto *add = std::get_if<AddRulesUpdate>(&update);
                if (!add) continue;
                for (const PermissionRule &rule : add->rules) {
                    // The null character keeps tool name and content apart, so two different pairs
                    // cannot form the same key.
                    const QString key = rule.toolName + QChar(0) + rule.ruleContent.value_or(QString());
                    if (seen.contains(key)) continue;
                    seen.insert(key);
                    rules.append(rule);
                }
            }
        }
        // At most the first five distinct rules are offered. If every part was read-only, the
        // whole command is judged as one instead.
        if (!rules.isEmpty()) return updateWith(rules.mid(0, 5));
    }
    return bashSuggestionForExactCommand(command);
}

QString computePrefixSeed(const QString &command, const std::optional<QString> &ruleContent) {
    if (splitSegments(command).size() >= 2) return ruleContent.value_or(command);
    // "git status -s" gives "git status:*"; "ls -la" falls back to its first word and gives
    // "ls:*"; "sudo -i" gets no prefix and stays as typed.
    std::optional<QString> prefix = getSimpleCommandPrefix(command);
    if (!prefix) prefix = getFirstWordPrefix(command);
    return prefix ? *prefix + QStringLiteral(":*") : command;
}

}  // namespace tl
