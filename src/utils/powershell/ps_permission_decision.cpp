#include "utils/powershell/ps_permission_decision.h"

#include <QDir>
#include <QRegularExpression>

#include "utils/fs_paths.h"
#include "utils/permissions/bash_read_only_validation.h"
#include "utils/permissions/path_validation.h"
#include "utils/permissions/read_only_command_validation.h"
#include "utils/permissions/tl_permission_context.h"
#include "utils/powershell/ps_command_queries.h"
#include "utils/powershell/ps_git_safety.h"
#include "utils/powershell/ps_mode_validation.h"
#include "utils/powershell/ps_parse_bridge.h"
#include "utils/powershell/ps_path_validation.h"
#include "utils/powershell/ps_read_only.h"
#include "utils/powershell/ps_rule_matching.h"
#include "utils/powershell/ps_security_checks.h"

namespace tl {

namespace {

enum class PsBehavior { allow, ask, deny, passthrough };

struct PsDecision {
    PsBehavior behavior = PsBehavior::passthrough;
    QString reason;
    std::optional<QString> message;
};

const PsDecision &psPassthroughDecision() {
    static const PsDecision d{PsBehavior::passthrough, QStringLiteral("This command requires approval"), std::nullopt};
    return d;
}

PsDecision psAsk(const QString &text) { return {PsBehavior::ask, text, text}; }
PsDecision psAllow(const QString &reason) { return {PsBehavior::allow, reason, std::nullopt}; }

PsDecision psDenyRuleDecision(const PermissionRule &rule, const QString &command) {
    return {PsBehavior::deny, QStringLiteral("deny rule matched ") + psRuleDesc(rule),
            QStringLiteral("Permission to use PowerShell with command ") + command + QStringLiteral(" has been denied.")};
}
PsDecision psAskRuleDecision(const PermissionRule &rule) {
    return {PsBehavior::ask, QStringLiteral("ask rule matched ") + psRuleDesc(rule),
            QStringLiteral("Permission to use PowerShell requires approval.")};
}
PsDecision psAllowRuleDecision(const PermissionRule &rule) {
    return {PsBehavior::allow, QStringLiteral("allow rule matched ") + psRuleDesc(rule), std::nullopt};
}

PsDecision psDangerousRemovalDeny(const QString &path) {
    return {PsBehavior::deny, QStringLiteral("Removal targets a protected system path"),
            QStringLiteral("Remove-Item on system path '") + path + QStringLiteral("' is blocked. This path is protected from removal.")};
}

std::optional<PermissionOutcome> psReduce(const QList<PsDecision> &decisions, const QString &command) {
    for (const PsDecision &d : decisions)
        if (d.behavior == PsBehavior::deny)
            return PermissionOutcome{PermissionDeny{d.message.value_or(QStringLiteral("命令被权限规则拒绝。")),
                                                    QStringLiteral("可在 Settings → 权限规则中编辑或撤销该规则。")},
                                     d.reason, true, std::nullopt};
    for (const PsDecision &d : decisions)
        if (d.behavior == PsBehavior::ask) {
            PermissionAskConfirm ask;
            ask.title = psDisplayTitle(command);
            ask.message = d.message.value_or(d.reason);
            return PermissionOutcome{ask, d.reason, true, std::nullopt};
        }
    for (const PsDecision &d : decisions)
        if (d.behavior == PsBehavior::allow) return PermissionOutcome{PermissionAllow{}, d.reason, true, std::nullopt};
    return std::nullopt;
}

PsDecision psExactMatchDecision(const QString &command, const TlPermissionContext &context) {
    const PsMatchingRules rules = psMatchingRulesForInput(command.trimmed(), context, PsRuleMatchMode::exact);
    if (!rules.deny.isEmpty()) return psDenyRuleDecision(rules.deny.front(), command.trimmed());
    if (!rules.ask.isEmpty()) return psAskRuleDecision(rules.ask.front());
    if (!rules.allow.isEmpty()) return psAllowRuleDecision(rules.allow.front());
    return psPassthroughDecision();
}

/// The decision for one sub-command by the rules alone.
PsDecision psToolCheckPermission(const QString &command, const TlPermissionContext &context) {
    const QString text = command.trimmed();
    const PsDecision exact = psExactMatchDecision(text, context);
    if (exact.behavior == PsBehavior::deny || exact.behavior == PsBehavior::ask) return exact;
    const PsMatchingRules prefix = psMatchingRulesForInput(text, context, PsRuleMatchMode::prefix);
    if (!prefix.deny.isEmpty()) return psDenyRuleDecision(prefix.deny.front(), text);
    if (!prefix.ask.isEmpty()) return psAskRuleDecision(prefix.ask.front());
    if (exact.behavior == PsBehavior::allow) return exact;
    if (!prefix.allow.isEmpty()) return psAllowRuleDecision(prefix.allow.front());
    return psPassthroughDecision();
}

struct PsSubCommandInfo {
    QString text;
    ParsedCommandElement element;
    std::optional<ParsedStatement> statement;
    bool isBareOutNull = false;
};

QList<PsSubCommandInfo> psGetSubCommands(const ParsedPowerShellCommand &parsed, const QString &command) {
    QList<PsSubCommandInfo> out;
    const auto add = [&](const ParsedCommandElement &e, const ParsedStatement &s) {
        const bool bareOutNull = e.nameType != QLatin1String("application") &&
                                 resolveToCanonical(e.name) == QLatin1String("out-null") && e.args.isEmpty();
        out << PsSubCommandInfo{e.text, e, s, bareOutNull};
    };
    for (const ParsedStatement &s : parsed.statements) {
        for (const ParsedCommandElement &e : s.commands)
            if (e.elementType == QLatin1String("CommandAst")) add(e, s);
        if (s.nestedCommands)
            for (const ParsedCommandElement &e : *s.nestedCommands) add(e, s);
    }
    if (out.isEmpty()) {
        ParsedCommandElement e;
        e.name = getAllCommandNames(parsed).value(0);
        e.nameType = QStringLiteral("unknown");
        e.elementType = QStringLiteral("CommandAst");
        e.text = command;
        out << PsSubCommandInfo{command, e, std::nullopt, false};
    }
    return out;
}

QString psExtractProviderPathFromArg(const QString &argument) {
    QString value = argument;
    if (!value.isEmpty() && isPsDashChar(value[0])) {
        const qsizetype colon = value.indexOf(u':', 1);
        if (colon >= 1) value = value.mid(colon + 1);
    }
    value.remove(u'`');
    return value;
}

std::optional<PsDecision> psProviderOrUncDecisionForArg(const QString &argument) {
    static const QRegularExpression nonFsProvider(
        QStringLiteral("^(?:[\\w.]+\\\\)?(env|hklm|hkcu|function|alias|variable|cert|wsman|registry)::?"),
        QRegularExpression::CaseInsensitiveOption);
    const QString value = psExtractProviderPathFromArg(argument);
    if (nonFsProvider.match(value).hasMatch())
        return psAsk(QStringLiteral("Command argument '") + argument +
                     QStringLiteral("' uses a non-filesystem provider path and requires approval"));
    if (containsVulnerableUncPath(value))
        return psAsk(QStringLiteral("Command argument '") + argument +
                     QStringLiteral("' contains a UNC path that could trigger network requests"));
    return std::nullopt;
}

bool psIsWritingCmdlet(const QString &canonical) {
    static const QStringList names = {
        QStringLiteral("new-item"),          QStringLiteral("set-content"),      QStringLiteral("add-content"),
        QStringLiteral("out-file"),          QStringLiteral("copy-item"),        QStringLiteral("move-item"),
        QStringLiteral("rename-item"),       QStringLiteral("expand-archive"),   QStringLiteral("invoke-webrequest"),
        QStringLiteral("invoke-restmethod"), QStringLiteral("tee-object"),       QStringLiteral("export-csv"),
        QStringLiteral("export-clixml")};
    return names.contains(canonical);
}

bool psIsArchiveExtractor(const QString &lowerName) {
    static const QStringList names = {QStringLiteral("tar"),     QStringLiteral("tar.exe"),   QStringLiteral("bsdtar"),
                                      QStringLiteral("bsdtar.exe"), QStringLiteral("unzip"),  QStringLiteral("unzip.exe"),
                                      QStringLiteral("7z"),      QStringLiteral("7z.exe"),    QStringLiteral("7za"),
                                      QStringLiteral("7za.exe"), QStringLiteral("gzip"),      QStringLiteral("gzip.exe"),
                                      QStringLiteral("gunzip"),  QStringLiteral("gunzip.exe"), QStringLiteral("expand-archive")};
    return names.contains(lowerName);
}

/// Whether a sub-command writes to a path `test` accepts: through its own redirections, or as
/// a writing cmdlet through an argument (each split at ",") or, for `withStatementText`, the
/// text of a non-command element of its statement.
bool psSubCommandWritesTo(const PsSubCommandInfo &sub, const std::function<bool(const QString &)> &test,
                          bool withStatementText) {
    if (sub.element.redirections)
        for (const ParsedRedirection &r : *sub.element.redirections)
            if (test(r.target)) return true;
    if (!psIsWritingCmdlet(resolveToCanonical(sub.element.name))) return false;
    for (const QString &arg : sub.element.args)
        for (const QString &part : arg.split(u','))
            if (test(part)) return true;
    if (withStatementText && sub.statement)
        for (const ParsedCommandElement &e : sub.statement->commands)
            if (e.elementType != QLatin1String("CommandAst") && test(e.text)) return true;
    return false;
}

std::optional<PermissionOutcome> psFallbackForUnparsable(const QString &command, const ParsedPowerShellCommand &parsed,
                                                         const TlPermissionContext &context,
                                                         const std::optional<PsDecision> &early) {
    static const QRegularExpression continuation(QStringLiteral("`[\\r\\n]+\\s*"));
    static const QRegularExpression separators(QStringLiteral("[;|\\n\\r{}()&]+"));
    static const QRegularExpression startsWithVariable(QStringLiteral("^\\$[\\w:]"));
    static const QRegularExpression startsWithCallOp(QStringLiteral("^[&.]\\s"));
    static const QRegularExpression assignPrefix(QStringLiteral("^\\$[\\w:]+\\s*(?:[+\\-*/%]|\\?\\?)?\\s*=\\s*"));
    static const QRegularExpression callPrefix(QStringLiteral("^[&.]\\s+"));
    static const QRegularExpression space(QStringLiteral("\\s+"));
    const QString whole = command.trimmed();
    QString text = command;
    text.remove(continuation);
    text.remove(u'`');
    for (const QString &raw : text.split(separators)) {
        QString fragment = raw.trimmed();
        if (fragment.isEmpty()) continue;
        if (fragment == whole && !startsWithVariable.match(fragment).hasMatch() &&
            !startsWithCallOp.match(fragment).hasMatch())
            continue;
        for (;;) {
            const QRegularExpressionMatch m = assignPrefix.match(fragment);
            if (!m.hasMatch() || m.capturedLength() == 0) break;
            fragment.remove(0, m.capturedLength());
        }
        fragment.remove(callPrefix);
        const qsizetype cut = fragment.indexOf(space);
        QString name = cut < 0 ? fragment : fragment.left(cut);
        const QString restAfterName = cut < 0 ? QString() : fragment.mid(cut);
        if (!name.isEmpty() && (name.front() == u'\'' || name.front() == u'"')) name.remove(0, 1);
        if (!name.isEmpty() && (name.back() == u'\'' || name.back() == u'"')) name.chop(1);
        const QString normalised = name + restAfterName;
        if (resolveToCanonical(name) == QLatin1String("remove-item")) {
            for (const QString &word : restAfterName.split(space, Qt::SkipEmptyParts)) {
                if (isPsDashChar(word[0])) continue;
                QString path = word;
                if (!path.isEmpty() && (path.front() == u'\'' || path.front() == u'"')) path.remove(0, 1);
                if (!path.isEmpty() && (path.back() == u'\'' || path.back() == u'"')) path.chop(1);
                path = FsPaths::expandTilde(path);
                path.replace(u'\\', u'/');
                if (isDangerousRemovalPath(path)) return psReduce({psDangerousRemovalDeny(word)}, command);
            }
        }
        const PsMatchingRules rules = psMatchingRulesForInput(normalised, context, PsRuleMatchMode::prefix);
        if (!rules.deny.isEmpty()) return psReduce({psDenyRuleDecision(rules.deny.front(), whole)}, command);
    }
    if (early) return psReduce({*early}, command);
    const QString first = parsed.errors.isEmpty() ? QStringLiteral("unknown error") : parsed.errors.front().message;
    return psReduce({PsDecision{PsBehavior::ask,
                                QStringLiteral("Command contains malformed syntax that cannot be parsed: ") + first,
                                QStringLiteral("Command contains malformed syntax that cannot be parsed.")}},
                    command);
}

std::optional<QString> psWorkingDirectory(const TlPermissionContext &context) {
    if (context.shellCwd.isEmpty()) return std::nullopt;
    return QDir::cleanPath(QDir(context.shellCwd).absolutePath());
}

}  // namespace

QString psDisplayTitle(const QString &command) { return QStringLiteral("PowerShell (") + command + u')'; }

std::optional<PermissionOutcome> powershellDecisionForParse(const QString &rawCommand, const ParsedPowerShellCommand &parsed,
                                                            const TlPermissionContext &context) {
    const QString command = rawCommand.trimmed();
    if (command.isEmpty()) return PermissionOutcome{PermissionAllow{}, QStringLiteral("Empty command is safe"), true, std::nullopt};

    const PsDecision exact = psExactMatchDecision(command, context);
    if (exact.behavior == PsBehavior::deny) return psReduce({exact}, command);
    const PsMatchingRules prefix = psMatchingRulesForInput(command, context, PsRuleMatchMode::prefix);
    if (!prefix.deny.isEmpty()) return psReduce({psDenyRuleDecision(prefix.deny.front(), command)}, command);
    std::optional<PsDecision> early;
    if (!prefix.ask.isEmpty()) early = psAskRuleDecision(prefix.ask.front());
    else if (containsVulnerableUncPath(command)) early = psAsk(QStringLiteral("Command contains a UNC path that could trigger network requests"));
    if (exact.behavior == PsBehavior::allow && !parsed.valid && !early) {
        const QString firstWord = command.split(QRegularExpression(QStringLiteral("\\s+"))).value(0);
        if (classifyCommandName(firstWord) != QLatin1String("application")) return psReduce({exact}, command);
    }
    if (!parsed.valid) return psFallbackForUnparsable(command, parsed, context, early);

    // Collection.
    const QList<PsSubCommandInfo> subs = psGetSubCommands(parsed, command);
    const std::optional<QString> cwd = psWorkingDirectory(context);
    QList<PsDecision> candidates;
    if (early) candidates << *early;
    const PsSecurityResult security = powershellCommandIsSafe(parsed);
    if (security.verdict != PsSecurityVerdict::passthrough)
        candidates << psAsk(security.message.isEmpty()
                                ? QStringLiteral("This command contains patterns that could pose security risks and requires approval")
                                : security.message);
    if (parsed.hasUsingStatements.value_or(false))
        candidates << psAsk(QStringLiteral("Command contains a `using` statement that may load external code (module or assembly)"));
    if (parsed.hasScriptRequirements.value_or(false))
        candidates << psAsk(QStringLiteral("Command contains a `#Requires` directive that may trigger module loading"));

    [&] {
        for (const ParsedStatement &s : parsed.statements) {
            QList<ParsedCommandElement> elements;
            for (const ParsedCommandElement &e : s.commands)
                if (e.elementType == QLatin1String("CommandAst")) elements << e;
            if (s.nestedCommands) elements += *s.nestedCommands;
            for (const ParsedCommandElement &e : elements)
                for (const QString &arg : e.args)
                    if (const std::optional<PsDecision> d = psProviderOrUncDecisionForArg(arg)) {
                        candidates << *d;
                        return;
                    }
        }
    }();

    for (const PsSubCommandInfo &sub : subs) {
        const PsMatchingRules own = psMatchingRulesForInput(sub.text, context, PsRuleMatchMode::prefix);
        std::optional<PermissionRule> deny = own.deny.isEmpty() ? std::nullopt : std::optional(own.deny.front());
        std::optional<PermissionRule> ask = own.ask.isEmpty() ? std::nullopt : std::optional(own.ask.front());
        if (!deny && !sub.element.name.isEmpty()) {
            const QString normalised = sub.element.name + u' ' + sub.element.args.join(u' ');
            const PsMatchingRules byName = psMatchingRulesForInput(normalised, context, PsRuleMatchMode::prefix);
            if (!byName.deny.isEmpty()) deny = byName.deny.front();
            if (!ask && !byName.ask.isEmpty()) ask = byName.ask.front();
        }
        if (deny) candidates << psDenyRuleDecision(*deny, command);
        else if (ask) candidates << psAskRuleDecision(*ask);
    }

    const bool several = subs.size() >= 2;
    const bool cdCompound = several && std::any_of(subs.cbegin(), subs.cend(), [](const PsSubCommandInfo &s) {
                                return isCwdChangingCmdlet(s.element.name);
                            });
    const bool symlinkCompound = several && std::any_of(subs.cbegin(), subs.cend(), [](const PsSubCommandInfo &s) {
                                     return isSymlinkCreatingCommand(s.element);
                                 });
    const bool hasGit = std::any_of(subs.cbegin(), subs.cend(), [](const PsSubCommandInfo &s) {
        return resolveToCanonical(s.element.name) == QLatin1String("git");
    });
    if (cdCompound && hasGit)
        candidates << psAsk(QStringLiteral("Compound commands with cd/Set-Location and git require approval to prevent bare repository attacks"));
    const QList<ParsedRedirection> fileRedirections = getFileRedirections(parsed);
    if (hasGit && cwd) {
        if (isCurrentDirectoryBareGitRepo(*cwd))
            candidates << psAsk(QStringLiteral("Git command in a directory with bare-repository indicators (HEAD, objects/, "
                                               "refs/ in cwd without .git/HEAD). Git may execute hooks from cwd."));
        const auto internal = [&](const QString &p) { return isGitInternalPathPS(p, *cwd); };
        const bool writesInternal =
            std::any_of(subs.cbegin(), subs.cend(), [&](const PsSubCommandInfo &s) { return psSubCommandWritesTo(s, internal, true); }) ||
            std::any_of(fileRedirections.cbegin(), fileRedirections.cend(),
                        [&](const ParsedRedirection &r) { return internal(r.target); });
        if (writesInternal)
            candidates << psAsk(QStringLiteral("Command writes to a git-internal path (HEAD, objects/, refs/, hooks/, .git/) "
                                               "and runs git. This could plant a malicious hook that git then executes."));
        if (std::any_of(subs.cbegin(), subs.cend(),
                        [](const PsSubCommandInfo &s) { return psIsArchiveExtractor(s.element.name.toLower()); }))
            candidates << psAsk(QStringLiteral("Compound command extracts an archive and runs git. Archive contents may plant "
                                               "bare-repository indicators (HEAD, hooks/, refs/) that git then treats as the "
                                               "repository root."));
    }
    if (cwd) {
        const auto dotGit = [&](const QString &p) { return isDotGitPathPS(p, *cwd); };
        const bool writesDotGit =
            std::any_of(subs.cbegin(), subs.cend(), [&](const PsSubCommandInfo &s) { return psSubCommandWritesTo(s, dotGit, false); }) ||
            std::any_of(fileRedirections.cbegin(), fileRedirections.cend(),
                        [&](const ParsedRedirection &r) { return dotGit(r.target); });
        if (writesDotGit)
            candidates << psAsk(QStringLiteral("Command writes to .git/ — hooks or config planted there execute on the next git operation."));
        const BashPathResult paths = checkPowerShellPathConstraints(parsed, context, *cwd);
        if (paths.verdict == BashPathVerdict::deny)
            candidates << PsDecision{PsBehavior::deny, QStringLiteral("PowerShell path validation deny"), paths.message};
        else if (paths.verdict == BashPathVerdict::ask)
            candidates << PsDecision{PsBehavior::ask, QStringLiteral("PowerShell path validation ask"), paths.message};
    }
    if (exact.behavior == PsBehavior::allow && !subs.isEmpty() &&
        std::all_of(subs.cbegin(), subs.cend(), [](const PsSubCommandInfo &s) {
            return s.element.nameType != QLatin1String("application") && !argLeaksValue(s.text, &s.element);
        }))
        candidates << exact;
    if (isReadOnlyCommand(command, parsed)) candidates << psAllow(QStringLiteral("Command is read-only and safe to execute"));
    if (!fileRedirections.isEmpty())
        candidates << psAsk(QStringLiteral("Command contains file redirections that could write to arbitrary paths"));
    const bool acceptEdits = context.mode == PermissionMode::acceptEdits;
    if (checkPowerShellPermissionMode(parsed, command, acceptEdits).verdict != PsModeVerdict::passthrough)
        candidates << psAllow(QStringLiteral("acceptEdits mode + PowerShell filesystem cmdlet"));
    if (std::optional<PermissionOutcome> outcome = psReduce(candidates, command)) return outcome;

    // Sub-command pass: every remaining sub-command must be settled on its own.
    bool needsApproval = false;
    for (const PsSubCommandInfo &sub : subs) {
        if (sub.isBareOutNull) continue;
        if (resolveToCanonical(sub.element.name) == QLatin1String("set-location") &&
            sub.element.nameType != QLatin1String("application") && !sub.element.args.isEmpty() && cwd) {
            const auto target = std::find_if(sub.element.args.cbegin(), sub.element.args.cend(),
                                             [](const QString &a) { return a.isEmpty() || !isPsDashChar(a[0]); });
            if (target != sub.element.args.cend() && QDir::cleanPath(QDir(*cwd).absoluteFilePath(*target)) == *cwd) continue;
        }
        const PsDecision d = psToolCheckPermission(sub.text, context);
        if (d.behavior == PsBehavior::deny) return psReduce({d}, command);
        if (d.behavior == PsBehavior::ask) {
            needsApproval = true;
        } else if (d.behavior == PsBehavior::allow) {
            if (sub.element.nameType == QLatin1String("application") || symlinkCompound || argLeaksValue(sub.text, &sub.element))
                needsApproval = true;
        } else {
            bool settled = false;
            if (sub.statement && !cdCompound && !symlinkCompound) {
                if (isProvablySafeStatement(*sub.statement) && isAllowlistedCommand(sub.element, sub.text)) {
                    settled = true;
                } else {
                    ParsedPowerShellCommand alone;
                    alone.valid = true;
                    alone.statements = {*sub.statement};
                    alone.variables = parsed.variables;
                    alone.hasStopParsing = parsed.hasStopParsing;
                    settled = checkPowerShellPermissionMode(alone, sub.statement->text, acceptEdits).verdict == PsModeVerdict::allow;
                }
            }
            if (!settled) needsApproval = true;
        }
    }
    for (const ParsedStatement &s : parsed.statements)
        if (!isProvablySafeStatement(s)) needsApproval = true;
    if (needsApproval) return std::nullopt;
    if (deriveSecurityFlags(parsed).hasScriptBlocks)
        return psReduce({psAsk(QStringLiteral("Pipeline consists of output-formatting cmdlets with script blocks — block "
                                              "content cannot be verified"))},
                        command);
    return psReduce({psAllow(QStringLiteral("All pipeline commands are individually allowed"))}, command);
}

QCoro::Task<std::optional<PermissionOutcome>> powershellToolHasPermission(QString command, TlPermissionContext context) {
    const QString trimmed = command.trimmed();
    if (trimmed.isEmpty()) co_return PermissionOutcome{PermissionAllow{}, QStringLiteral("Empty command is safe"), true, std::nullopt};
    auto parse = parsePowerShellCommand(trimmed);
    const ParsedPowerShellCommand parsed = co_await std::move(parse);
    co_return powershellDecisionForParse(trimmed, parsed, context);
}

}  // namespace tl
