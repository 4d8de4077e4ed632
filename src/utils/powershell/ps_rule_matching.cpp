/*
 * Finds the PowerShell permission rules that apply to a command. psMatchingRulesForInput gathers
 * the rules of each behaviour in layer order and passes them to one shared filter, which keeps
 * that order. The filter compares a rule with the command as typed, then with its canonical name
 * in place, and last with the rule's own first word resolved too, so that aliases on either side
 * meet. Deny, ask and allow come back as separate lists, and a command may appear in several;
 * weighing them is left to the caller.
 */
#include "utils/powershell/ps_rule_matching.h"

#include <QRegularExpression>

#include "utils/permissions/shell_rule_matching.h"
#include "utils/permissions/tl_permission_context.h"
#include "utils/powershell/ps_command_queries.h"
#include "utils/powershell/ps_read_only.h"

namespace tl {

namespace {

enum class PsRuleKind { exact, prefix, wildcard };

struct PsRuleShape {
    PsRuleKind kind;
    QString text;  // the prefix before ":*" for a prefix rule, else the whole content
};

// The prefix test must come first, since the `*` in `git log:*` could also pass for a wildcard.
PsRuleShape psRuleShape(const QString &content) {
    if (const std::optional<QString> prefix = permissionRuleExtractPrefix(content)) return {PsRuleKind::prefix, *prefix};
    if (hasWildcards(content)) return {PsRuleKind::wildcard, content};
    return {PsRuleKind::exact, content};
}

bool psStrEquals(const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) == 0; }
bool psStrStartsWith(const QString &a, const QString &b) { return a.toLower().startsWith(b.toLower()); }

/// The first word and the rest, whose leading blank run becomes one blank.
std::pair<QString, QString> psSplitFirstWord(const QString &text) {
    // `git   log  -1` splits into `git` and ` log  -1`; later blanks stay as typed.
    static const QRegularExpression space(QStringLiteral("\\s+"));
    const QRegularExpressionMatch m = space.match(text);
    if (!m.hasMatch()) return {text, QString()};
    return {text.left(m.capturedStart()), u' ' + text.mid(m.capturedEnd())};
}

// In exact mode a prefix rule matches only its bare prefix and a wildcard rule matches nothing.
// The added blank keeps the prefix `git log` from matching `git logx`.
bool psMatchesForm(const PsRuleShape &rule, const QString &form, PsRuleMatchMode mode) {
    switch (rule.kind) {
    case PsRuleKind::exact:
        return psStrEquals(rule.text, form);
    case PsRuleKind::prefix:
        if (mode == PsRuleMatchMode::exact) return psStrEquals(rule.text, form);
        return psStrEquals(form, rule.text) || psStrStartsWith(form, rule.text + u' ');
    case PsRuleKind::wildcard:
        return mode == PsRuleMatchMode::prefix && matchWildcardPattern(rule.text, form, true);
    }
    return false;
}

}  // namespace

QString psRuleDesc(const PermissionRule &rule) {
    return rule.ruleContent ? rule.toolName + u':' + *rule.ruleContent : rule.toolName;
}

// Rules without content are left out. Any behaviour other than allow or deny reads the ask list.
QList<PermissionRule> psRulesForBehavior(const TlPermissionContext &context, const QString &behavior) {
    using L = PermissionRuleLayer;
    const bool allow = behavior == QLatin1String("allow");
    const QList<L> order = allow ? QList<L>{L::session, L::project, L::user, L::policy, L::platform, L::bundled}
                                 : QList<L>{L::session, L::project, L::user, L::platform, L::policy, L::bundled};
    QList<PermissionRule> out;
    for (L layer : order) {
        const PermissionRuleSet &set = context.rules.layer(layer);
        const QList<PermissionRule> &list = allow ? set.allow : behavior == QLatin1String("deny") ? set.deny : set.ask;
        for (const PermissionRule &rule : list)
            if (rule.toolName == QLatin1String("PowerShell") && rule.ruleContent) out << rule;
    }
    return out;
}

PsMatchingRules psMatchingRulesForInput(const QString &command, const TlPermissionContext &context, PsRuleMatchMode mode) {
    PsMatchingRules out;
    out.deny = psFilterRulesByContentsMatchingInput(command, psRulesForBehavior(context, QStringLiteral("deny")), mode,
                                                    QStringLiteral("deny"));
    out.ask = psFilterRulesByContentsMatchingInput(command, psRulesForBehavior(context, QStringLiteral("ask")), mode,
                                                   QStringLiteral("ask"));
    out.allow = psFilterRulesByContentsMatchingInput(command, psRulesForBehavior(context, QStringLiteral("allow")), mode,
                                                     QStringLiteral("allow"));
    return out;
}

QList<PermissionRule> psFilterRulesByContentsMatchingInput(const QString &command, const QList<PermissionRule> &rules,
                                                           PsRuleMatchMode mode, const QString &behavior) {
    const QString trimmed = command.trimmed();
    const auto [firstWord, rest] = psSplitFirstWord(trimmed);
    const QString canonicalName = resolveToCanonical(stripModulePrefix(firstWord));
    // `Git.exe   log` becomes `git log`, the form that rules are compared with besides the typed
    // text.
    const QString canonicalForm = canonicalName + rest;
    QList<PermissionRule> out;
    for (const PermissionRule &rule : rules) {
        if (!rule.ruleContent) continue;
        const PsRuleShape shape = psRuleShape(*rule.ruleContent);
        if (psMatchesForm(shape, trimmed, mode) || psMatchesForm(shape, canonicalForm, mode)) {
            out << rule;
            continue;
        }
        auto [ruleFirst, ruleRest] = psSplitFirstWord(shape.text);
        // A deny or ask rule naming a module also covers the unqualified command; an allow rule
        // keeps its qualifier and so is not widened.
        if (behavior != QLatin1String("allow")) ruleFirst = stripModulePrefix(ruleFirst);
        // A wildcard inside the first word, as in `Get-*`, does not resolve to the command's name,
        // so such a rule can match only through the direct comparison above.
        if (resolveToCanonical(ruleFirst) != canonicalName) continue;
        const QString canonicalRule = canonicalName + ruleRest;
        bool matches = false;
        switch (shape.kind) {
        case PsRuleKind::exact:
            matches = psStrEquals(ruleRest, rest);
            break;
        case PsRuleKind::prefix:
            // Rule `rm:*` against `Remove-Item a.txt`: the rule becomes `remove-item`, the command
            // `remove-item a.txt`, and the prefix with its blank matches.
            matches = psStrEquals(canonicalRule, canonicalForm) ||
                      (mode == PsRuleMatchMode::prefix && psStrStartsWith(canonicalForm, canonicalRule + u' '));
            break;
        case PsRuleKind::wildcard:
            matches = mode == PsRuleMatchMode::prefix && matchWildcardPattern(canonicalRule, canonicalForm, true);
            break;
        }
        if (matches) out << rule;
    }
    return out;
}

}  // namespace tl
