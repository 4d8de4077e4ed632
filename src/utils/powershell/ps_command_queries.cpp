/*
 * Answers questions about a parsed PowerShell command without changing it. The flattening
 * functions gather commands and redirections from each statement and its nested commands, and the
 * name and file queries filter those lists. Command names are compared in lower case and through
 * the alias table, so an alias and its cmdlet count as the same command. Optional parts of the
 * parse result are tested before they are read, and an absent part adds nothing to the answer.
 */
#include "utils/powershell/ps_command_queries.h"

#include <QRegularExpression>

namespace tl {

// The alias is the key, and a later insert replaces an earlier one, so an alias may stand in one
// row only. Aliases must be written in lower case because aliasTarget() lowers the name before the
// lookup.
const QHash<QString, QString> &commonAliases() {
    static const QHash<QString, QString> table = [] {
        // Each cmdlet with its aliases, blank-separated.
        static const char *const rows[][2] = {
            {"Get-ChildItem", "ls dir gci"},
            {"Get-Content", "cat type gc"},
            {"Set-Location", "cd sl chdir"},
            {"Push-Location", "pushd"},
            {"Pop-Location", "popd"},
            {"Get-Location", "pwd gl"},
            {"Get-Item", "gi"},
            {"Get-ItemProperty", "gp"},
            {"New-Item", "ni mkdir md"},
            {"Remove-Item", "ri del rd rmdir rm erase"},
            {"Move-Item", "mi mv move"},
            {"Copy-Item", "ci cp copy cpi"},
            {"Set-Item", "si"},
            {"Rename-Item", "rni ren"},
            {"Get-Process", "ps gps"},
            {"Stop-Process", "kill spps"},
            {"Start-Process", "start saps"},
            {"Start-Job", "sajb"},
            {"Import-Module", "ipmo"},
            {"Write-Output", "echo write"},
            {"Start-Sleep", "sleep"},
            {"Get-Help", "help man"},
            {"Get-Command", "gcm"},
            {"Get-Service", "gsv"},
            {"Get-Variable", "gv"},
            {"Set-Variable", "sv"},
            {"Get-History", "h history"},
            {"Invoke-Expression", "iex"},
            {"Invoke-WebRequest", "iwr"},
            {"Invoke-RestMethod", "irm"},
            {"Invoke-Command", "icm"},
            {"Invoke-Item", "ii"},
            {"New-PSSession", "nsn"},
            {"Enter-PSSession", "etsn"},
            {"Exit-PSSession", "exsn"},
            {"Get-PSSession", "gsn"},
            {"Remove-PSSession", "rsn"},
            {"Clear-Host", "cls clear"},
            {"Select-Object", "select"},
            {"Where-Object", "where ?"},
            {"ForEach-Object", "foreach %"},
            {"Measure-Object", "measure"},
            {"Format-Table", "ft"},
            {"Format-List", "fl"},
            {"Format-Wide", "fw"},
            {"Out-Host", "oh"},
            {"Out-GridView", "ogv"},
            {"Add-Content", "ac"},
            {"Clear-Content", "clc"},
            {"Tee-Object", "tee"},
            {"Export-Csv", "epcsv"},
            {"Set-ItemProperty", "sp"},
            {"Remove-ItemProperty", "rp"},
            {"Clear-Item", "cli"},
            {"Export-Alias", "epal"},
            {"Select-String", "sls"},
        };
        QHash<QString, QString> out;
        for (const auto &row : rows)
            for (const QString &alias : QString::fromLatin1(row[1]).split(u' '))
                out.insert(alias, QString::fromLatin1(row[0]));
        return out;
    }();
    return table;
}

// A single lookup: "LS" gives "get-childitem", while a full cmdlet name such as "Get-ChildItem"
// gives nothing, because cmdlets are not keys. Callers therefore have to compare the name itself
// as well.
std::optional<QString> aliasTarget(const QString &name) {
    const auto it = commonAliases().constFind(name.toLower());
    if (it == commonAliases().constEnd()) return std::nullopt;
    return it->toLower();
}

// PowerShell accepts the typographic dashes in front of a parameter too, so testing for "-" alone
// would miss them.
bool isPsDashChar(QChar c) {
    return c == u'-' || c == QChar(0x2013) || c == QChar(0x2014) || c == QChar(0x2015);
}

// Within each statement its own commands come before the nested ones, so the result is not
// strictly in source order.
QList<ParsedCommandElement> getAllCommands(const ParsedPowerShellCommand &parsed) {
    QList<ParsedCommandElement> out;
    for (const ParsedStatement &statement : parsed.statements) {
        out += statement.commands;
        if (statement.nestedCommands) out += *statement.nestedCommands;
    }
    return out;
}

QStringList getAllCommandNames(const ParsedPowerShellCommand &parsed) {
    QStringList out;
    for (const ParsedCommandElement &element : getAllCommands(parsed)) out << element.name.toLower();
    return out;
}

bool hasCommandNamed(const ParsedPowerShellCommand &parsed, const QString &name) {
    const QString n = name.toLower();
    const std::optional<QString> c = aliasTarget(n);
    for (const QString &x : getAllCommandNames(parsed)) {
        const std::optional<QString> r = aliasTarget(x);
        // Four ways to agree: same name; the command is an alias of the wanted cmdlet; the wanted
        // name is an alias of the command; or both are aliases of one cmdlet. Asking for "rm"
        // finds "del" by the last, as both lead to "remove-item".
        if (x == n || (r && *r == n) || (c && x == *c) || (r && c && *r == *c)) return true;
    }
    return false;
}

// Judges the shape of the name alone. "Get-Item" is a cmdlet; "Get-Item.ps1" fails the pattern
// because of its dot and becomes an application; "ls" is unknown.
QString classifyCommandName(const QString &name) {
    static const QRegularExpression verbNoun(QStringLiteral("^[A-Za-z]+-[A-Za-z][A-Za-z0-9_]*$"));
    if (verbNoun.match(name).hasMatch()) return QStringLiteral("cmdlet");
    if (name.contains(u'.') || name.contains(u'\\') || name.contains(u'/')) return QStringLiteral("application");
    return QStringLiteral("unknown");
}

// Turns "Microsoft.PowerShell.Utility\Invoke-Expression" into "Invoke-Expression", so that a
// qualified name compares equal to the plain one.
QString stripModulePrefix(const QString &name) {
    if (!name.contains(u'\\')) return name;
    // Names that start with a drive, "\\", ".\" or "..\" are file paths; cutting them would make a
    // script in a folder look like a command of the same name.
    const bool drive = name.size() >= 2 && name[0].isLetter() && name[0].unicode() < 128 && name[1] == u':';
    if (drive || name.startsWith(QLatin1String("\\\\")) || name.startsWith(QLatin1String(".\\")) ||
        name.startsWith(QLatin1String("..\\")))
        return name;
    return name.mid(name.lastIndexOf(u'\\') + 1);
}

QList<ParsedRedirection> getAllRedirections(const ParsedPowerShellCommand &parsed) {
    QList<ParsedRedirection> out;
    for (const ParsedStatement &statement : parsed.statements) {
        out += statement.redirections;
        // An element's own redirection list is read for nested commands only; for direct commands
        // the statement's list is the source.
        if (statement.nestedCommands)
            for (const ParsedCommandElement &nested : *statement.nestedCommands)
                if (nested.redirections) out += *nested.redirections;
    }
    return out;
}

bool isNullRedirectionTarget(const QString &target) {
    const QString t = target.trimmed().toLower();
    return t == QLatin1String("$null") || t == QLatin1String("${null}");
}

// Merging redirections such as 2>&1 join streams and name no file, and output sent to $null is
// discarded, so neither counts as a file write.
QList<ParsedRedirection> getFileRedirections(const ParsedPowerShellCommand &parsed) {
    QList<ParsedRedirection> out;
    for (const ParsedRedirection &r : getAllRedirections(parsed))
        if (!r.isMerging && !isNullRedirectionTarget(r.target)) out << r;
    return out;
}

QList<ParsedVariable> getVariablesByScope(const ParsedPowerShellCommand &parsed, const QString &scope) {
    // The colon is part of the prefix, so scope "env" matches "Env:Path" but not a variable called
    // "environment".
    const QString prefix = scope.toLower() + u':';
    QList<ParsedVariable> out;
    for (const ParsedVariable &v : parsed.variables)
        if (v.path.toLower().startsWith(prefix)) out << v;
    return out;
}

namespace {
// Flags are only ever raised here, so calls for many elements add up in the same object. Kinds not
// listed are ignored.
void psFlagsFromKinds(const ParsedCommandElement &element, SecurityFlags &flags) {
    if (!element.elementTypes) return;
    for (const QString &kind : *element.elementTypes) {
        if (kind == QLatin1String("ScriptBlock")) flags.hasScriptBlocks = true;
        else if (kind == QLatin1String("SubExpression")) flags.hasSubExpressions = true;
        else if (kind == QLatin1String("ExpandableString")) flags.hasExpandableStrings = true;
        else if (kind == QLatin1String("MemberInvocation")) flags.hasMemberInvocations = true;
    }
}
}  // namespace

SecurityFlags deriveSecurityFlags(const ParsedPowerShellCommand &parsed) {
    SecurityFlags flags;
    flags.hasStopParsing = parsed.hasStopParsing;
    for (const ParsedStatement &statement : parsed.statements) {
        if (statement.statementType == QLatin1String("AssignmentStatementAst")) flags.hasAssignments = true;
        for (const ParsedCommandElement &element : statement.commands) psFlagsFromKinds(element, flags);
        if (statement.nestedCommands)
            for (const ParsedCommandElement &element : *statement.nestedCommands) psFlagsFromKinds(element, flags);
        // The statement's pattern map is a second source beside the element kinds, and either one
        // is enough to raise a flag. A key missing from the map reads as false.
        if (statement.securityPatterns) {
            const QMap<QString, bool> &p = *statement.securityPatterns;
            if (p.value(QStringLiteral("hasMemberInvocations"))) flags.hasMemberInvocations = true;
            if (p.value(QStringLiteral("hasSubExpressions"))) flags.hasSubExpressions = true;
            if (p.value(QStringLiteral("hasExpandableStrings"))) flags.hasExpandableStrings = true;
            if (p.value(QStringLiteral("hasScriptBlocks"))) flags.hasScriptBlocks = true;
        }
    }
    for (const ParsedVariable &v : parsed.variables)
        if (v.isSplatted) flags.hasSplatting = true;
    return flags;
}

bool isPowerShellParameter(const QString &argument, const std::optional<QString> &elementKind) {
    // A known element kind settles the matter, so a string argument that merely begins with a dash
    // is not taken for a parameter. The first character is a fallback for when the kind is
    // unknown.
    if (elementKind) return *elementKind == QLatin1String("Parameter");
    return !argument.isEmpty() && isPsDashChar(argument[0]);
}

// PowerShell accepts shortened parameter names. With "-EncodedCommand" and minimum "-e", the
// argument "-En`c:abc" is cut to "-En`c", becomes "-enc" and matches. Both parameter texts must
// include their dash.
bool commandHasArgAbbreviation(const ParsedCommandElement &element, const QString &fullParameter,
                               const QString &minimumPrefix) {
    const QString full = fullParameter.toLower();
    const QString minimum = minimumPrefix.toLower();
    for (const QString &arg : element.args) {
        QString a = arg;
        const qsizetype colon = a.indexOf(u':', 1);
        if (colon >= 1) a = a.left(colon);
        a.remove(u'`');
        a = a.toLower();
        // The first test demands enough letters to reach the minimum, the second that nothing
        // deviates from the full name: "-ex" passes the first and fails the second.
        if (a.startsWith(minimum) && full.startsWith(a)) return true;
    }
    return false;
}

}  // namespace tl
