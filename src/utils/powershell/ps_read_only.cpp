/*
 * Judges from a finished parse whether a PowerShell command can count as read-only.
 * isReadOnlyCommand walks the statements and hands the pipeline elements to isAllowlistedCommand,
 * which finds the table entry, runs its extra check, looks at the kind of each argument and then
 * at the parameter names. Names are first reduced by resolveToCanonical, so that an alias and its
 * cmdlet share one entry. git, docker and dotnet leave that path for checks of their own, which
 * work on the plain argument list. The only lasting state is a set of constant tables, built on
 * first use.
 */
#include "utils/powershell/ps_read_only.h"

#include <QRegularExpression>

#include "utils/permissions/read_only_command_allowlist.h"
#include "utils/permissions/read_only_command_validation.h"
#include "utils/powershell/ps_command_queries.h"

namespace tl {

namespace {

// Looks for characters that open a variable, subexpression, splat, script block or type literal.
// It sees text only, so a literal file name such as `a[1].txt` also gives true; callers skip it
// for arguments the parser has already typed as StringConstant.
bool psHasValueChar(const QString &text) {
    for (QChar c : text)
        if (c == u'$' || c == u'(' || c == u'@' || c == u'{' || c == u'[') return true;
    return false;
}

// elementTypes runs one entry ahead of args: args[i] is described by entry i + 1. A missing or
// short list gives an empty kind, which callers must treat as unknown.
QString psArgKind(const ParsedCommandElement &e, qsizetype i) {
    if (!e.elementTypes || i + 1 >= e.elementTypes->size()) return {};
    return e.elementTypes->at(i + 1);
}

/// For a parameter argument: a colon-bound value that may compute something at run time. The
/// parser's children of the argument decide when it has any; else the text after the colon.
bool psParameterLeaks(const ParsedCommandElement &e, qsizetype i) {
    // Once there is a slot for this argument, the text is not read: an empty slot, as for a plain
    // `-Path`, means no leak.
    if (e.children && i < e.children->size()) {
        for (const ParsedArgChild &child : e.children->at(i))
            if (child.type != QLatin1String("StringConstant")) return true;
        return false;
    }
    // `-Path:$x` has its colon at 5, leaving `$x`, which leaks; `-Path` has none and does not.
    const qsizetype colon = e.args[i].indexOf(u':', 1);
    return colon >= 1 && psHasValueChar(e.args[i].mid(colon + 1));
}

// Adapts argLeaksValue, which takes a pointer, to the reference signature of additionalCheck.
bool psArgLeaksValueCheck(const QString &command, const ParsedCommandElement &e) { return argLeaksValue(command, &e); }

// True means reject, as for each additionalCheck. The first argument without a dash is taken as
// the verb: `route -4 print` passes, while `route add` and a bare `route` are rejected.
bool psRouteCheck(const QString &, const ParsedCommandElement &e) {
    for (const QString &a : e.args)
        if (!a.startsWith(u'-')) return a.compare(QLatin1String("print"), Qt::CaseInsensitive) != 0;
    return true;
}

// Rejects bare words, which the flag list does not look at: `hostname box1` would set the machine
// name on Unix-like systems.
bool psNoPositionalCheck(const QString &, const ParsedCommandElement &e) {
    for (const QString &a : e.args)
        if (!a.startsWith(u'/') && !a.startsWith(u'-')) return true;
    return false;
}

}  // namespace

// Entries must stay lower-case with an ASCII dash: isAllowlistedCommand normalises the parameter
// and then does a case-sensitive lookup here.
const QStringList &commonParameters() {
    static const QStringList list = {
        QStringLiteral("-verbose"),         QStringLiteral("-debug"),           QStringLiteral("-erroraction"),
        QStringLiteral("-warningaction"),   QStringLiteral("-informationaction"), QStringLiteral("-progressaction"),
        QStringLiteral("-errorvariable"),   QStringLiteral("-warningvariable"), QStringLiteral("-informationvariable"),
        QStringLiteral("-outvariable"),     QStringLiteral("-outbuffer"),       QStringLiteral("-pipelinevariable")};
    return list;
}

// Keys must be lower-case, because lookups lower the name first. A list names the parameters that
// may appear; anything absent is refused, so `Get-Content -Wait` fails. Positional arguments are
// not held against the list, so a command whose bare words can change something needs an
// additionalCheck as well.
const QHash<QString, PsCommandConfig> &cmdletAllowlist() {
    static const QHash<QString, PsCommandConfig> table = [] {
        QHash<QString, PsCommandConfig> t;
        const auto flags = [&](const char *name, const char *list, decltype(PsCommandConfig::additionalCheck) check = {}) {
            PsCommandConfig c;
            c.safeFlags = QString::fromLatin1(list).split(u' ', Qt::SkipEmptyParts);
            c.additionalCheck = std::move(check);
            t.insert(QString::fromLatin1(name), c);
        };
        // Opens the parameter names only; the argument checks in isAllowlistedCommand still run
        // before allowAllFlags is read.
        const auto all = [&](const char *name, decltype(PsCommandConfig::additionalCheck) check = {}) {
            PsCommandConfig c;
            c.allowAllFlags = true;
            c.additionalCheck = std::move(check);
            t.insert(QString::fromLatin1(name), c);
        };
        // Empty entries let the lookup succeed. isAllowlistedCommand then branches to
        // isExternalCommandSafe before it would read any flags.
        for (const char *external : {"git", "gh", "docker", "dotnet"}) t.insert(QString::fromLatin1(external), {});
        flags("get-childitem", "-Path -LiteralPath -Filter -Include -Exclude -Recurse -Depth -Name -Force -Attributes "
                               "-Directory -File -Hidden -ReadOnly -System");
        flags("get-content", "-Path -LiteralPath -TotalCount -Head -Tail -Raw -Encoding -Delimiter -ReadCount");
        flags("get-item", "-Path -LiteralPath -Force -Stream");
        flags("get-itemproperty", "-Path -LiteralPath -Name");
        flags("test-path", "-Path -LiteralPath -PathType -Filter -Include -Exclude -IsValid -NewerThan -OlderThan");
        flags("resolve-path", "-Path -LiteralPath -Relative");
        flags("get-filehash", "-Path -LiteralPath -Algorithm -InputStream");
        flags("get-acl", "-Path -LiteralPath -Audit -Filter -Include -Exclude");
        // The location cmdlets pass only as the sole command. isReadOnlyCommand refuses them once
        // the parse holds a second one, whose relative paths would otherwise resolve against
        // another directory.
        flags("set-location", "-Path -LiteralPath -PassThru -StackName");
        flags("push-location", "-Path -LiteralPath -PassThru -StackName");
        flags("pop-location", "-PassThru -StackName");
        flags("select-string", "-Path -LiteralPath -Pattern -InputObject -SimpleMatch -CaseSensitive -Quiet -List "
                               "-NotMatch -AllMatches -Encoding -Context -Raw -NoEmphasis");
        flags("convertto-json", "-InputObject -Depth -Compress -EnumsAsStrings -AsArray");
        flags("convertfrom-json", "-InputObject -Depth -AsHashtable -NoEnumerate");
        flags("convertto-csv", "-InputObject -Delimiter -NoTypeInformation -NoHeader -UseQuotes");
        flags("convertfrom-csv", "-InputObject -Delimiter -Header -UseCulture");
        flags("convertto-xml", "-InputObject -Depth -As -NoTypeInformation");
        flags("convertto-html", "-InputObject -Property -Head -Title -Body -Pre -Post -As -Fragment");
        flags("format-hex", "-Path -LiteralPath -InputObject -Encoding -Count -Offset");
        flags("get-member", "-InputObject -MemberType -Name -Static -View -Force");
        flags("get-unique", "-InputObject -AsString -CaseInsensitive -OnType");
        flags("compare-object", "-ReferenceObject -DifferenceObject -Property -SyncWindow -CaseSensitive -Culture "
                                "-ExcludeDifferent -IncludeEqual -PassThru");
        flags("join-string", "-InputObject -Property -Separator -OutputPrefix -OutputSuffix -SingleQuote -DoubleQuote "
                             "-FormatString");
        flags("get-random", "-InputObject -Minimum -Maximum -Count -SetSeed -Shuffle");
        flags("convert-path", "-Path -LiteralPath");
        flags("join-path", "-Path -ChildPath -AdditionalChildPath");
        flags("split-path", "-Path -LiteralPath -Qualifier -NoQualifier -Parent -Leaf -LeafBase -Extension -IsAbsolute");
        flags("get-hotfix", "-Id -Description");
        flags("get-itempropertyvalue", "-Path -LiteralPath -Name");
        flags("get-psprovider", "-PSProvider");
        flags("get-process", "-Name -Id -Module -FileVersionInfo -IncludeUserName");
        flags("get-service", "-Name -DisplayName -DependentServices -RequiredServices -Include -Exclude");
        all("get-computerinfo");
        all("get-host");
        flags("get-date", "-Date -Format -UFormat -DisplayHint -AsUTC");
        flags("get-location", "-PSProvider -PSDrive -Stack -StackName");
        flags("get-psdrive", "-Name -PSProvider -Scope");
        flags("get-module", "-Name -ListAvailable -All -FullyQualifiedName -PSEdition");
        flags("get-alias", "-Name -Definition -Scope -Exclude");
        flags("get-history", "-Id -Count");
        all("get-culture");
        all("get-uiculture");
        flags("get-timezone", "-Name -Id -ListAvailable");
        all("get-uptime");
        flags("write-output", "-InputObject -NoEnumerate", psArgLeaksValueCheck);
        flags("write-host", "-Object -NoNewline -Separator -ForegroundColor -BackgroundColor", psArgLeaksValueCheck);
        flags("start-sleep", "-Seconds -Milliseconds -Duration", psArgLeaksValueCheck);
        // Any parameter name is accepted here, so the arguments decide: `Sort-Object Name` passes,
        // while `Where-Object { $_.Id }` is refused for its script block.
        for (const char *name : {"format-table", "format-list", "format-wide", "format-custom", "measure-object",
                                 "select-object", "sort-object", "group-object", "where-object", "out-string", "out-host"})
            all(name, psArgLeaksValueCheck);
        flags("get-netadapter", "-Name -InterfaceDescription -InterfaceIndex -Physical");
        flags("get-netipaddress", "-InterfaceIndex -InterfaceAlias -AddressFamily -Type");
        flags("get-netipconfiguration", "-InterfaceIndex -InterfaceAlias -Detailed -All");
        flags("get-netroute", "-InterfaceIndex -InterfaceAlias -AddressFamily -DestinationPrefix");
        flags("get-dnsclientcache", "-Entry -Name -Type -Status -Section -Data");
        flags("get-dnsclient", "-InterfaceIndex -InterfaceAlias");
        flags("get-eventlog", "-LogName -Newest -After -Before -EntryType -Index -InstanceId -Message -Source -UserName "
                              "-AsBaseObject -List");
        flags("get-winevent", "-LogName -ListLog -ListProvider -ProviderName -Path -MaxEvents -FilterXPath -Force -Oldest");
        flags("get-cimclass", "-ClassName -Namespace -MethodName -PropertyName -QualifierName");
        flags("ipconfig", "/all /displaydns /allcompartments", psNoPositionalCheck);
        flags("netstat", "-a -b -e -f -n -o -p -q -r -s -t -x -y");
        // For systeminfo, tasklist and getmac, `/S` selects a remote computer; it is in none of
        // their lists, so `systeminfo /S host` is refused.
        flags("systeminfo", "/FO /NH");
        flags("tasklist", "/M /SVC /V /FI /FO /NH");
        // Keyed with its suffix because plain `where` is PowerShell's alias for Where-Object.
        // lookupPsAllowlist tries the name as given before the canonical one, which keeps the two
        // apart.
        all("where.exe");
        flags("hostname", "-a -d -f -i -I -s -y -A", psNoPositionalCheck);
        flags("whoami", "/user /groups /claims /priv /logonid /all /fo /nh");
        all("ver");
        flags("arp", "-a -g -v -N");
        flags("route", "print PRINT -4 -6", psRouteCheck);
        flags("getmac", "/FO /NH /V");
        flags("file", "-b --brief -i --mime -L --dereference --mime-type --mime-encoding -z --uncompress -p "
                      "--preserve-date -k --keep-going -r --raw -v --version -0 --print0 -s --special-files -l -F "
                      "--separator -e -P -N --no-pad -E --extension");
        flags("tree", "/F /A /Q /L");
        flags("findstr", "/B /E /L /R /S /I /X /V /N /M /O /P /C /G /D /A");
        return t;
    }();
    return table;
}

QString resolveToCanonical(const QString &name) {
    QString n = name.toLower();
    // `Git.EXE` becomes `git`, but a name with a slash keeps its suffix: `.\git.exe` is some
    // particular file and must not be taken for the git entry.
    if (!n.contains(u'\\') && !n.contains(u'/')) {
        static const QRegularExpression pathext(QStringLiteral("\\.(exe|cmd|bat|com)$"));
        n.remove(pathext);
    }
    return aliasTarget(n).value_or(n);
}

// Gives null for an unknown name, else a pointer into the static table, which stays valid and is
// not the caller's to free.
const PsCommandConfig *lookupPsAllowlist(const QString &name) {
    const QString lower = name.toLower();
    const auto &table = cmdletAllowlist();
    if (auto it = table.constFind(lower); it != table.constEnd()) return &*it;
    const QString canonical = resolveToCanonical(lower);
    if (canonical != lower)
        if (auto it = table.constFind(canonical); it != table.constEnd()) return &*it;
    return nullptr;
}

// A null element gives false. StringConstant arguments are skipped even if they contain `$`, since
// a single-quoted '$x' is literal; an argument of unknown kind falls back to the text scan.
bool argLeaksValue(const QString &, const ParsedCommandElement *element) {
    if (!element) return false;
    const ParsedCommandElement &e = *element;
    for (qsizetype i = 0; i < e.args.size(); ++i) {
        const QString kind = psArgKind(e, i);
        if (kind == QLatin1String("Parameter")) {
            if (psParameterLeaks(e, i)) return true;
        } else if (kind != QLatin1String("StringConstant")) {
            if (psHasValueChar(e.args[i])) return true;
        }
    }
    return false;
}

// A chain of gates in which the first failure ends with false. The order matters: argument kinds
// are checked before the external tools branch off, because their checks receive bare strings and
// can no longer tell a literal from an expression.
bool isAllowlistedCommand(const ParsedCommandElement &element, const QString &command) {
    // Compares the first word as typed, not element.name, so `C:\tools\where.exe` is refused while
    // `where.exe git` goes on to the lookup.
    if (element.nameType == QLatin1String("application")) {
        const QString first = element.text.split(QRegularExpression(QStringLiteral("\\s"))).value(0).toLower();
        if (first != QLatin1String("where.exe")) return false;
    }
    const PsCommandConfig *entry = lookupPsAllowlist(element.name);
    if (!entry) return false;
    if (entry->additionalCheck && entry->additionalCheck(command, element)) return false;
    // Without element types every argument would have an unknown kind and only the text scan would
    // be left, so the command is refused.
    if (!element.elementTypes) return false;
    // Kinds other than StringConstant and Parameter are judged by their characters: a number such
    // as `10` passes, `$n` does not.
    for (qsizetype i = 0; i < element.args.size(); ++i) {
        const QString kind = psArgKind(element, i);
        if (kind == QLatin1String("StringConstant")) continue;
        if (kind == QLatin1String("Parameter")) {
            if (psParameterLeaks(element, i)) return false;
        } else if (psHasValueChar(element.args[i])) {
            return false;
        }
    }
    const QString canonical = resolveToCanonical(element.name);
    if (canonical == QLatin1String("git") || canonical == QLatin1String("gh") || canonical == QLatin1String("docker") ||
        canonical == QLatin1String("dotnet"))
        return isExternalCommandSafe(canonical, element.args);
    if (entry->allowAllFlags) return true;
    // A dash in the canonical name marks a Verb-Noun cmdlet. Only cmdlets get the common
    // parameters and the parser's view of what a parameter is; for native tools a leading `-` or
    // `/` decides.
    const bool cmdlet = canonical.contains(u'-');
    const auto isParameter = [&](qsizetype i) {
        const QString &a = element.args[i];
        if (cmdlet) {
            const QString kind = psArgKind(element, i);
            if (!kind.isEmpty()) return kind == QLatin1String("Parameter");
            // Reached when elementTypes is shorter than args. PowerShell also accepts typographic
            // dashes, hence the helper instead of a comparison with `-`.
            return !a.isEmpty() && isPsDashChar(a[0]);
        }
        return a.startsWith(u'-') || a.startsWith(u'/');
    };
    // An entry with no list allows positional arguments only, so a new table row is strict until
    // flags are added.
    if (!entry->safeFlags || entry->safeFlags->isEmpty()) {
        for (qsizetype i = 0; i < element.args.size(); ++i)
            if (isParameter(i)) return false;
        return true;
    }
    for (qsizetype i = 0; i < element.args.size(); ++i) {
        if (!isParameter(i)) continue;
        QString p = element.args[i];
        // Turns a typographic dash into the ASCII one used in the lists; otherwise `–Path` would
        // not be found.
        if (cmdlet && !p.isEmpty()) p[0] = u'-';
        // Drops a bound value: `-Path:C:\x` becomes `-Path`, cut at the first colon. The value
        // itself was examined by psParameterLeaks above.
        const qsizetype colon = p.indexOf(u':', 1);
        if (colon >= 1) p.truncate(colon);
        p = p.toLower();
        if (cmdlet && commonParameters().contains(p)) continue;
        // The whole name must match. PowerShell would accept the abbreviation `-Rec` for
        // `-Recurse`, but here it is refused.
        if (!entry->safeFlags->contains(p, Qt::CaseInsensitive)) return false;
    }
    return true;
}

// Tests the shape alone: a pipeline with at least one element, all of them plain commands. Names,
// arguments and redirections are not looked at, so true says nothing about what the commands do.
bool isProvablySafeStatement(const ParsedStatement &statement) {
    if (statement.statementType != QLatin1String("PipelineAst") || statement.commands.isEmpty()) return false;
    for (const ParsedCommandElement &e : statement.commands)
        if (e.elementType != QLatin1String("CommandAst")) return false;
    return true;
}

// The name is resolved first, so `cd` and `sl` are caught through set-location. `ndr` and `mount`
// match when they have no alias target.
bool isCwdChangingCmdlet(const QString &name) {
    static const QStringList names = {QStringLiteral("set-location"), QStringLiteral("push-location"),
                                      QStringLiteral("pop-location"), QStringLiteral("new-psdrive"),
                                      QStringLiteral("ndr"),          QStringLiteral("mount")};
    return names.contains(resolveToCanonical(name));
}

bool isReadOnlyCommand(const QString &command, const ParsedPowerShellCommand &parsed) {
    if (command.trimmed().isEmpty() || !parsed.valid) return false;
    if (deriveSecurityFlags(parsed).any()) return false;
    if (parsed.statements.isEmpty()) return false;
    // Counts elements across all statements: `cd src` alone gives 1 and continues, `cd src;
    // Get-Content a.txt` gives 2 and is refused. Commands nested in a statement are not counted,
    // but they make the loop below refuse it.
    qsizetype total = 0;
    for (const ParsedStatement &s : parsed.statements) total += s.commands.size();
    if (total > 1)
        for (const ParsedStatement &s : parsed.statements)
            for (const ParsedCommandElement &e : s.commands)
                if (isCwdChangingCmdlet(e.name)) return false;
    for (const ParsedStatement &s : parsed.statements) {
        // Also guards the front() call below.
        if (s.commands.isEmpty()) return false;
        // A merge such as `2>&1` and a null target create no file; any other target, as in `>
        // out.txt`, counts as a write.
        for (const ParsedRedirection &r : s.redirections)
            if (!r.isMerging && !isNullRedirectionTarget(r.target)) return false;
        if (!isAllowlistedCommand(s.commands.front(), command)) return false;
        // Later pipeline elements face a stricter rule: applications are refused outright,
        // where.exe included. Out-Null has no table entry, so it is let through here, and only
        // without arguments.
        for (qsizetype i = 1; i < s.commands.size(); ++i) {
            const ParsedCommandElement &e = s.commands[i];
            if (e.nameType == QLatin1String("application")) return false;
            if (resolveToCanonical(e.name) == QLatin1String("out-null") && e.args.isEmpty()) continue;
            if (!isAllowlistedCommand(e, command)) return false;
        }
        if (s.nestedCommands) return false;
    }
    return true;
}

// --- external tools -----------------------------------------------------------------------------

bool isExternalCommandSafe(const QString &name, const QStringList &args) {
    // The comparisons are exact, so the caller must pass the canonical lower-case name.
    if (name == QLatin1String("git")) return isPsGitSafe(args);
    if (name == QLatin1String("docker")) return isPsDockerSafe(args);
    if (name == QLatin1String("dotnet")) return isPsDotnetSafe(args);
    return false;  // gh and anything else
}

// Every argument must be one of these information switches, so `dotnet --info build` is refused,
// as is a bare `dotnet`.
bool isPsDotnetSafe(const QStringList &args) {
    if (args.isEmpty()) return false;
    static const QStringList safe = {QStringLiteral("--version"), QStringLiteral("--info"),
                                     QStringLiteral("--list-runtimes"), QStringLiteral("--list-sdks")};
    for (const QString &a : args)
        if (!safe.contains(a.toLower())) return false;
    return true;
}

bool isPsDockerSafe(const QStringList &args) {
    if (args.isEmpty()) return true;
    // The strings have lost their quoting, so any `$` refuses, even one that was literal.
    for (const QString &a : args)
        if (a.contains(u'$')) return false;
    // The first argument is taken as the subcommand; global options are not skipped. `ps` and
    // `images` return before their flags are read, while others need a table row and must pass its
    // checks.
    const QString sub = args.front().toLower();
    if (sub == QLatin1String("ps") || sub == QLatin1String("images")) return true;
    const CommandTableRow *row = findCommandRow(dockerReadOnlyCommands(), {QStringLiteral("docker"), sub});
    if (!row || !row->config) return false;
    const QStringList rest = args.mid(1);
    if (row->config->argumentsAreDangerous && row->config->argumentsAreDangerous(QString(), rest)) return false;
    return validateFlags(rest, 0, *row->config);
}

bool isPsGitSafe(const QStringList &args) {
    if (args.isEmpty()) return true;
    for (const QString &a : args)
        if (a.contains(u'$')) return false;
    qsizetype i = 0;
    // Steps over git's global options to find the subcommand, refusing those that change the
    // repository, the configuration or where git finds its programs.
    while (i < args.size() && !args[i].isEmpty() && args[i].startsWith(u'-')) {
        const QString &a = args[i];
        // Catches values glued to the short option, as in `-ccore.pager=x`; the separate forms
        // `-C` and `-c` are two characters long and are caught by the refused list.
        if (a.size() > 2 && a.startsWith(QLatin1String("-C"))) return false;
        if (a.size() > 2 && a.startsWith(QLatin1String("-c")) && a[2] != u'-') return false;
        // Cuts at `=` so that `--git-dir=x` and `--git-dir x` are both compared as `--git-dir`.
        const qsizetype eq = a.indexOf(u'=');
        const QString name = eq >= 0 ? a.left(eq) : a;
        static const QStringList refused = {QStringLiteral("-c"),           QStringLiteral("-C"),
                                            QStringLiteral("--exec-path"),  QStringLiteral("--config-env"),
                                            QStringLiteral("--git-dir"),    QStringLiteral("--work-tree"),
                                            QStringLiteral("--attr-source")};
        if (refused.contains(name)) return false;
        static const QStringList withValue = {QStringLiteral("--namespace"), QStringLiteral("--super-prefix"),
                                              QStringLiteral("--shallow-file")};
        // A separate value takes a second slot: in `--namespace foo status` i goes from 0 to 2,
        // else `foo` would be read as the subcommand. With `--namespace=foo` it moves by 1.
        i += (eq < 0 && withValue.contains(name)) ? 2 : 1;
    }
    // Only global options were given, as in `git --version`. A trailing `--namespace` moves i past
    // the end, hence >= and not ==.
    if (i >= args.size()) return true;
    const QString sub = args[i].toLower();
    const QString second = i + 1 < args.size() ? args[i + 1].toLower() : QString();
    const CommandTableRow *row = nullptr;
    qsizetype consumed = 0;
    // The result points into the table, so gitReadOnlyCommands() must keep returning a lasting
    // object, not a temporary.
    const auto exact = [](const QString &key) -> const CommandTableRow * {
        for (const CommandTableRow &r : gitReadOnlyCommands())
            if (r.key == key) return &r;
        return nullptr;
    };
    // The two-word key goes first so that a subcommand with its own row is not judged by the
    // broader one. For `--no-pager log -5`, i is 1, `git log -5` has no row, `git log` gives
    // consumed 1, and rest is `-5`.
    if ((row = exact(QStringLiteral("git ") + sub + u' ' + second))) consumed = 2;
    else if ((row = exact(QStringLiteral("git ") + sub))) consumed = 1;
    if (!row || !row->config) return false;
    const QStringList rest = args.mid(i + consumed);
    // A URL or `host:path` argument would make git contact an arbitrary host; a configured remote
    // name such as `origin` goes on to the flag check.
    if (sub == QLatin1String("ls-remote"))
        for (const QString &a : rest)
            if (!a.startsWith(u'-') && (a.contains(QLatin1String("://")) || a.contains(u'@') || a.contains(u':') || a.contains(u'$')))
                return false;
    if (row->config->argumentsAreDangerous && row->config->argumentsAreDangerous(QString(), rest)) return false;
    // Starts at 0 because rest no longer holds the global options or the subcommand words.
    return validateFlags(rest, 0, *row->config, QStringLiteral("git"));
}

}  // namespace tl
