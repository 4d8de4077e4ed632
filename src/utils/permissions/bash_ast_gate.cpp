/*
 * Parses a Bash line and either lets the engine continue or ends the decision with a verdict. A
 * line that parses into simple commands passes when the semantic checks have no message, and the
 * rules are not consulted at all in that case. In the other cases the gate is about to ask, and
 * first gives exact-command rules and then deny rules the chance to decide instead. Verdicts
 * travel as an optional, where none means that the next step has its turn.
 */
#include "utils/permissions/bash_ast_gate.h"

#include "utils/bash/bash_security_parse.h"
#include "utils/bash/bash_semantic_checks.h"
#include "utils/permissions/bash_rule_candidates.h"
#include "utils/permissions/permission_rules.h"
#include "utils/permissions/shell_rule_matching.h"
#include "utils/text.h"

#include <array>

namespace tl {

namespace astgate {

using Verdict = std::optional<BashAstGateTerminal>;
using L = PermissionRuleLayer;

const QString kBashTool = QStringLiteral("Bash");

// The rule has to name Bash or "*", carry a content, and parse as an exact command rather than a
// prefix or wildcard. Only the command was trimmed; the rule's content is compared as stored.
bool isExactRuleFor(const PermissionRule &rule, const QString &trimmed) {
    if (rule.toolName != kBashTool && rule.toolName != QLatin1String("*")) return false;
    if (!rule.ruleContent) return false;
    if (!std::holds_alternative<ExactCommandRule>(parsePermissionRule(*rule.ruleContent))) return false;
    return *rule.ruleContent == trimmed;
}

// A rule that names exactly this line decides at once: every deny list first, then every ask
// list, then every allow list.
Verdict exactMatchVerdict(const PermissionRules &rules, const QString &command) {
    // The two orders differ only in whether platform or policy comes first. Since a hit in any
    // layer gives the same behavior, the order decides just which layer the verdict names.
    static constexpr std::array<L, 6> denyAskOrder{L::session, L::project, L::user, L::platform, L::policy, L::bundled};
    static constexpr std::array<L, 6> allowOrder{L::session, L::project, L::user, L::policy, L::platform, L::bundled};
    const QString trimmed = ecmaTrim(command);
    // The member pointer selects the deny, ask or allow list, so one search serves all three
    // passes.
    const auto find = [&](const std::array<L, 6> &order, QList<PermissionRule> PermissionRuleSet::*list)
        -> std::optional<QString> {
        for (L which : order)
            for (const PermissionRule &rule : rules.layer(which).*list)
                if (isExactRuleFor(rule, trimmed)) return permissionRuleLayerName(which);
        return std::nullopt;
    };
    // Finishing the deny pass over all six layers before the next one makes a bundled deny win
    // over a session allow for the same line.
    if (auto layer = find(denyAskOrder, &PermissionRuleSet::deny))
        return BashAstGateTerminal{QStringLiteral("deny"),
                                   QStringLiteral("A ") + *layer + QStringLiteral(" permission rule denies this exact command."),
                                   *layer};
    if (auto layer = find(denyAskOrder, &PermissionRuleSet::ask))
        return BashAstGateTerminal{QStringLiteral("ask"),
                                   QStringLiteral("A ") + *layer + QStringLiteral(" permission rule asks for this exact command."),
                                   *layer};
    if (auto layer = find(allowOrder, &PermissionRuleSet::allow))
        return BashAstGateTerminal{QStringLiteral("allow"), QStringLiteral("Exact-command allow rule (") + *layer + QLatin1Char(')'),
                                   *layer};
    return std::nullopt;
}

// Only a deny decides here; ask and allow rules are left to the engine's later steps.
Verdict denyOnlyMatch(const PermissionRules &rules, const QString &command, const QStringList &contentForms) {
    const auto m = rules.match(command, kBashTool, contentForms);
    if (!m || m->behavior != QLatin1String("deny")) return std::nullopt;
    return BashAstGateTerminal{QStringLiteral("deny"),
                               QStringLiteral("A ") + m->layer + QStringLiteral(" permission rule denies this command."), m->layer};
}

// Used when there are no simple commands to look at. Besides a deny, it can return the ask or
// allow of an exact rule.
Verdict earlyExitDeny(const PermissionRules &rules, const QString &command) {
    if (auto v = exactMatchVerdict(rules, command)) return v;
    return denyOnlyMatch(rules, command, bashRuleCandidates(command));
}

BashAstGateResult gateOnSimple(const QString &command, const QList<BashSimpleCommand> &commands,
                               const PermissionRules &rules) {
    const BashSemanticCheck check = checkBashSemantics(commands);
    if (!check.message) return BashAstGatePassed{};
    // An exact rule comes before the check's message, so an exact allow lets the line run without
    // the question.
    if (auto v = exactMatchVerdict(rules, command)) return *v;
    if (auto v = denyOnlyMatch(rules, command, bashRuleCandidates(command))) return *v;
    for (const BashSimpleCommand &cmd : commands) {
        // The whole line was matched just above with all its candidate forms, so a lone command
        // with the same text need not be matched again. In a chain such as "a && b", this loop is
        // what finds a deny rule that names only "b".
        if (cmd.text == command) continue;
        if (auto v = denyOnlyMatch(rules, cmd.text, QStringList{cmd.text})) return *v;
    }
    return BashAstGateTerminal{QStringLiteral("ask"), *check.message, std::nullopt};
}

}  // namespace astgate

BashAstGateResult checkBashAstGate(const QString &command, const PermissionRules &rules) {
    // An empty line gives the parser nothing to judge, so the engine's ordinary steps handle it.
    if (command.isEmpty()) return BashAstGatePassed{};
    const BashSecurityParse parse = parseBashForSecurity(command);
    if (const auto *simple = std::get_if<BashParseSimple>(&parse))
        return astgate::gateOnSimple(command, simple->commands, rules);
    if (auto v = astgate::earlyExitDeny(rules, command)) return *v;
    if (const auto *complex = std::get_if<BashParseTooComplex>(&parse))
        return BashAstGateTerminal{QStringLiteral("ask"),
                                   QStringLiteral("Command too complex to analyze safely: ") + complex->reason, std::nullopt};
    // Reached by whatever parse result is neither simple nor too complex, so a further kind of
    // result would also be reported as a length problem unless it is tested above.
    return BashAstGateTerminal{QStringLiteral("ask"), QStringLiteral("Command exceeds the length limit for safety analysis"),
                               std::nullopt};
}

}  // namespace tl
