/*
 * Decides whether a parsed command may run in acceptEdits mode without a further decision, giving
 * up at the first doubt. checkPowerShellPermissionMode first turns away whole commands by their
 * security flags and by combinations of commands that could redirect a write, then hands each
 * element, nested ones included, to psModeElementAccepted. The result is allow or passthrough;
 * passthrough is no denial but leaves the decision to the caller. Names go through
 * resolveToCanonical before they are compared, and the lists here hold lowercase names.
 */
#include "utils/powershell/ps_mode_validation.h"

#include "utils/powershell/ps_command_queries.h"
#include "utils/powershell/ps_read_only.h"

namespace tl {

namespace {

bool psModeIsWriteCmdlet(const QString &canonical) {
    return canonical == QLatin1String("set-content") || canonical == QLatin1String("add-content") ||
           canonical == QLatin1String("remove-item") || canonical == QLatin1String("clear-content");
}

bool psModeIsFormatting(const QString &canonical) {
    static const QStringList names = {QStringLiteral("format-table"),   QStringLiteral("format-list"),
                                      QStringLiteral("format-wide"),    QStringLiteral("format-custom"),
                                      QStringLiteral("measure-object"), QStringLiteral("select-object"),
                                      QStringLiteral("sort-object"),    QStringLiteral("group-object"),
                                      QStringLiteral("where-object"),   QStringLiteral("out-string"),
                                      QStringLiteral("out-host")};
    return names.contains(canonical);
}

/// One element of an acceptEdits-able command; `checkArgKinds` only for a statement's own elements.
bool psModeElementAccepted(const ParsedCommandElement &e, const QString &command, bool checkArgKinds) {
    if (e.elementType != QLatin1String("CommandAst") || e.nameType == QLatin1String("application")) return false;
    if (checkArgKinds && e.elementTypes) {
        for (qsizetype i = 1; i < e.elementTypes->size(); ++i) {
            const QString &kind = e.elementTypes->at(i);
            // The value of a variable, subexpression or expandable string is unknown until run
            // time, so one such argument refuses the element.
            if (kind != QLatin1String("StringConstant") && kind != QLatin1String("Parameter")) return false;
            // A colon-bound value keeps the kind Parameter, so its text has to be searched for
            // signs of an expression: -Path:$home has its colon at 5, leaves "$home" and is
            // refused. The argument is at i - 1 because slot 0 of the kinds is the command name.
            if (kind == QLatin1String("Parameter") && i - 1 < e.args.size()) {
                const QString &arg = e.args[i - 1];
                const qsizetype colon = arg.indexOf(u':', 1);
                if (colon >= 1)
                    for (QChar c : arg.mid(colon + 1))
                        if (c == u'$' || c == u'(' || c == u'@' || c == u'{' || c == u'[') return false;
            }
        }
    }
    const QString canonical = resolveToCanonical(e.name);
    if (canonical == QLatin1String("out-null")) return true;
    if (psModeIsFormatting(canonical) && isAllowlistedCommand(e, command)) return true;
    return psModeIsWriteCmdlet(canonical) && !argLeaksValue(command, &e);
}

}  // namespace

// Accepts shortened parameter names by testing whether the argument is a prefix of -itemtype or
// -type. "-it:Junction" is lowered, split at colon 3 into "-it" and "junction", and matches;
// without a colon the next argument is the value. A missing value becomes an empty string, which
// equals no link type.
bool isSymlinkCreatingCommand(const ParsedCommandElement &element) {
    if (resolveToCanonical(element.name) != QLatin1String("new-item")) return false;
    const QStringList &args = element.args;
    for (qsizetype i = 0; i < args.size(); ++i) {
        QString a = args[i];
        if (a.isEmpty()) continue;
        if (a[0] == u'/' || isPsDashChar(a[0])) a[0] = u'-';
        a = a.toLower();
        const qsizetype colon = a.indexOf(u':', 1);
        std::optional<QString> bound;
        if (colon >= 1) {
            bound = a.mid(colon + 1);
            a.truncate(colon);
        }
        a.remove(u'`');
        // At least three characters, dash included, are needed, so "-i" and "-t" alone do not
        // count.
        const bool namesType = a.size() >= 3 && (QStringLiteral("-itemtype").startsWith(a) || QStringLiteral("-type").startsWith(a));
        if (!namesType) continue;
        QString value = bound ? *bound : (i + 1 < args.size() ? args[i + 1].toLower() : QString());
        value.remove(u'`');
        if (!value.isEmpty() && (value.front() == u'\'' || value.front() == u'"')) value.remove(0, 1);
        if (!value.isEmpty() && (value.back() == u'\'' || value.back() == u'"')) value.chop(1);
        if (value == QLatin1String("symboliclink") || value == QLatin1String("junction") || value == QLatin1String("hardlink"))
            return true;
    }
    return false;
}

PsModeResult checkPowerShellPermissionMode(const ParsedPowerShellCommand &parsed, const QString &command,
                                           bool isAcceptEdits) {
    const PsModeResult pass{PsModeVerdict::passthrough};
    if (!isAcceptEdits || !parsed.valid) return pass;
    if (deriveSecurityFlags(parsed).any()) return pass;
    if (parsed.statements.isEmpty()) return pass;
    qsizetype total = 0;
    for (const ParsedStatement &s : parsed.statements) total += s.commands.size();
    // A lone command cannot be affected by an earlier one. With several, a new link can make a
    // later path lead elsewhere, and a directory change moves relative paths: "Set-Location ..;
    // Set-Content a.txt x" has changesDir and writes both true and passes through, in either
    // order.
    if (total > 1) {
        bool changesDir = false, writes = false;
        for (const ParsedStatement &s : parsed.statements)
            for (const ParsedCommandElement &e : s.commands) {
                if (e.elementType != QLatin1String("CommandAst")) continue;
                if (isSymlinkCreatingCommand(e)) return pass;
                changesDir = changesDir || isCwdChangingCmdlet(e.name);
                writes = writes || psModeIsWriteCmdlet(resolveToCanonical(e.name));
            }
        if (changesDir && writes) return pass;
    }
    for (const ParsedStatement &s : parsed.statements) {
        for (const ParsedCommandElement &e : s.commands)
            if (!psModeElementAccepted(e, command, true)) return pass;
        if (s.nestedCommands)
            for (const ParsedCommandElement &e : *s.nestedCommands)
                if (!psModeElementAccepted(e, command, false)) return pass;
    }
    return PsModeResult{PsModeVerdict::allow};
}

}  // namespace tl
