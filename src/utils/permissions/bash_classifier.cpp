/*
 * Judges Bash commands by comparing text with fixed word lists. classifyBashCommand runs its
 * refusals first (operators, then dangerous words), tries the two allow lists after them, and
 * answers ask for whatever is left. categorizeBashCommand instead splits the line into parts,
 * reduces each to its head word and merges the kinds it finds into one set of flags. Both rely on
 * isGhReadOnlyCommand for gh, and neither keeps state beyond the constant tables.
 */
#include "utils/permissions/bash_classifier.h"

#include "utils/ecma_regex.h"

namespace tl {

QString bashClassifierVerdictDebugText(BashClassifierVerdict verdict) {
    return verdict == BashClassifierVerdict::allow ? QStringLiteral("BashClassifierVerdict.allow")
                                                   : QStringLiteral("BashClassifierVerdict.ask");
}

namespace {

// Text that starts or ends with whitespace yields empty pieces, which callers have to skip or
// remove.
QStringList splitWhitespace(const QString &text) {
    static const EcmaRegex ws(QStringLiteral(R"(\s+)"));
    return text.split(ws.qt());
}

// The added space keeps a match on a word boundary: "ls" covers "ls -l" but not "lsof".
bool equalsOrStartsWithWord(const QString &command, const QString &entry) {
    return command == entry || command.startsWith(entry + QLatin1Char(' '));
}

const QStringList &dangerousTokens() {
    static const QStringList t{"python", "python3", "python2", "node", "deno", "tsx", "ruby", "perl", "php",
                               "lua", "npx", "bunx", "npm run", "yarn run", "pnpm run", "bun run", "bash", "sh",
                               "ssh", "zsh", "fish", "eval", "exec", "env", "xargs", "sudo"};
    return t;
}

const QStringList &safeCommands() {
    static const QStringList t{"ls", "pwd", "echo", "cat", "head", "tail", "wc", "date", "whoami",
                               "uname", "which", "type", "env", "true", "false", "git status", "git log",
                               "git diff", "git show", "git branch", "git remote", "npm list", "npm ls",
                               "yarn list", "pnpm list"};
    return t;
}

const QStringList &ghReadOnly() {
    static const QStringList t{"gh pr view",     "gh pr list",     "gh pr diff",      "gh pr checks",
                               "gh pr status",   "gh issue view",  "gh issue list",   "gh issue status",
                               "gh repo view",   "gh run list",    "gh run view",     "gh auth status",
                               "gh release list", "gh release view", "gh workflow list", "gh workflow view"};
    return t;
}

// Quotes are not considered, so an echo of the quoted text "a;b" is refused too. The single "|"
// and "&" already cover their doubled forms.
bool _hasShellMetacharacter(const QString &command) {
    for (const char *m : {"|", ">", "<", "`", "$(", "&&", "||", ";", "&"})
        if (command.contains(QLatin1String(m))) return true;
    return false;
}

}  // namespace

bool containsDangerousToken(const QString &command) {
    const QStringList pieces = splitWhitespace(command);
    // Words are compared whole and at any position: "echo sudo" is caught, "cat python.txt" is
    // not.
    for (const QString &t : dangerousTokens())
        if (pieces.contains(t)) return true;
    // Entries of two words, such as "npm run", can never equal one piece after splitting, so they
    // are searched for in the unsplit command.
    for (const QString &t : dangerousTokens())
        if (t.contains(QLatin1Char(' ')) && command.contains(t)) return true;
    return false;
}

bool ghIsDangerous(const QString &command) {
    for (QString piece : splitWhitespace(command)) {
        if (piece.isEmpty()) continue;
        // For a flag with "=", only the value is examined. A flag without it is skipped, and a
        // value written as the next word is examined in its own turn.
        if (piece.startsWith(QLatin1Char('-'))) {
            const qsizetype eq = piece.indexOf(QLatin1Char('='));
            if (eq < 0) continue;
            piece = piece.mid(eq + 1);
            if (piece.isEmpty()) continue;
        }
        if (!piece.contains(QLatin1Char('/')) && !piece.contains(QLatin1Char('@'))) continue;
        if (piece.contains(QLatin1String("://")) || piece.contains(QLatin1Char('@'))) return true;
        // One slash is the plain "owner/repo" form and passes; "host/owner/repo" has two and is
        // reported, also when written as "--repo=host/owner/repo".
        if (piece.count(QLatin1Char('/')) >= 2) return true;
    }
    return false;
}

bool isGhReadOnlyCommand(const QString &command) {
    const QString c = command.trimmed();
    if (!c.startsWith(QLatin1String("gh "))) return false;
    // The first entry that fits settles the answer: "gh pr view 12" is accepted, while the same
    // command with a target on another host is not.
    for (const QString &entry : ghReadOnly())
        if (equalsOrStartsWithWord(c, entry)) return !ghIsDangerous(c);
    return false;
}

BashClassifierVerdict classifyBashCommand(const QString &command) {
    const QString c = command.trimmed();
    if (c.isEmpty()) return BashClassifierVerdict::ask;
    if (_hasShellMetacharacter(c)) return BashClassifierVerdict::ask;
    // Has to come before the allow lists, because "git log python" would otherwise be allowed
    // through its "git log" prefix.
    if (containsDangerousToken(c)) return BashClassifierVerdict::ask;
    if (isGhReadOnlyCommand(c)) return BashClassifierVerdict::allow;
    // A gh command refused above falls through to this loop and ends as ask only because the safe
    // list holds no gh entries.
    for (const QString &entry : safeCommands())
        if (equalsOrStartsWithWord(c, entry)) return BashClassifierVerdict::allow;
    return BashClassifierVerdict::ask;
}

QStringList splitBashCommandParts(const QString &command) {
    QStringList parts;
    QString buffer;
    bool inSingle = false, inDouble = false, skipNext = false;
    // Closes the part collected so far. For "cat a > b && ls", the ">" stores "cat a" and marks
    // what follows as a target, "&&" discards "b", and the result is "cat a" and "ls".
    const auto endPart = [&](bool setSkip) {
        const QString part = buffer.trimmed();
        buffer.clear();
        if (skipNext) {
            skipNext = false;  // a redirection target, not a command
        } else if (!part.isEmpty()) {
            parts.append(part);
        }
        // Set after the old mark was used up, so in "> a > b" both targets are dropped.
        if (setSkip) skipNext = true;
    };
    for (qsizetype i = 0; i < command.size(); ++i) {
        const QChar c = command.at(i);
        // A quote character inside the other kind of quotes is plain text and does not toggle the
        // state.
        if (c == QLatin1Char('\'') && !inDouble) {
            inSingle = !inSingle;
            buffer += c;
            continue;
        }
        if (c == QLatin1Char('"') && !inSingle) {
            inDouble = !inDouble;
            buffer += c;
            continue;
        }
        if (inSingle || inDouble) {
            buffer += c;
            continue;
        }
        // Pairs are tested before single characters. Read singly, the "&" in "2>&1" would use up
        // the skip mark set by ">", and "1" would be taken for a command.
        const QString pair = command.mid(i, 2);
        if (pair == QLatin1String("&&") || pair == QLatin1String("||")) {
            endPart(false);
            ++i;
        } else if (pair == QLatin1String(">>") || pair == QLatin1String(">&") || pair == QLatin1String("<<") ||
                   pair == QLatin1String("<&")) {
            endPart(true);
            ++i;
        } else if (c == QLatin1Char(';') || c == QLatin1Char('|') || c == QLatin1Char('&')) {
            endPart(false);
        } else if (c == QLatin1Char('>') || c == QLatin1Char('<')) {
            endPart(true);
        } else {
            buffer += c;
        }
    }
    const QString last = buffer.trimmed();
    // A line that ends in a redirection target still has the mark set, so the target is not added.
    if (!last.isEmpty() && !skipNext) parts.append(last);
    return parts;
}

QString extractCmdHead(const QString &part) {
    QStringList pieces = splitWhitespace(part.trimmed());
    pieces.removeAll(QString());
    // Leading assignments are stepped over: "FOO=1 grep x" gives "grep", and a part made only of
    // assignments gives an empty head.
    qsizetype i = 0;
    while (i < pieces.size() && pieces.at(i).contains(QLatin1Char('='))) ++i;
    if (i >= pieces.size()) return {};
    const QString &piece = pieces.at(i);
    if (piece == QLatin1String("command") || piece == QLatin1String("env"))
        return i + 1 < pieces.size() ? pieces.at(i + 1) : QString();
    // A leading backslash is dropped, so "\ls" is looked up as "ls".
    return piece.startsWith(QLatin1Char('\\')) ? piece.mid(1) : piece;
}

BashCommandKind categorizeBashCommand(const QString &command) {
    static const QStringList neutral{"echo", "printf", "true", "false", ":"};
    static const QStringList search{"find", "grep", "egrep", "fgrep", "rg", "ag", "ack", "locate", "which", "whereis"};
    static const QStringList read{"cat", "head", "tail", "less", "more", "wc", "stat", "file", "strings",
                                  "jq", "awk", "cut", "sort", "uniq", "tr", "git", "svn"};
    static const QStringList list{"ls", "dir", "tree", "du"};
    const QString c = command.trimmed();
    if (c.isEmpty()) return {};
    // No table below contains gh, so without this shortcut a listed gh command would get no kind.
    if (isGhReadOnlyCommand(c)) return BashCommandKind{false, true, false};
    BashCommandKind kind;
    for (const QString &part : splitBashCommandParts(c)) {
        const QString head = extractCmdHead(part);
        // Neutral heads neither set a flag nor spoil the result: "echo hi; ls" is a list.
        if (head.isEmpty() || neutral.contains(head)) continue;
        // Flags add up over the parts, so "cat a | grep b" is both read and search. One unknown
        // head clears everything: "cat a && make" has no kind.
        if (search.contains(head)) kind.isSearch = true;
        else if (read.contains(head)) kind.isRead = true;
        else if (list.contains(head)) kind.isList = true;
        else return {};
    }
    return kind;
}

}  // namespace tl
