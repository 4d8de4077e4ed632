/*
 * Turns an already parsed PowerShell command into a verdict: ask with a reason, or pass through.
 * powershellCommandIsSafe runs a fixed table of checks in order and returns the first ask, so
 * table order decides which reason the user sees. Checks that look at single commands mostly hand
 * psFirstCommand a lambda that yields a reason or nullopt; others read flags, type literals or
 * variables of the whole parse. The checks keep no state between calls beyond constant tables.
 * Names are lower-cased before comparison, and where a check does not resolve aliases its list has
 * to spell them out.
 */
#include "utils/powershell/ps_security_checks.h"

#include <QRegularExpression>

#include <functional>

#include "utils/powershell/ps_clm_types.h"
#include "utils/powershell/ps_command_queries.h"

namespace tl {

namespace {

using PsCheck = std::function<PsSecurityResult(const ParsedPowerShellCommand &)>;

QString psLower(const ParsedCommandElement &e) { return e.name.toLower(); }
// Falls back to the lower-cased name when there is no alias entry. Callers compare the result with
// lower-case literals, so alias targets have to be lower case to match.
QString psCanonical(const ParsedCommandElement &e) { return aliasTarget(psLower(e)).value_or(psLower(e)); }

bool psIsIex(const QString &name) {
    const QString n = name.toLower();
    return n == QLatin1String("invoke-expression") || n == QLatin1String("iex");
}

// new-object counts because it can construct a web client. A hit here has no effect alone;
// checkDownloadCradles needs an Invoke-Expression beside it.
bool psIsDownloader(const QString &name) {
    static const QStringList names = {QStringLiteral("invoke-webrequest"), QStringLiteral("iwr"),
                                      QStringLiteral("invoke-restmethod"), QStringLiteral("irm"),
                                      QStringLiteral("new-object"),        QStringLiteral("start-bitstransfer")};
    return names.contains(name.toLower());
}

// The comparison is case-sensitive: pass a name that is already lower-cased, and keep list entries
// in lower case, or the entry can never match.
bool psInList(const QString &name, std::initializer_list<const char *> list) {
    for (const char *item : list)
        if (name == QLatin1String(item)) return true;
    return false;
}

// Compares whole arguments, ignoring case. "/URLCACHE" equals "/urlcache", but "-Verb:RunAs" does
// not equal "runas", which is why checkStartProcess treats the colon form separately.
bool psAnyArgEquals(const ParsedCommandElement &e, std::initializer_list<const char *> values) {
    for (const QString &a : e.args)
        for (const char *v : values)
            if (a.compare(QLatin1String(v), Qt::CaseInsensitive) == 0) return true;
    return false;
}

QString psKindOfArg(const ParsedCommandElement &e, qsizetype i) {
    // elementTypes[0] describes the command name, so argument i has its type at i + 1: args[0]
    // pairs with elementTypes[1]. Missing or short type lists give an empty string, which equals
    // no kind a caller tests for.
    if (!e.elementTypes || i + 1 >= e.elementTypes->size()) return {};
    return e.elementTypes->at(i + 1);
}

/// An argument bound positionally as a string: a non-empty string constant not starting with "-".
bool psHasPositionalString(const ParsedCommandElement &e) {
    // No parameter binding is done here, so a string constant that is the value of a named
    // parameter counts too: in "-Name build", "build" is enough to return true. Without element
    // types the result is false.
    for (qsizetype i = 0; i < e.args.size(); ++i)
        if (psKindOfArg(e, i) == QLatin1String("StringConstant") && !e.args[i].isEmpty() && !e.args[i].startsWith(u'-'))
            return true;
    return false;
}

/// Walks the commands and returns the first ask `perCommand` gives.
PsSecurityResult psFirstCommand(const ParsedPowerShellCommand &parsed,
                                const std::function<std::optional<QString>(const ParsedCommandElement &)> &perCommand) {
    // The order of getAllCommands decides which command supplies the reason. Later commands are
    // not examined once one has given a reason.
    for (const ParsedCommandElement &e : getAllCommands(parsed))
        if (std::optional<QString> reason = perCommand(e)) return PsSecurityResult::ask(*reason);
    return PsSecurityResult::passthrough();
}

PsSecurityResult psFlagCheck(bool flag, const char *reason) {
    return flag ? PsSecurityResult::ask(QString::fromUtf8(reason)) : PsSecurityResult::passthrough();
}

PsSecurityResult checkInvokeExpression(const ParsedPowerShellCommand &p) {
    return psFlagCheck(hasCommandNamed(p, QStringLiteral("Invoke-Expression")),
                       "Command uses Invoke-Expression which can execute arbitrary code");
}

PsSecurityResult checkDynamicCommandName(const ParsedPowerShellCommand &p) {
    return psFirstCommand(p, [](const ParsedCommandElement &e) -> std::optional<QString> {
        // The first element type belongs to the command name itself. A plain name is a
        // StringConstant; in "& $tool" it is a variable, so the name is known only at run time.
        // Elements without type information are left to the other checks.
        if (e.elementType == QLatin1String("CommandAst") && e.elementTypes && !e.elementTypes->isEmpty() &&
            e.elementTypes->front() != QLatin1String("StringConstant"))
            return QStringLiteral("Command name is a dynamic expression which cannot be statically validated");
        return std::nullopt;
    });
}

PsSecurityResult checkEncodedCommand(const ParsedPowerShellCommand &p) {
    return psFirstCommand(p, [](const ParsedCommandElement &e) -> std::optional<QString> {
        // Stands before checkPwshCommandOrFile in the table, which asks for any PowerShell
        // executable. In the reverse order this more specific reason would never be shown.
        if (isPowerShellExecutable(e.name) &&
            psExeHasParamAbbreviation(e, QStringLiteral("-encodedcommand"), QStringLiteral("-e")))
            return QStringLiteral("Command uses encoded parameters which obscure intent");
        return std::nullopt;
    });
}

PsSecurityResult checkPwshCommandOrFile(const ParsedPowerShellCommand &p) {
    return psFirstCommand(p, [](const ParsedCommandElement &e) -> std::optional<QString> {
        // The arguments do not matter: even a bare "pwsh" asks, since what the child process runs
        // is outside this parse.
        if (isPowerShellExecutable(e.name))
            return QStringLiteral("Command spawns a nested PowerShell process which cannot be validated");
        return std::nullopt;
    });
}

PsSecurityResult checkDownloadCradles(const ParsedPowerShellCommand &p) {
    // Both flags accumulate over the whole list, so the downloader and Invoke-Expression may come
    // in either order and need not be adjacent.
    const auto both = [](const QList<ParsedCommandElement> &commands) {
        bool downloader = false, iex = false;
        for (const ParsedCommandElement &e : commands) {
            downloader = downloader || psIsDownloader(e.name);
            iex = iex || psIsIex(e.name);
        }
        return downloader && iex;
    };
    const QString reason = QStringLiteral("Command downloads and executes remote code");
    // One command cannot be both downloader and Invoke-Expression, hence the minimum of two. This
    // pass finds the pair within one statement, as in a pipeline.
    for (const ParsedStatement &s : p.statements)
        if (s.commands.size() >= 2 && both(s.commands)) return PsSecurityResult::ask(reason);
    // Finds a pair spread over several statements, such as a download stored in a variable and
    // invoked in the next statement.
    if (both(getAllCommands(p))) return PsSecurityResult::ask(reason);
    return PsSecurityResult::passthrough();
}

PsSecurityResult checkDownloadUtilities(const ParsedPowerShellCommand &p) {
    return psFirstCommand(p, [](const ParsedCommandElement &e) -> std::optional<QString> {
        const QString n = psLower(e);
        if (n == QLatin1String("start-bitstransfer")) return QStringLiteral("Command downloads files via BITS transfer");
        // certutil and bitsadmin have uses other than downloading, so they ask only with the
        // switch that starts a transfer. start-bitstransfer above asks by name alone.
        if (psInList(n, {"certutil", "certutil.exe"}) && psAnyArgEquals(e, {"-urlcache", "/urlcache"}))
            return QStringLiteral("Command uses certutil to download from a URL");
        if (psInList(n, {"bitsadmin", "bitsadmin.exe"}) && psAnyArgEquals(e, {"/transfer"}))
            return QStringLiteral("Command downloads files via BITS transfer");
        return std::nullopt;
    });
}

PsSecurityResult checkAddType(const ParsedPowerShellCommand &p) {
    return psFlagCheck(hasCommandNamed(p, QStringLiteral("Add-Type")), "Command compiles and loads .NET code");
}

/// The type New-Object is asked for: the named -TypeName first, else the first positional.
std::optional<QString> psNewObjectType(const ParsedCommandElement &e) {
    const QString typeName = QStringLiteral("-typename");
    const QStringList &args = e.args;
    // The named parameter is looked for over all arguments first, because it wins wherever it
    // stands, even after a positional value.
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString lower = args[i].toLower();
        if (!lower.startsWith(QLatin1String("-t"))) continue;
        const qsizetype colon = lower.indexOf(u':');
        if (colon >= 0) {
            // Handles a value attached by a colon. For "-Type:System.Uri" the colon is at 5,
            // "-type" is a prefix of "-typename", and mid(6) gives "System.Uri" in its original
            // case.
            if (typeName.startsWith(lower.left(colon))) return args[i].mid(colon + 1);
        } else if (typeName.startsWith(lower) && i + 1 < args.size()) {
            return args[i + 1];
        }
    }
    // Reached when no named type was found. The first argument without a leading dash is the type,
    // provided that values of other parameters are stepped over.
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString lower = args[i].toLower();
        if (!lower.startsWith(u'-')) return args[i];
        // An abbreviated -TypeName can only be the last argument here, since with a value after it
        // the first loop would have returned.
        if (lower.startsWith(QLatin1String("-t")) && typeName.startsWith(lower)) ++i;
        else if (!lower.contains(u':') && psInList(lower, {"-argumentlist", "-comobject", "-property"})) ++i;
    }
    return std::nullopt;
}

PsSecurityResult checkComObject(const ParsedPowerShellCommand &p) {
    return psFirstCommand(p, [](const ParsedCommandElement &e) -> std::optional<QString> {
        if (psLower(e) != QLatin1String("new-object")) return std::nullopt;
        // Tested before the type lookup, because a COM request names a ProgID rather than a .NET
        // type and has its own reason.
        if (psExeHasParamAbbreviation(e, QStringLiteral("-comobject"), QStringLiteral("-com")))
            return QStringLiteral("Command instantiates a COM object which may have execution capabilities");
        if (const std::optional<QString> type = psNewObjectType(e))
            if (!clmAllowedTypes().contains(normalizeTypeName(*type)))
                return QStringLiteral("New-Object instantiates .NET type '") + *type +
                       QStringLiteral("' outside the ConstrainedLanguage allowlist");
        return std::nullopt;
    });
}

PsSecurityResult checkDangerousFilePathExecution(const ParsedPowerShellCommand &p) {
    return psFirstCommand(p, [](const ParsedCommandElement &e) -> std::optional<QString> {
        // Compares the canonical name, so aliases known to aliasTarget are covered without being
        // listed.
        if (!psInList(psCanonical(e), {"invoke-command", "start-job", "start-threadjob", "register-scheduledjob"}))
            return std::nullopt;
        if (psExeHasParamAbbreviation(e, QStringLiteral("-filepath"), QStringLiteral("-f")) ||
            psExeHasParamAbbreviation(e, QStringLiteral("-literalpath"), QStringLiteral("-l")))
            return e.name + QStringLiteral(" -FilePath executes an arbitrary script file");
        // "Start-Job build.ps1" names a script without any parameter. A script block argument is
        // not a StringConstant, so it does not match here and is left to
        // checkScriptBlockInjection.
        if (psHasPositionalString(e))
            return e.name + QStringLiteral(" with positional string argument binds to -FilePath and executes a script file");
        return std::nullopt;
    });
}

PsSecurityResult checkInvokeItem(const ParsedPowerShellCommand &p) {
    return psFirstCommand(p, [](const ParsedCommandElement &e) -> std::optional<QString> {
        if (psInList(psLower(e), {"invoke-item", "ii"}))
            return QStringLiteral("Invoke-Item opens files with the default handler (ShellExecute). On executable files "
                                  "this runs arbitrary code.");
        return std::nullopt;
    });
}

PsSecurityResult checkScheduledTask(const ParsedPowerShellCommand &p) {
    return psFirstCommand(p, [](const ParsedCommandElement &e) -> std::optional<QString> {
        const QString n = psLower(e);
        if (psInList(n, {"register-scheduledtask", "new-scheduledtask", "new-scheduledtaskaction", "set-scheduledtask"}))
            return e.name + QStringLiteral(" creates or modifies a scheduled task (persistence primitive)");
        // schtasks also lists tasks, so only the create and change switches ask; "schtasks /query"
        // gives no reason here.
        if (psInList(n, {"schtasks", "schtasks.exe"}) && psAnyArgEquals(e, {"/create", "/change", "-create", "-change"}))
            return QStringLiteral("schtasks with create/change modifies scheduled tasks (persistence primitive)");
        return std::nullopt;
    });
}

PsSecurityResult checkForEachMemberName(const ParsedPowerShellCommand &p) {
    return psFirstCommand(p, [](const ParsedCommandElement &e) -> std::optional<QString> {
        if (psCanonical(e) != QLatin1String("foreach-object")) return std::nullopt;
        if (psExeHasParamAbbreviation(e, QStringLiteral("-membername"), QStringLiteral("-m")))
            return QStringLiteral("ForEach-Object -MemberName invokes methods by string name which cannot be validated");
        // In "ForEach-Object Delete" the bare word is a method name to call on each input object.
        // The usual script block form has another element type and does not match.
        if (psHasPositionalString(e))
            return QStringLiteral("ForEach-Object with positional string argument binds to -MemberName and invokes methods by name");
        return std::nullopt;
    });
}

PsSecurityResult checkStartProcess(const ParsedPowerShellCommand &p) {
    return psFirstCommand(p, [](const ParsedCommandElement &e) -> std::optional<QString> {
        if (!psInList(psLower(e), {"start-process", "saps", "start"})) return std::nullopt;
        const QString elevated = QStringLiteral("Command requests elevated privileges");
        // Covers the verb and its value as two arguments, "-Verb RunAs". Both conditions are
        // needed: "runas" alone could be an ordinary argument.
        if (psExeHasParamAbbreviation(e, QStringLiteral("-Verb"), QStringLiteral("-v")) && psAnyArgEquals(e, {"runas"}))
            return elevated;
        // Matches the verb parameter with its value attached. PowerShell accepts en dash, em dash
        // and horizontal bar as parameter dashes, so these are listed beside "-" and "/".
        static const QRegularExpression colonVerb(QStringLiteral("^[-\\x{2013}\\x{2014}\\x{2015}/]v[a-z]*:"),
                                                  QRegularExpression::CaseInsensitiveOption);
        // The same prefix followed by the value, with quotes, backticks or spaces allowed around
        // it, so "-v:'RunAs'" matches as a single argument.
        static const QRegularExpression colonRunas(
            QStringLiteral("^[-\\x{2013}\\x{2014}\\x{2015}/]v[a-z]*:['\"` ]*runas['\"` ]*$"),
            QRegularExpression::CaseInsensitiveOption);
        if (e.children) {
            // children runs parallel to args. Both sizes bound the loop, so a shorter children
            // list is never read past its end.
            for (qsizetype i = 0; i < e.args.size() && i < e.children->size(); ++i) {
                // The backtick is PowerShell's escape character, so "-V`erb:" means "-Verb:". It
                // is removed from a copy because remove() changes the string in place.
                if (!colonVerb.match(QString(e.args[i]).remove(u'`')).hasMatch()) continue;
                for (const ParsedArgChild &child : e.children->at(i)) {
                    static const QRegularExpression noise(QStringLiteral("['\"`\\s]"));
                    // Quotes, backticks and whitespace are dropped from the child's text before
                    // the comparison: "'Run`As'" becomes "runas".
                    if (QString(child.text).remove(noise).toLower() == QLatin1String("runas")) return elevated;
                }
            }
        }
        // Works on the raw argument text, so the colon form is also recognized when the element
        // has no children.
        for (const QString &a : e.args)
            if (colonRunas.match(QString(a).remove(u'`')).hasMatch()) return elevated;
        // Takes each argument by value because the quotes are cut off in place. Emptiness is
        // tested twice: an argument that is a single quote mark is empty after the first cut, and
        // back() must not be called on it.
        for (QString a : e.args) {
            if (!a.isEmpty() && (a.front() == u'\'' || a.front() == u'"')) a.remove(0, 1);
            if (!a.isEmpty() && (a.back() == u'\'' || a.back() == u'"')) a.chop(1);
            if (isPowerShellExecutable(a))
                return QStringLiteral("Start-Process launches a nested PowerShell process which cannot be validated");
        }
        return std::nullopt;
    });
}

PsSecurityResult checkScriptBlockInjection(const ParsedPowerShellCommand &p) {
    if (!deriveSecurityFlags(p).hasScriptBlocks) return PsSecurityResult::passthrough();
    const QList<ParsedCommandElement> commands = getAllCommands(p);
    // Runs before the harmless test so that these cmdlets get the more specific reason. Names are
    // compared without alias lookup; an alias still reaches the general ask below.
    for (const ParsedCommandElement &e : commands)
        if (psInList(psLower(e), {"invoke-command", "invoke-expression", "start-job", "start-threadjob",
                                  "register-scheduledjob", "register-engineevent", "register-objectevent",
                                  "register-wmievent", "new-pssession", "enter-pssession"}))
            return PsSecurityResult::ask(
                QStringLiteral("Command contains script block with dangerous cmdlet that may execute arbitrary code"));
    const auto harmless = [](const QString &n) {
        return psInList(n, {"where-object", "sort-object", "select-object", "group-object", "format-table",
                            "format-list", "format-wide", "format-custom"});
    };
    // Every command has to be on the list, not only the one taking the block: "Get-ChildItem |
    // Where-Object { ... }" asks, because Get-ChildItem is not listed. Aliases count through their
    // target. For an empty command list all_of is true and the check passes.
    const bool allHarmless = std::all_of(commands.cbegin(), commands.cend(), [&](const ParsedCommandElement &e) {
        const std::optional<QString> target = aliasTarget(psLower(e));
        return harmless(psLower(e)) || (target && harmless(*target));
    });
    if (allHarmless) return PsSecurityResult::passthrough();
    return PsSecurityResult::ask(QStringLiteral("Command contains script block that may execute arbitrary code"));
}

PsSecurityResult checkTypeLiterals(const ParsedPowerShellCommand &p) {
    // typeLiterals is optional; when it is absent there is nothing to compare. The first literal
    // outside the allowlist ends the loop and is quoted as it was written.
    if (p.typeLiterals)
        for (const QString &literal : *p.typeLiterals)
            if (!clmAllowedTypes().contains(normalizeTypeName(literal)))
                return PsSecurityResult::ask(QStringLiteral("Command uses .NET type [") + literal +
                                             QStringLiteral("] outside the ConstrainedLanguage allowlist"));
    return PsSecurityResult::passthrough();
}

PsSecurityResult checkEnvVarManipulation(const ParsedPowerShellCommand &p) {
    // A reference to an env: variable is the precondition; without one, neither the cmdlets nor
    // the assignments below matter.
    if (getVariablesByScope(p, QStringLiteral("env")).isEmpty()) return PsSecurityResult::passthrough();
    const QString reason = QStringLiteral("Command modifies environment variables");
    // The cmdlet is not tied to the variable: any listed writer in the same command asks, even if
    // it targets something else.
    for (const ParsedCommandElement &e : getAllCommands(p))
        if (psInList(psLower(e), {"set-item", "si", "new-item", "ni", "remove-item", "ri", "del", "rm", "rd", "rmdir",
                                  "erase", "clear-item", "cli", "set-content", "add-content", "ac"}))
            return PsSecurityResult::ask(reason);
    // The assignment flag covers the whole command, so "$x = $env:PATH", which only reads the
    // variable, asks as well.
    if (deriveSecurityFlags(p).hasAssignments) return PsSecurityResult::ask(reason);
    return PsSecurityResult::passthrough();
}

PsSecurityResult checkModuleLoading(const ParsedPowerShellCommand &p) {
    return psFirstCommand(p, [](const ParsedCommandElement &e) -> std::optional<QString> {
        if (psInList(psLower(e), {"import-module", "ipmo", "install-module", "save-module", "update-module",
                                  "install-script", "save-script"}))
            return QStringLiteral("Command loads, installs, or downloads a PowerShell module or script, which can "
                                  "execute arbitrary code");
        return std::nullopt;
    });
}

PsSecurityResult checkRuntimeStateManipulation(const ParsedPowerShellCommand &p) {
    return psFirstCommand(p, [](const ParsedCommandElement &e) -> std::optional<QString> {
        QString n = psLower(e);
        // Drops a module qualifier: "microsoft.powershell.utility\set-alias" becomes "set-alias".
        // Without a backslash lastIndexOf gives -1, so mid(0) keeps the whole name.
        n = n.mid(n.lastIndexOf(u'\\') + 1);
        if (psInList(n, {"set-alias", "sal", "new-alias", "nal", "set-variable", "sv", "new-variable", "nv"}))
            return QStringLiteral("Command creates or modifies an alias or variable that can affect future command resolution");
        return std::nullopt;
    });
}

PsSecurityResult checkWmiProcessSpawn(const ParsedPowerShellCommand &p) {
    return psFirstCommand(p, [](const ParsedCommandElement &e) -> std::optional<QString> {
        if (psInList(psLower(e), {"invoke-wmimethod", "iwmi", "invoke-cimmethod"}))
            return e.name + QStringLiteral(" can spawn arbitrary processes via WMI/CIM (Win32_Process Create)");
        return std::nullopt;
    });
}

}  // namespace

// The shared object lives until the program ends, so the returned reference stays valid; functions
// returning PsSecurityResult by value copy it.
const PsSecurityResult &PsSecurityResult::passthrough() {
    static const PsSecurityResult result{PsSecurityVerdict::passthrough, QString()};
    return result;
}

bool isPowerShellExecutable(const QString &name) {
    static const QStringList names = {QStringLiteral("pwsh"), QStringLiteral("pwsh.exe"), QStringLiteral("powershell"),
                                      QStringLiteral("powershell.exe")};
    const QString lower = name.toLower();
    if (names.contains(lower)) return true;
    // Either separator may come last, so the larger index wins: "C:\Tools\pwsh.exe" is reduced to
    // "pwsh.exe". With no separator the cut is -1 and the full comparison above was already the
    // answer.
    const qsizetype cut = std::max(lower.lastIndexOf(u'/'), lower.lastIndexOf(u'\\'));
    return cut >= 0 && names.contains(lower.mid(cut + 1));
}

bool psExeHasParamAbbreviation(const ParsedCommandElement &element, const QString &fullParameter,
                               const QString &minimumPrefix) {
    // The arguments are tried as written first; only if that fails is a copy made, leaving the
    // caller's element unchanged.
    if (commandHasArgAbbreviation(element, fullParameter, minimumPrefix)) return true;
    ParsedCommandElement copy = element;
    // Only the first character is replaced, so "/enc" becomes "-enc" and the rest, including an
    // attached value, stays intact.
    for (QString &a : copy.args)
        if (!a.isEmpty() && (a[0] == u'/' || (isPsDashChar(a[0]) && a[0] != u'-'))) a[0] = u'-';
    return commandHasArgAbbreviation(copy, fullParameter, minimumPrefix);
}

// Despite the name, passthrough means only that no check found a reason to ask. A failed parse
// asks at once, because the checks would be reading an incomplete structure.
PsSecurityResult powershellCommandIsSafe(const ParsedPowerShellCommand &parsed) {
    if (!parsed.valid) return PsSecurityResult::ask(QStringLiteral("Could not parse command for security analysis"));
    // Built once and shared by later calls. When adding a check, place specific reasons before
    // general ones that match the same command.
    static const PsCheck checks[] = {
        checkInvokeExpression,
        checkDynamicCommandName,
        checkEncodedCommand,
        checkPwshCommandOrFile,
        checkDownloadCradles,
        checkDownloadUtilities,
        checkAddType,
        checkComObject,
        checkDangerousFilePathExecution,
        checkInvokeItem,
        checkScheduledTask,
        checkForEachMemberName,
        checkStartProcess,
        checkScriptBlockInjection,
        [](const ParsedPowerShellCommand &p) {
            return psFlagCheck(deriveSecurityFlags(p).hasSubExpressions, "Command contains subexpressions $()");
        },
        [](const ParsedPowerShellCommand &p) {
            return psFlagCheck(deriveSecurityFlags(p).hasExpandableStrings,
                               "Command contains expandable strings with embedded expressions");
        },
        [](const ParsedPowerShellCommand &p) {
            return psFlagCheck(deriveSecurityFlags(p).hasSplatting, "Command uses splatting (@variable)");
        },
        [](const ParsedPowerShellCommand &p) {
            return psFlagCheck(deriveSecurityFlags(p).hasStopParsing, "Command uses stop-parsing token (--%)");
        },
        [](const ParsedPowerShellCommand &p) {
            return psFlagCheck(deriveSecurityFlags(p).hasMemberInvocations, "Command invokes .NET methods");
        },
        checkTypeLiterals,
        checkEnvVarManipulation,
        checkModuleLoading,
        checkRuntimeStateManipulation,
        checkWmiProcessSpawn,
    };
    for (const PsCheck &check : checks) {
        // A passthrough from one check does not settle the verdict; the remaining checks still
        // run.
        PsSecurityResult result = check(parsed);
        if (result.verdict == PsSecurityVerdict::ask) return result;
    }
    return PsSecurityResult::passthrough();
}

}  // namespace tl
