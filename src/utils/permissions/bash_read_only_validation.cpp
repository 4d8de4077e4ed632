#include "utils/permissions/bash_read_only_validation.h"

#include <QFileInfo>
#include <QList>
#include <QSet>
#include <QStringList>

#include "utils/bash/heredoc.h"
#include "utils/bash/redirects.h"
#include "utils/bash/shell_tokens.h"
#include "utils/ecma_regex.h"
#include "utils/permissions/bash_command_helpers.h"
#include "utils/permissions/bash_path_extractors.h"
#include "utils/permissions/bash_path_validation.h"
#include "utils/permissions/bash_rule_candidates.h"
#include "utils/permissions/path_validation.h"
#include "utils/permissions/read_only_command_validation.h"

namespace tl {

QString readOnlyVerdictDebugText(ReadOnlyVerdict verdict) {
    switch (verdict) {
    case ReadOnlyVerdict::allow: return QStringLiteral("ReadOnlyVerdict.allow");
    case ReadOnlyVerdict::ask: return QStringLiteral("ReadOnlyVerdict.ask");
    case ReadOnlyVerdict::passthrough: return QStringLiteral("ReadOnlyVerdict.passthrough");
    }
    return {};
}

namespace {

const QStringList &readonlyCommands() {
    static const QStringList names{
        "docker ps", "docker images", "cal",     "uptime",   "cat",      "head",    "tail",   "wc",    "stat",
        "strings",   "hexdump",       "od",      "nl",       "id",       "uname",   "free",   "df",    "du",
        "locale",    "groups",        "nproc",   "basename", "dirname",  "realpath", "cut",   "paste", "tr",
        "column",    "tac",           "rev",     "fold",     "expand",   "unexpand", "fmt",   "comm",  "cmp",
        "numfmt",    "readlink",      "diff",    "true",     "false",    "sleep",   "which",  "type",  "expr",
        "test",      "getconf",       "seq",     "tsort",    "pr"};
    return names;
}

const QList<EcmaRegex> &readonlyCommandRegexes() {
    static const QList<EcmaRegex> regexes = [] {
        QList<EcmaRegex> list;
        for (const QString &name : readonlyCommands())
            list.append(EcmaRegex(QStringLiteral("^") + name + QStringLiteral(R"((?:\s|$)[^<>()$`|{}&;\n\r]*$)")));
        const char *fixed[] = {
            R"RE(^echo(?:\s+(?:'[^']*'|"[^"$<>\n\r]*"|[^|;&`$(){}><#\\!"'\s]+))*(?:\s+2>&1)?\s*$)RE",
            R"(^zazova -h$)",
            R"(^zazova --help$)",
            R"(^uniq(?:\s+(?:-[a-zA-Z]+|--[a-zA-Z-]+(?:=\S+)?|-[fsw]\s+\d+))*(?:\s|$)\s*$)",
            R"(^pwd$)",
            R"(^whoami$)",
            R"(^node -v$)",
            R"(^node --version$)",
            R"(^python --version$)",
            R"(^python3 --version$)",
            R"(^history(?:\s+\d+)?\s*$)",
            R"(^alias$)",
            R"(^arch(?:\s+(?:--help|-h))?\s*$)",
            R"(^ip addr$)",
            R"(^ifconfig(?:\s+[a-zA-Z][a-zA-Z0-9_-]*)?\s*$)",
            R"RE(^jq(?!\s+.*(?:-f\b|--from-file|--rawfile|--slurpfile|--run-tests|-L\b|--library-path|\benv\b|\$ENV\b))(?:\s+(?:-[a-zA-Z]+|--[a-zA-Z-]+(?:=\S+)?))*(?:\s+'[^'`]*'|\s+"[^"`]*"|\s+[^-\s'"][^\s]*)+\s*$)RE",
            R"RE(^cd(?:\s+(?:'[^']*'|"[^"]*"|[^\s;|&`$(){}><#\\]+))?$)RE",
            R"(^ls(?:\s+[^<>()$`|{}&;\n\r]*)?$)",
            R"(^find(?:\s+(?:\\[()]|(?!-delete\b|-exec\b|-execdir\b|-ok\b|-okdir\b|-fprint0?\b|-fls\b|-fprintf\b)[^<>()$`|{}&;\n\r\s]|\s)+)?$)",
        };
        for (const char *p : fixed) list.append(EcmaRegex(QString::fromUtf8(p)));
        return list;
    }();
    return regexes;
}

const EcmaRegex &discardStderr() {
    static const EcmaRegex re(QStringLiteral(R"((^|\s)(?:[12]|&)?>>?\s*/dev/null(?=\s|$))"));
    return re;
}

const QList<EcmaRegex> &gitInternalPatterns() {
    static const QList<EcmaRegex> list{EcmaRegex(QStringLiteral("^HEAD$")), EcmaRegex(QStringLiteral(R"(^objects(?:\/|$))")),
                                       EcmaRegex(QStringLiteral(R"(^refs(?:\/|$))")),
                                       EcmaRegex(QStringLiteral(R"(^hooks(?:\/|$))"))};
    return list;
}

QString tokenText(const ShellToken &token) {
    if (std::holds_alternative<ShellComment>(token)) return {};
    return shellTokenText(token);
}

QString segmentText(const ShellTokens &segment) {
    QStringList parts;
    for (const ShellToken &t : segment) parts.append(tokenText(t));
    return parts.join(QLatin1Char(' ')).trimmed();
}

QString removeDiscards(const QString &text) {
    QString out;
    qsizetype last = 0;
    QRegularExpressionMatchIterator it = discardStderr().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += text.mid(last, m.capturedStart() - last);
        out += m.captured(1);
        last = m.capturedEnd();
    }
    out += text.mid(last);
    return out;
}

bool matchesGitInternal(QString target) {
    static const EcmaRegex leading(QStringLiteral(R"(^\.?\/)"));
    const QRegularExpressionMatch m = leading.match(target);
    if (m.hasMatch()) target.remove(m.capturedStart(), m.capturedLength());
    for (const EcmaRegex &re : gitInternalPatterns())
        if (re.test(target)) return true;
    return false;
}

// What a segment writes through its own arguments: the path arguments of the commands that the
// path table marks as writing or creating.
QStringList extractWritePathsFromSubcommand(const ShellTokens &segment) {
    const QStringList argv = stripWrappersFromArgv(stripRedirectsFromArgv(segment));
    if (argv.isEmpty()) return {};
    const auto op = commandOperationTypes().constFind(argv.first());
    if (op == commandOperationTypes().constEnd() || *op == FileOperationType::read) return {};
    const PathExtractor extractor = pathExtractors().value(argv.first());
    return extractor ? extractor(argv.mid(1)) : QStringList{};
}

const ReadOnlyResult &allowResult() {
    static const ReadOnlyResult r{ReadOnlyVerdict::allow, QString()};
    return r;
}

ReadOnlyResult passthrough(const char *reason) {
    return ReadOnlyResult{ReadOnlyVerdict::passthrough, QString::fromLatin1(reason)};
}

// Commands whose operands are not files (names, formats, numbers, interfaces).
const QSet<QString> &commandsWithoutPathOperands() {
    static const QSet<QString> set{"echo",   "pwd",    "whoami", "history", "alias",  "arch",    "ip",
                                   "ifconfig", "uptime", "id",   "uname",   "free",   "nproc",   "locale",
                                   "groups", "true",   "false",  "sleep",   "which",  "type",    "expr",
                                   "getconf", "seq",   "cal",    "hostname", "tput",  "ps",      "pgrep",
                                   "netstat", "ss",    "lsof",   "docker",  "help",   "node",    "python",
                                   "python3", "zazova", "basename", "dirname"};
    return set;
}

}  // namespace

bool containsUnquotedExpansion(const QString &text) {
    bool escaped = false, inSingle = false, inDouble = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (escaped) {
            escaped = false;
            continue;
        }
        if (c == QLatin1Char('\\') && !inSingle) {
            escaped = true;
            continue;
        }
        if (c == QLatin1Char('\'') && !inDouble) {
            inSingle = !inSingle;
            continue;
        }
        if (c == QLatin1Char('"') && !inSingle) {
            inDouble = !inDouble;
            continue;
        }
        if (inSingle) continue;
        if (c == QLatin1Char('$') && i + 1 < text.size()) {
            const QChar n = text.at(i + 1);
            const bool nameStart = (n >= QLatin1Char('A') && n <= QLatin1Char('Z')) ||
                                   (n >= QLatin1Char('a') && n <= QLatin1Char('z')) ||
                                   (n >= QLatin1Char('0') && n <= QLatin1Char('9')) ||
                                   QStringLiteral("_@*#?!$-").contains(n);
            if (nameStart) return true;
        }
        if (inDouble) continue;
        if (QStringLiteral("?*[]").contains(c)) return true;
    }
    return false;
}

bool isCommandSafeViaFlagParsing(const QString &text) {
    ShellTokens tokens;
    try {
        tokens = tokenizeShell(text);
    } catch (const ShellParseException &) {
        return false;
    }
    QStringList words;
    for (const ShellToken &t : tokens) {
        if (!std::holds_alternative<ShellWord>(t) && !std::holds_alternative<ShellGlob>(t)) return false;
        words.append(shellTokenText(t));
    }
    if (words.isEmpty()) return false;
    const CommandTable table = commandAllowlist();  // the caller's own ordered copy
    const CommandTableRow *row = findCommandRow(table, words);
    if (!row) return false;
    const qsizetype n = row->key.split(QLatin1Char(' ')).size();

    if (words.first() == QLatin1String("git") && words.size() >= 2 && words.at(1) == QLatin1String("ls-remote")) {
        for (qsizetype i = 2; i < words.size(); ++i) {
            const QString &w = words.at(i);
            if (w.isEmpty() || w.startsWith(QLatin1Char('-'))) continue;
            for (const char *bad : {"://", "@", ":", "$"})
                if (w.contains(QLatin1String(bad))) return false;
        }
    }
    for (qsizetype i = n; i < words.size(); ++i) {
        const QString &w = words.at(i);
        if (w.isEmpty()) continue;
        if (w.contains(QLatin1Char('$'))) return false;
        if (w.contains(QLatin1Char('{')) && (w.contains(QLatin1Char(',')) || w.contains(QLatin1String(".."))))
            return false;
    }
    const ExternalCommandConfig &config = *row->config;
    if (!validateFlags(words, n, config, words.first())) return false;
    if (config.commandPattern) {
        if (!config.commandPattern->test(text)) return false;
    } else {
        if (text.contains(QLatin1Char('`'))) return false;
        static const EcmaRegex lineBreak(QStringLiteral(R"([\n\r])"));
        if ((words.first() == QLatin1String("rg") || words.first() == QLatin1String("grep")) && lineBreak.test(text))
            return false;
    }
    if (config.argumentsAreDangerous && config.argumentsAreDangerous(text, words.mid(n))) return false;
    return true;
}

bool isCommandReadOnly(const QString &command) {
    QString text = removeDiscards(command.trimmed()).trimmed();
    if (text.endsWith(QLatin1String(" 2>&1"))) text = text.chopped(5).trimmed();
    if (containsVulnerableUncPath(text)) return false;
    if (containsUnquotedExpansion(text)) return false;
    if (isCommandSafeViaFlagParsing(text)) return true;
    bool matched = false;
    for (const EcmaRegex &re : readonlyCommandRegexes()) {
        if (re.test(text)) {
            matched = true;
            break;
        }
    }
    if (!matched) return false;
    if (text.contains(QLatin1String("git"))) {
        static const EcmaRegex configFlag(QStringLiteral(R"(\s-c[\s=])"));
        static const EcmaRegex execPath(QStringLiteral(R"(\s--exec-path[\s=])"));
        static const EcmaRegex configEnv(QStringLiteral(R"(\s--config-env[\s=])"));
        if (configFlag.test(text) || execPath.test(text) || configEnv.test(text)) return false;
    }
    return true;
}

bool commandHasAnyGit(const QString &command) {
    try {
        for (const ShellTokens &segment : splitCompoundCommand(tokenizeShell(command)))
            if (isNormalizedGitCommand(segmentText(segment))) return true;
    } catch (const ShellParseException &) {
    }
    return false;
}

bool commandWritesToGitInternalPaths(const QString &command) {
    QList<ShellTokens> segments;
    try {
        segments = splitCompoundCommand(tokenizeShell(command));
    } catch (const ShellParseException &) {
        return false;
    }
    for (const ShellTokens &segment : segments) {
        for (const QString &path : extractWritePathsFromSubcommand(segment))
            if (matchesGitInternal(path)) return true;
        for (const OutputRedirect &r : extractOutputRedirections(segmentText(segment)).redirects)
            if (matchesGitInternal(r.target)) return true;
    }
    return false;
}

bool isCurrentDirectoryBareGitRepo(const QString &cwd) {
    if (QFileInfo(cwd + QStringLiteral("/.git/HEAD")).isFile()) return false;
    for (const char *dir : {"/hooks", "/objects", "/refs"})
        if (QFileInfo(cwd + QLatin1String(dir)).isDir()) return true;
    return false;
}

ReadOnlyResult checkReadOnlyConstraints(const QString &command, bool hasCd, const QString &cwd) {
    QStringList segments;
    try {
        segments = splitCompoundCommandQuoted(command);
    } catch (const ShellParseException &) {
        return passthrough("Command cannot be parsed, requires further permission checks");
    }
    if (containsVulnerableUncPath(command)) {
        static const ReadOnlyResult ask{ReadOnlyVerdict::ask,
                                        QStringLiteral("Command contains Windows UNC path that could be vulnerable to "
                                                       "WebDAV attacks")};
        return ask;
    }
    const bool hasGit = commandHasAnyGit(command);
    if (hasCd && hasGit)
        return passthrough("Compound commands with cd and git require permission checks for enhanced security");
    if (hasGit && isCurrentDirectoryBareGitRepo(cwd))
        return passthrough("Git commands in directories with bare repository structure require permission checks for "
                           "enhanced security");
    if (hasGit && commandWritesToGitInternalPaths(command))
        return passthrough("Compound commands that create git internal files and run git require permission checks "
                           "for enhanced security");
    for (const QString &segment : segments)
        if (!isCommandReadOnly(segment)) return passthrough("Command is not read-only, requires further permission checks");
    return allowResult();
}

bool bashCommandPathsPass(const QString &command, const QString &cwd, const TlPermissionContext &context) {
    // The commands of the path table: redirections and their path arguments.
    if (checkPathConstraints(command, cwd, context).verdict != BashPathVerdict::passthrough) return false;
    // Every other command: each operand, and each value after "=", is read as a path.
    QList<ShellTokens> segments;
    try {
        segments = splitCompoundCommand(tokenizeShell(preprocessShellCommand(command)));
    } catch (const ShellParseException &) {
        return false;
    }
    for (const ShellTokens &segment : segments) {
        const QStringList argv = stripWrappersFromArgv(stripRedirectsFromArgv(segment));
        if (argv.isEmpty()) continue;
        const QString &name = argv.first();
        if (commandOperationTypes().contains(name) || commandsWithoutPathOperands().contains(name)) continue;
        for (qsizetype i = 1; i < argv.size(); ++i) {
            QString path = argv.at(i);
            if (path.startsWith(QLatin1Char('-'))) {
                const qsizetype eq = path.indexOf(QLatin1Char('='));
                if (eq < 0) continue;
                path = path.mid(eq + 1);
            }
            if (path.isEmpty()) continue;
            if (name == QLatin1String("date") && path.startsWith(QLatin1Char('+'))) continue;  // a format
            if (!validatePath(path, cwd, context, FileOperationType::read).allowed) return false;
        }
    }
    return true;
}

ReadOnlyResult checkReadOnlyWithPathChecks(const QString &command, bool hasCd, const QString &cwd,
                                           const TlPermissionContext &context) {
    const ReadOnlyResult shape = checkReadOnlyConstraints(command, hasCd, cwd);
    if (shape.verdict != ReadOnlyVerdict::allow) return shape;
    if (!bashCommandPathsPass(command, cwd, context))
        return passthrough("Read-only command names paths that require permission checks");
    ReadOnlyResult checked = shape;
    checked.pathsChecked = true;
    return checked;
}

}  // namespace tl
