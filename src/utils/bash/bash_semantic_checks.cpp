/*
 * Judges each resolved simple command in turn and stops at the first finding, so later commands go
 * unexamined once one is refused. For one command, wrappers such as timeout or env are peeled off
 * first, and the name that remains decides which rules apply. Rules about the name and its options
 * read the peeled vector, while those about hidden comment lines and environment files go back to
 * the full argument list, so a wrapper's own words are covered too. Nothing is carried from one
 * command to the next; the tables and regular expressions are constants built on first use.
 */
#include "utils/bash/bash_semantic_checks.h"

#include "utils/ecma_regex.h"

#include <QStringList>

namespace tl {

// File-local; named so that a unity batch cannot mix it up with another file's helpers.
namespace semcheck {

using Finding = std::optional<QString>;

// Compiled on the first call and shared by later ones. Only blanks or tabs may stand between the
// line feed and the hash, so a line feed followed by "  #b" matches, while one followed by "b#c"
// does not.
const EcmaRegex& newlineHashRe() {
    static const EcmaRegex re(QStringLiteral("\\n[ \\t]*#"));
    return re;
}
// The middle part is free text, so "/proc/self/environ" and "/proc/1/task/1/environ" both match.
const EcmaRegex& procEnvironRe() {
    static const EcmaRegex re(QStringLiteral("/proc/.*/environ"));
    return re;
}

// The plain search for a line feed comes first, so the regex runs only on text of more than one
// line.
bool hidesCommentLine(const QString& text) { return text.contains(QLatin1Char('\n')) && newlineHashRe().test(text); }

QString timeoutFlagMessage(const QString& word) {
    return QStringLiteral("timeout with ") + word + QStringLiteral(" flag cannot be statically analyzed");
}

// Drops leading wrapper commands (and their options) so that the command they run is judged.
// Sets `message` when a wrapper's options cannot be read statically.
QStringList lookThroughWrappers(QStringList a, Finding& message) {
    // The value after "=" must be made of plain characters. Something like "--signal=$S" does not
    // match and ends in the refusal of unknown long options further down.
    static const EcmaRegex timeoutLongRe(QStringLiteral("^--(?:kill-after|signal)=[A-Za-z0-9_.+-]+$"));
    static const EcmaRegex optValueRe(QStringLiteral("^[A-Za-z0-9_.+-]+$"));
    static const EcmaRegex timeoutFusedRe(QStringLiteral("^-[ks][A-Za-z0-9_.+-]+$"));
    // Accepts "5", "2.5" and "10m". A word such as "10ms" or "$T" fails, and the timeout branch
    // then reports it instead of guessing where the wrapped command begins.
    static const EcmaRegex durationRe(QStringLiteral("^\\d+(?:\\.\\d+)?[smhd]?$"));
    static const EcmaRegex niceNumberRe(QStringLiteral("^-?\\d+$"));
    static const EcmaRegex niceShortRe(QStringLiteral("^-\\d+$"));
    static const EcmaRegex niceExpansionRe(QStringLiteral("[$(`]"));
    static const EcmaRegex stdbufShortSepRe(QStringLiteral("^-[ioe]$"));
    static const EcmaRegex stdbufShortFusedRe(QStringLiteral("^-[ioe]."));
    static const EcmaRegex stdbufLongRe(QStringLiteral("^--(input|output|error)="));
    // Wrappers can be nested, so each round removes one and looks at the new head: "nohup nice -n
    // 5 rm x" becomes "nice -n 5 rm x", then "rm x". Every round that continues has shortened the
    // vector, so the loop ends.
    while (!a.isEmpty()) {
        const QString head = a.first();
        // Options are not read here. "time -p ls" leaves "-p" as the head, which checkOneCommand
        // turns down because of the leading dash.
        if (head == QLatin1String("time") || head == QLatin1String("nohup")) {
            a.removeFirst();
            continue;
        }
        if (head == QLatin1String("timeout")) {
            qsizetype i = 1;
            while (i < a.size()) {
                const QString& w = a.at(i);
                const bool hasNext = i + 1 < a.size();
                if (w == QLatin1String("--foreground") || w == QLatin1String("--preserve-status") ||
                    w == QLatin1String("--verbose") || timeoutLongRe.test(w)) {
                    // The order of these tests matters: the known spellings must be tried before
                    // the two catch-all branches for "--" and "-", which refuse whatever is left.
                    ++i;
                } else if ((w == QLatin1String("--kill-after") || w == QLatin1String("--signal")) && hasNext &&
                           optValueRe.test(a.at(i + 1))) {
                    i += 2;
                } else if (w.startsWith(QLatin1String("--"))) {
                    message = timeoutFlagMessage(w);
                    return a;
                } else if (w == QLatin1String("-v")) {
                    ++i;
                } else if ((w == QLatin1String("-k") || w == QLatin1String("-s")) && hasNext &&
                           optValueRe.test(a.at(i + 1))) {
                    i += 2;
                } else if (timeoutFusedRe.test(w)) {
                    ++i;
                } else if (w.startsWith(QLatin1Char('-'))) {
                    message = timeoutFlagMessage(w);
                    return a;
                } else {
                    break;
                }
            }
            // No duration was given, so timeout stays the head and is itself judged as the
            // command.
            if (i >= a.size()) return a;
            if (!durationRe.test(a.at(i))) {
                message = QStringLiteral("timeout duration '") + a.at(i) +
                          QStringLiteral("' cannot be statically analyzed");
                return a;
            }
            // Drops the options and the duration together. For "timeout -k 5 10 ls" i stops at 3,
            // the duration, and the words from index 4 on remain. A bare "timeout 10" leaves an
            // empty vector, for which checkOneCommand has no finding.
            a = a.mid(i + 1);
            continue;
        }
        if (head == QLatin1String("nice")) {
            if (a.size() >= 3 && a.at(1) == QLatin1String("-n") && niceNumberRe.test(a.at(2))) {
                a = a.mid(3);
            } else if (a.size() >= 2 && niceShortRe.test(a.at(1))) {
                a = a.mid(2);
            } else if (a.size() >= 2 && niceExpansionRe.test(a.at(1))) {
                message = QStringLiteral("nice argument '") + a.at(1) +
                          QStringLiteral("' contains expansion — cannot statically determine wrapped command");
                return a;
            } else {
                // The next word is taken as the wrapped command. An option the tests above did not
                // match, as in "nice -n x ls", becomes the head and is refused later for its
                // leading dash.
                a.removeFirst();
            }
            continue;
        }
        if (head == QLatin1String("env")) {
            qsizetype i = 1;
            while (i < a.size()) {
                const QString& w = a.at(i);
                // An assignment must not begin with a dash, so "--unset=X" is not skipped as one
                // and reaches the refusal below.
                if (w.contains(QLatin1Char('=')) && !w.startsWith(QLatin1Char('-'))) {
                    ++i;
                } else if (w == QLatin1String("-i") || w == QLatin1String("-0") || w == QLatin1String("-v")) {
                    ++i;
                } else if (w == QLatin1String("-u") && i + 1 < a.size()) {
                    // The name after "-u" is skipped with it; a final "-u" with no name falls
                    // through to the refusal.
                    i += 2;
                } else if (w.startsWith(QLatin1Char('-'))) {
                    message = QStringLiteral("env with ") + w + QStringLiteral(" flag cannot be statically analyzed");
                    return a;
                } else {
                    break;
                }
            }
            if (i >= a.size()) return a;
            // Index i is already the wrapped command here, so it is kept, unlike the duration that
            // timeout drops.
            a = a.mid(i);
            continue;
        }
        if (head == QLatin1String("stdbuf")) {
            qsizetype i = 1;
            bool skipped = false;
            while (i < a.size()) {
                const QString& w = a.at(i);
                if (stdbufShortSepRe.test(w) && i + 1 < a.size()) {
                    i += 2;
                    skipped = true;
                } else if (stdbufShortFusedRe.test(w) || stdbufLongRe.test(w)) {
                    // Takes the value in the same word, as in "-oL" or "--output=L"; the branch
                    // above takes it from the next word, as in "-o L".
                    ++i;
                    skipped = true;
                } else if (w.startsWith(QLatin1Char('-'))) {
                    message = QStringLiteral("stdbuf with ") + w + QStringLiteral(" flag cannot be statically analyzed");
                    return a;
                } else {
                    break;
                }
            }
            // Unless a buffering option was read and a command follows, stdbuf stays the head and
            // is judged under its own name.
            if (!skipped || i >= a.size()) return a;
            a = a.mid(i);
            continue;
        }
        break;
    }
    return a;
}

// The text must keep starting with " operand", because checkReadUnsetNames cuts off that many
// characters to join the rest to its own wording.
QString subscriptSuffix() { return QStringLiteral(" operand contains array subscript — bash evaluates $(cmd) in subscripts"); }

// Looks for a variable name with a subscript behind an option that takes one, since bash would
// evaluate the subscript. Three spellings are covered, here for read: "-a x[1]", the cluster "-ra
// x[1]" and the fused "-ax[1]". Commands without a row in the table give no finding.
Finding checkSubscriptOptions(const QString& name, const QStringList& a) {
    static const QList<QPair<QString, QStringList>> table = {
        {"test", {"-v", "-R"}}, {"[", {"-v", "-R"}}, {"[[", {"-v", "-R"}}, {"printf", {"-v"}},
        {"read", {"-a"}},       {"unset", {"-v"}},   {"wait", {"-p"}}};
    const QStringList* options = nullptr;
    for (const auto& row : table)
        if (row.first == name) options = &row.second;
    if (!options) return std::nullopt;
    for (qsizetype i = 1; i < a.size(); ++i) {
        const QString& w = a.at(i);
        const bool hasNext = i + 1 < a.size();
        const bool nextHasBracket = hasNext && a.at(i + 1).contains(QLatin1Char('['));
        if (options->contains(w) && nextHasBracket)
            return QStringLiteral("'") + name + QLatin1Char(' ') + w + QLatin1Char('\'') + subscriptSuffix();
        // Words holding a bracket are left out here, because in them the name is part of the word
        // itself; the fused test below handles those.
        if (w.size() >= 3 && w.startsWith(QLatin1Char('-')) && w.at(1) != QLatin1Char('-') &&
            !w.contains(QLatin1Char('['))) {
            for (const QString& o : *options)
                if (w.contains(o.at(1)) && nextHasBracket)
                    return QStringLiteral("'") + name + QLatin1Char(' ') + o + QStringLiteral("' (combined in '") + w +
                           QLatin1Char('\'') + QLatin1Char(')') + subscriptSuffix();
        }
        for (const QString& o : *options)
            if (w.startsWith(o) && w.size() >= 3 && w.contains(QLatin1Char('[')))
                return QStringLiteral("'") + name + QLatin1Char(' ') + o + QStringLiteral("' (fused)") + subscriptSuffix();
    }
    return std::nullopt;
}

Finding checkDoubleBracketComparisons(const QStringList& a) {
    static const QStringList ops = {"-eq", "-ne", "-lt", "-le", "-gt", "-ge"};
    // Index 0 is "[[" and an operator needs a left operand at index 1, so the earliest place for
    // one is index 2. This also keeps a.at(i - 1) off the command name.
    for (qsizetype i = 2; i < a.size(); ++i) {
        if (!ops.contains(a.at(i))) continue;
        const bool before = a.at(i - 1).contains(QLatin1Char('['));
        const bool after = i + 1 < a.size() && a.at(i + 1).contains(QLatin1Char('['));
        if (before || after)
            return QStringLiteral("'[[ ... ") + a.at(i) +
                   QStringLiteral(" ... ]]' operand contains array subscript — bash arithmetically evaluates $(cmd) in "
                                  "subscripts");
    }
    return std::nullopt;
}

// Words that are neither options nor option values are the variable names being read or unset, and
// a bracket in one is a finding. Option values must be skipped for read, or the prompt in "read -p
// [y/n] ans" would be reported as a name.
Finding checkReadUnsetNames(const QString& name, const QStringList& a) {
    static const QStringList valueOptions = {"-p", "-d", "-n", "-N", "-t", "-u", "-i"};
    const bool isRead = name == QLatin1String("read");
    bool skipNext = false;
    for (qsizetype i = 1; i < a.size(); ++i) {
        const QString& w = a.at(i);
        if (skipNext) {
            skipNext = false;
            continue;
        }
        if (w.isEmpty() || !w.startsWith(QLatin1Char('-'))) {
            if (w.contains(QLatin1Char('[')))
                return QStringLiteral("'") + name + QStringLiteral("' positional NAME '") + w + QLatin1Char('\'') +
                       subscriptSuffix().mid(QStringLiteral(" operand").size());
            continue;
        }
        if (!isRead) continue;
        if (valueOptions.contains(w)) {
            skipNext = true;
        } else if (w.size() >= 3 && w.at(1) != QLatin1Char('-')) {
            // In a cluster the first letter that takes a value ends the scan. In "-rp" that is the
            // last letter, so the value is the next word; in "-pHi" the rest of the word is the
            // value and nothing is skipped.
            for (qsizetype j = 1; j < w.size(); ++j) {
                if (!valueOptions.contains(QStringLiteral("-") + w.at(j))) continue;
                if (j == w.size() - 1) skipNext = true;
                break;
            }
        }
    }
    return std::nullopt;
}

// Runs the rules in a fixed order and returns the first message, so the order decides which reason
// is reported when several apply.
Finding checkOneCommand(const BashSimpleCommand& cmd) {
    static const QStringList keywords = {"if", "then", "elif",  "else", "fi",   "while",    "until", "for",
                                         "in", "do",   "done",  "case", "esac", "function", "select"};
    static const QStringList zshBuiltins = {"zmodload", "emulate", "sysopen", "sysread",  "syswrite", "sysseek",
                                            "zpty",     "ztcp",    "zsocket", "zf_rm",    "zf_mv",    "zf_ln",
                                            "zf_chmod", "zf_chown", "zf_mkdir", "zf_rmdir", "zf_chgrp"};
    static const QStringList evalBuiltins = {"eval",     "source", "." ,     "exec",  "command", "builtin", "fc",
                                             "coproc",   "noglob", "nocorrect", "trap", "enable", "mapfile", "readarray",
                                             "hash",     "bind",   "complete", "compgen", "alias", "let"};
    static const EcmaRegex systemRe(QStringLiteral("\\bsystem\\s*\\("));
    // A short flag counts when it stands alone or is followed by a non-letter, as in "-f" or
    // "-f./p.jq". A long one counts alone or before "=".
    static const EcmaRegex jqFlagRe(
        QStringLiteral("^(?:-[fL](?:$|[^A-Za-z])|--(?:from-file|rawfile|slurpfile|library-path)(?:$|=))"));
    static const EcmaRegex fcRe(QStringLiteral("^-[^-]*[es]"));
    static const EcmaRegex compgenRe(QStringLiteral("^-[^-]*[CFW]"));

    Finding message;
    const QStringList a = lookThroughWrappers(cmd.argv, message);
    if (message) return message;
    if (a.isEmpty()) return std::nullopt;

    const QString name = a.first();
    if (name.isEmpty()) return QStringLiteral("Empty command name — argv[0] may not reflect what bash runs");
    // A placeholder in the name means the real command is known only at run time, so none of the
    // name-based rules below could be relied on.
    if (bashsec::containsAnyPlaceholder(name))
        return QStringLiteral("Command name is runtime-determined (placeholder argv[0])");
    if (name.startsWith(QLatin1Char('-')) || name.startsWith(QLatin1Char('|')) || name.startsWith(QLatin1Char('&')))
        return QStringLiteral("Command appears to be an incomplete fragment");

    if (auto m = checkSubscriptOptions(name, a)) return m;
    if (name == QLatin1String("[["))
        if (auto m = checkDoubleBracketComparisons(a)) return m;
    if (name == QLatin1String("read") || name == QLatin1String("unset"))
        if (auto m = checkReadUnsetNames(name, a)) return m;

    if (keywords.contains(name))
        return QStringLiteral("Shell keyword '") + name + QStringLiteral("' as command name — tree-sitter mis-parse");

    // Uses the original argument vector rather than the peeled one, so options and assignments
    // that a wrapper consumed are searched as well.
    for (const QString& w : cmd.argv)
        if (hidesCommentLine(w))
            return QStringLiteral("Newline followed by # inside a quoted argument can hide arguments from path validation");
    for (const BashEnvVar& e : cmd.envVars)
        if (hidesCommentLine(e.value))
            return QStringLiteral("Newline followed by # inside an env var value can hide arguments from path validation");
    for (const BashRedirect& r : cmd.redirects)
        if (hidesCommentLine(r.target))
            return QStringLiteral("Newline followed by # inside a redirect target can hide arguments from path validation");

    if (name == QLatin1String("jq")) {
        for (const QString& w : a)
            if (systemRe.test(w)) return QStringLiteral("jq command contains system() function which executes arbitrary commands");
        for (const QString& w : a)
            if (jqFlagRe.test(w))
                return QStringLiteral("jq command contains dangerous flags that could execute code or read arbitrary files");
    }

    if (zshBuiltins.contains(name)) return QStringLiteral("Zsh builtin '") + name + QStringLiteral("' can bypass security checks");

    if (evalBuiltins.contains(name)) {
        bool passes = false;
        // With "-v" or "-V" directly after it, command only reports how a name resolves and does
        // not run it. Any other use is refused.
        if (name == QLatin1String("command")) {
            passes = a.size() >= 2 && (a.at(1) == QLatin1String("-v") || a.at(1) == QLatin1String("-V"));
        } else if (name == QLatin1String("fc") || name == QLatin1String("compgen")) {
            const EcmaRegex& re = name == QLatin1String("fc") ? fcRe : compgenRe;
            // These two are refused only for the options their pattern names: "fc -l" and "compgen
            // -f" pass, "fc -s" and "compgen -F fn" do not. A command that passes still goes on to
            // the environment file rules.
            passes = true;
            for (qsizetype i = 1; i < a.size(); ++i)
                if (re.test(a.at(i))) passes = false;
        }
        if (!passes) return QStringLiteral("'") + name + QStringLiteral("' evaluates arguments as shell code");
    }

    for (const QString& w : cmd.argv)
        if (w.contains(QLatin1String("/proc/")) && procEnvironRe().test(w))
            return QStringLiteral("Accesses /proc/*/environ which may expose secrets");
    for (const BashRedirect& r : cmd.redirects)
        if (procEnvironRe().test(r.target)) return QStringLiteral("Accesses /proc/*/environ which may expose secrets");
    return std::nullopt;
}

}  // namespace semcheck

// An empty list gives no finding, the same result as a list in which every command passed.
BashSemanticCheck checkBashSemantics(const QList<BashSimpleCommand>& commands) {
    for (const BashSimpleCommand& cmd : commands)
        if (auto m = semcheck::checkOneCommand(cmd)) return {m};
    return {};
}

}  // namespace tl
