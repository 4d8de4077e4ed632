/*
 * Cuts a Bash line into segments at its operators, strips redirections and wrappers from each, and
 * judges the segments one by one. checkBashOperators looks at the shape of the chain and returns a
 * text or none, while bashAllowMatch looks for rules or read-only use that cover it; neither calls
 * the other. The gate reads its segment list from the command as sent, the allow step from the
 * heredoc-preprocessed text. No state is kept between calls.
 */
#include "utils/permissions/bash_allow_matching.h"

#include <algorithm>

#include "utils/bash/heredoc.h"
#include "utils/bash/shell_tokens.h"
#include "utils/permissions/bash_command_helpers.h"
#include "utils/permissions/bash_read_only_validation.h"
#include "utils/permissions/bash_rule_candidates.h"
#include "utils/permissions/permission_messages.h"
#include "utils/permissions/shell_rule_matching.h"
#include "utils/permissions/tl_permission_context.h"

namespace tl {

namespace {

// The message in checkBashOperators spells out 20 as text, so the two have to change together.
constexpr qsizetype kMaxSubcommands = 20;

QStringList segmentWords(const ShellTokens &segment) { return stripWrappersFromArgv(stripRedirectsFromArgv(segment)); }

/// Subshell or group syntax at the head of a segment, or an unterminated quote.
bool _isUnsafeCompoundCommand(const QString &command) {
    QList<ShellTokens> segments;
    try {
        segments = splitCompoundCommand(tokenizeShell(preprocessShellCommand(command)));
    } catch (const ShellParseException &) {
        return true;
    }
    for (const ShellTokens &segment : segments) {
        if (segment.isEmpty()) continue;
        const ShellToken &first = segment.first();
        const QString &text = shellTokenText(first);
        // The bracket may be a token of its own or the start of the first word, so both shapes are
        // tested.
        if (std::holds_alternative<ShellOp>(first)) {
            if (text == QLatin1String("(") || text == QLatin1String("{")) return true;
        } else if (std::holds_alternative<ShellWord>(first) || std::holds_alternative<ShellGlob>(first)) {
            if (text.startsWith(QLatin1Char('(')) || text.startsWith(QLatin1Char('{'))) return true;
        }
    }
    return false;
}

/// The segment texts (redirections and wrappers removed) of the command as sent; a change into
/// the current shell directory is dropped; empty when the command cannot be tokenised.
QStringList _compoundSegments(const QString &command, const QString &shellCwd) {
    QList<ShellTokens> segments;
    try {
        segments = splitCompoundCommand(tokenizeShell(command));
    } catch (const ShellParseException &) {
        return {};
    }
    QStringList texts;
    for (const ShellTokens &segment : segments) {
        const QStringList words = segmentWords(segment);
        if (words.isEmpty()) continue;
        // With the shell in /repo, "cd /repo && git status" keeps only "git status", so it is not
        // a chain and does not trip the cd-with-git check.
        if (words.size() == 2 && words.first() == QLatin1String("cd") && words.at(1) == shellCwd) continue;
        texts << words.join(QLatin1Char(' '));
    }
    return texts;
}

}  // namespace

std::optional<QString> checkBashOperators(const QString &command, const QString &shellCwd) {
    if (_isUnsafeCompoundCommand(command))
        return QStringLiteral("Command uses subshell or command-group syntax that can bypass permission checks");
    const QStringList segments = _compoundSegments(command, shellCwd);
    if (segments.size() < 2) return std::nullopt;
    if (segments.size() > kMaxSubcommands)
        return QStringLiteral("Command exceeded the maximum number of subcommands (") + QString::number(segments.size()) +
               QStringLiteral(" > 20)");
    // pushd and popd count too, so "cd a && pushd b" is stopped although cd itself appears once.
    qsizetype cds = 0;
    for (const QString &segment : segments)
        if (isNormalizedCdCommand(segment)) ++cds;
    if (cds > 1) return QStringLiteral("Compound command changes directory more than once");
    // The order within the chain does not matter: "git status && cd a" is reported just like the
    // reverse.
    if (cds == 1) {
        for (const QString &segment : segments)
            if (isNormalizedGitCommand(segment))
                return QStringLiteral("Compound command combines cd and git, which can execute malicious hooks");
    }
    return std::nullopt;
}

std::optional<QStringList> bashSegmentTexts(const QString &command, qsizetype *count) {
    QList<ShellTokens> segments;
    try {
        segments = splitCompoundCommand(tokenizeShell(preprocessShellCommand(command)));
    } catch (const ShellParseException &) {
        // Zero makes bashAllowMatch take its whole-command branch, so it never dereferences the
        // missing list.
        if (count) *count = 0;
        return std::nullopt;
    }
    if (count) *count = segments.size();
    QStringList texts;
    for (const ShellTokens &segment : segments) {
        const QStringList words = segmentWords(segment);
        if (!words.isEmpty()) texts << words.join(QLatin1Char(' '));
    }
    return texts;
}

std::optional<PermissionOutcome> bashAllowMatch(const TlPermissionContext &context, const QString &toolName,
                                                const QString &command, const std::optional<QString> &ruleContent,
                                                const std::optional<QStringList> &candidates, const QString &shellCwd) {
    const QString suffix = ruleContent ? QStringLiteral(":") + *ruleContent : QString();
    qsizetype count = 0;
    const std::optional<QStringList> segments = bashSegmentTexts(command, &count);
    // A single command is matched whole, with the caller's rule content and candidates; the
    // segments of a chain are matched by their own text alone.
    if (count < 2) {
        const auto match = context.rules.match(ruleContent, toolName, candidates);
        if (match && match->behavior == QLatin1String("allow"))
            return outcomeOf(PermissionAllow{}, QStringLiteral("allow rule (") + match->layer +
                                                    QStringLiteral(") matched ") + toolName + suffix);
        return std::nullopt;
    }
    // Stays false when no segment left any words, so a chain with nothing to match gets no allow.
    bool covered = false;
    bool usedReadOnly = false;
    QString lastLayer;
    for (const QString &segment : *segments) {
        const auto match = context.rules.match(segment, toolName);
        if (match && match->behavior == QLatin1String("allow")) {
            lastLayer = match->layer;
            covered = true;
            continue;
        }
        // A read-only segment counts only when the files it names may be read.
        if (isCommandReadOnly(segment) && bashCommandPathsPass(segment, shellCwd, context)) {
            usedReadOnly = true;
            covered = true;
            continue;
        }
        // One uncovered segment withholds the allow, however many before it matched.
        return std::nullopt;
    }
    if (!covered) return std::nullopt;
    // The reason names the fallback as soon as one segment needed it. Otherwise it names the layer
    // of the last segment, even if earlier ones matched in other layers.
    if (usedReadOnly)
        return outcomeOf(PermissionAllow{}, QStringLiteral("read-only subcommand fallback allowed ") + toolName);
    return outcomeOf(PermissionAllow{},
                     QStringLiteral("allow rule (") + lastLayer + QStringLiteral(") matched ") + toolName + suffix);
}

bool editedBashRuleAllowsCommand(const QString &ruleContent, const QString &command) {
    const QString rule = ruleContent.trimmed();
    // A wildcard is refused before any matching, so it fails even where it would cover the
    // command.
    if (rule.isEmpty() || std::holds_alternative<WildcardCommandRule>(parsePermissionRule(rule))) return false;
    QStringList texts{command.trimmed()};
    // For "npm test && git push" the texts are the whole line, "npm test" and "git push", and a
    // match with one is enough. If the line cannot be tokenised, only the whole command is
    // compared.
    texts << bashSegmentTexts(command).value_or(QStringList());
    return std::any_of(texts.cbegin(), texts.cend(), [&](const QString &text) { return shellRuleMatches(rule, text); });
}

}  // namespace tl
