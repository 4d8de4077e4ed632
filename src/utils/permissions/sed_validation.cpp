/*
 * Decides whether a sed word list has one of two accepted shapes and answers yes or no.
 * sedCommandIsAllowedByAllowlist extracts the expressions and looks for file operands, tries the
 * shape recognisers on them, and last runs containsDangerousOperations over each expression. The
 * recognisers act as the allowlist and that last step as a separate denylist, so a command has to
 * pass both. The regular expressions sit in one SedPatterns object, built on first use and shared
 * by the steps.
 */
#include "utils/permissions/sed_validation.h"

#include <initializer_list>
#include <vector>

#include "utils/ecma_regex.h"

namespace tl {
namespace {

// Neither -i nor --in-place may be added here: isLinePrintingCommand does not look at file
// operands, so this list is what keeps a printing call from editing them.
const QStringList &linePrintingFlags() {
    static const QStringList kFlags{"-n", "--quiet", "--silent", "-E", "--regexp-extended", "-r", "-z",
                                    "--zero-terminated", "--posix"};
    return kFlags;
}

QStringList substitutionFlags(bool allowFileWrites) {
    QStringList flags{"-E", "--regexp-extended", "-r", "--posix"};
    if (allowFileWrites) flags << QStringLiteral("-i") << QStringLiteral("--in-place");
    return flags;
}

bool isSedExpressionFlag(const QString &word) { return word == u"-e" || word == u"--expression"; }

// Compiled once; each entry is the pattern's exact source text.
struct SedPatterns {
    EcmaRegex nonAscii{QStringLiteral(R"([^\x01-\x7F])")};
    EcmaRegex negationStart{QStringLiteral(R"(^!)")};
    EcmaRegex negation{QStringLiteral(R"([/\d$]!)")};
    EcmaRegex step{QStringLiteral(R"(\d\s*~\s*\d|,\s*~\s*\d|\$\s*~\s*\d)")};
    EcmaRegex commaStart{QStringLiteral(R"(^,)")};
    EcmaRegex relativeRange{QStringLiteral(R"(,\s*[+-])")};
    EcmaRegex sBackslash{QStringLiteral(R"(s\\)")};
    EcmaRegex escapedDelimiter{QStringLiteral(R"(\\[|#%@])")};
    EcmaRegex escapedSlashThenW{QStringLiteral(R"(\\/.*[wW])")};
    EcmaRegex spaceThenWriteOrExec{QStringLiteral(R"(/[^/]*\s+[wWeE])")};
    EcmaRegex substitutionStart{QStringLiteral(R"(^s\/)")};
    EcmaRegex threeSlashes{QStringLiteral(R"(^s\/[^/]*\/[^/]*\/[^/]*$)")};
    EcmaRegex anySubstitution{QStringLiteral(R"(^s.)")};
    EcmaRegex endsInWriteOrExec{QStringLiteral(R"([wWeE]$)")};
    EcmaRegex cleanSubstitution{QStringLiteral(R"(^s([^\\\n]).*?\1.*?\1[^wWeE]*$)")};
    // One entry per address form: none, a line number, $, /re/, n,m, n,$ and /re/,/re/.
    // executeCommands repeats the same seven forms, so a new address form belongs in both lists.
    std::vector<EcmaRegex> writeCommands = make({
        R"(^[wW]\s*\S+)",
        R"(^\d+\s*[wW]\s*\S+)",
        R"(^\$\s*[wW]\s*\S+)",
        R"(^\/[^/]*\/[IMim]*\s*[wW]\s*\S+)",
        R"(^\d+,\d+\s*[wW]\s*\S+)",
        R"(^\d+,\$\s*[wW]\s*\S+)",
        R"(^\/[^/]*\/[IMim]*,\/[^/]*\/[IMim]*\s*[wW]\s*\S+)",
    });
    // Unlike w, which must be followed by a file name to match above, e matches without an
    // argument.
    std::vector<EcmaRegex> executeCommands = make({
        R"(^e)",
        R"(^\d+\s*e)",
        R"(^\$\s*e)",
        R"(^\/[^/]*\/[IMim]*\s*e)",
        R"(^\d+,\d+\s*e)",
        R"(^\d+,\$\s*e)",
        R"(^\/[^/]*\/[IMim]*,\/[^/]*\/[IMim]*\s*e)",
    });
    EcmaRegex substitutionFlagsGroup{QStringLiteral(R"(s([^\\\n]).*?\1.*?\1(.*?)$)")};
    EcmaRegex transliteration{QStringLiteral(R"(y([^\\\n]))")};
    EcmaRegex anyWriteOrExecLetter{QStringLiteral(R"([wWeE])")};
    EcmaRegex dangerousFlagCombination{QStringLiteral(R"(-e[wWe]|-w[eE])")};
    EcmaRegex printCommand{QStringLiteral(R"(^(?:\d+|\d+,\d+)?p$)")};
    EcmaRegex substitutionBody{QStringLiteral(R"(^s\/(.*?)$)")};
    EcmaRegex substitutionFlagText{QStringLiteral(R"(^[gpimIM]*[1-9]?[gpimIM]*$)")};

    static std::vector<EcmaRegex> make(std::initializer_list<const char *> sources) {
        std::vector<EcmaRegex> out;
        for (const char *s : sources) out.emplace_back(QString::fromLatin1(s));
        return out;
    }
};

const SedPatterns &sedPatterns() {
    static const SedPatterns kPatterns;
    return kPatterns;
}

bool anySedPatternMatches(const std::vector<EcmaRegex> &list, const QString &text) {
    for (const EcmaRegex &re : list)
        if (re.test(text)) return true;
    return false;
}

}  // namespace

// With allowFileWrites the line-printing shape is not tried at all, so "sed -n 1p f" is accepted
// only when the flag is false. An argv without arguments yields no expressions and is refused by
// both recognisers.
bool sedCommandIsAllowedByAllowlist(const QStringList &argv, bool allowFileWrites) {
    const QStringList args = argv.mid(1);
    QStringList expressions;
    try {
        expressions = extractSedExpressions(args);
    } catch (const std::exception &) {
        // An exception ends as a refusal, so the caller handles nothing but a bool.
        return false;
    }
    const bool hasFileArgs = sedHasFileArgs(args);
    bool printing = false, substitution = false;
    if (allowFileWrites) {
        substitution = isSubstitutionCommand(args, expressions, hasFileArgs, true);
    } else {
        printing = isLinePrintingCommand(args, expressions);
        substitution = isSubstitutionCommand(args, expressions, hasFileArgs);
    }
    if (!printing && !substitution) return false;
    // A semicolon inside the pattern or replacement passes isSubstitutionCommand, as in s/a/b;c/,
    // and is refused here. Printing is exempt because isLinePrintingCommand splits at semicolons
    // and checks the pieces one by one.
    if (substitution)
        for (const QString &e : expressions)
            if (e.contains(u';')) return false;
    for (const QString &e : expressions)
        if (containsDangerousOperations(e)) return false;
    return true;
}

QStringList extractSedExpressions(const QStringList &args) {
    // The test runs over the joined words, not just the options, so a file named my-ew.txt raises
    // the exception too.
    if (sedPatterns().dangerousFlagCombination.test(args.join(u' ')))
        throw SedValidationException(QStringLiteral("dangerous flag combination"));
    QStringList expressions;
    bool expressionFlagSeen = false, scriptSeen = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &word = args[i];
        // An -e in last place has no value to take and falls through to the general option branch,
        // which skips it.
        if (isSedExpressionFlag(word) && i + 1 < args.size()) {
            expressions << args[++i];
            expressionFlagSeen = true;
        } else if (word.startsWith(QStringLiteral("--expression="))) {
            expressions << word.mid(13);
            expressionFlagSeen = true;
        } else if (word.startsWith(QStringLiteral("-e="))) {
            expressions << word.mid(3);
            expressionFlagSeen = true;
        } else if (word.startsWith(u'-')) {
            continue;
        } else {
            // The first bare word is the script unless an expression option came before it.
            // Options behind the first file are not read here, but flagsOf scans the whole list,
            // so they still meet the allowlist.
            if (expressionFlagSeen || scriptSeen) break;  // this and the following words are files
            expressions << word;
            scriptSeen = true;
        }
    }
    return expressions;
}

// Walks the words by the same rules as extractSedExpressions; the two must change together, or a
// word could count as a script in one and as a file in the other.
bool sedHasFileArgs(const QStringList &args) {
    bool expressionFlagSeen = false, scriptSeen = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &word = args[i];
        if (isSedExpressionFlag(word) && i + 1 < args.size()) {
            ++i;
            expressionFlagSeen = true;
        } else if (word.startsWith(QStringLiteral("--expression=")) || word.startsWith(QStringLiteral("-e="))) {
            expressionFlagSeen = true;
        } else if (word.startsWith(u'-')) {
            continue;
        } else {
            if (expressionFlagSeen || scriptSeen) return true;
            scriptSeen = true;
        }
    }
    return false;
}

QStringList flagsOf(const QStringList &args) {
    QStringList flags;
    for (const QString &word : args)
        if (word.startsWith(u'-') && word != u"--") flags << word;
    return flags;
}

bool validateFlagsAgainstAllowlist(const QStringList &flags, const QStringList &allowed) {
    for (const QString &flag : flags) {
        // A group of short options is checked letter by letter: -nE becomes -n and -E, and -i.bak
        // fails at "-." even where -i is allowed. Long options must match in full, so
        // --in-place=.bak is refused, and so is a lone "-".
        if (flag.startsWith(u'-') && !flag.startsWith(QStringLiteral("--")) && flag.size() >= 3) {
            for (qsizetype i = 1; i < flag.size(); ++i)
                if (!allowed.contains(QStringLiteral("-") + flag.at(i))) return false;
        } else if (!allowed.contains(flag)) {
            return false;
        }
    }
    return true;
}

bool isLinePrintingCommand(const QStringList &args, const QStringList &expressions) {
    const QStringList flags = flagsOf(args);
    if (!validateFlagsAgainstAllowlist(flags, linePrintingFlags())) return false;
    bool quiet = false;
    for (const QString &flag : flags) {
        // The second test finds n inside a group such as -En; the allowlist check above has
        // already vouched for the other letters.
        if (flag == u"-n" || flag == u"--quiet" || flag == u"--silent" ||
            (!flag.startsWith(QStringLiteral("--")) && flag.contains(u'n')))
            quiet = true;
    }
    if (!quiet || expressions.isEmpty()) return false;
    for (const QString &expression : expressions) {
        // "1p;3,5p" gives the pieces 1p and 3,5p, and both pass. A trailing semicolon leaves an
        // empty piece, which refuses the whole command.
        for (const QString &piece : expression.split(u';')) {
            const QString command = ecmaTrim(piece);
            if (command.isEmpty() || !sedPatterns().printCommand.test(command)) return false;
        }
    }
    return true;
}

bool isSubstitutionCommand(const QStringList &args, const QStringList &expressions, bool hasFileArgs,
                           bool allowFileWrites) {
    // Without write permission the substitution may only filter standard input; naming a file
    // refuses it.
    if (!allowFileWrites && hasFileArgs) return false;
    if (!validateFlagsAgainstAllowlist(flagsOf(args), substitutionFlags(allowFileWrites))) return false;
    if (expressions.size() != 1) return false;
    const QRegularExpressionMatch m = sedPatterns().substitutionBody.match(ecmaTrim(expressions.first()));
    if (!m.hasMatch()) return false;
    const QString rest = m.captured(1);
    int slashes = 0;
    qsizetype lastSlash = -1;
    // Counts unescaped slashes after the leading s/. In s/a\/b/c/g the rest is a\/b/c/g, the
    // slashes at 4 and 6 count, and the flags are the text from 7 on, "g".
    for (qsizetype i = 0; i < rest.size(); ++i) {
        if (rest.at(i) == u'\\') {
            ++i;
            continue;
        }
        if (rest.at(i) == u'/') {
            ++slashes;
            lastSlash = i;
        }
    }
    if (slashes != 2) return false;
    // At most one digit from 1 to 9 is accepted among the flags: g2p passes, while 10 and w fail.
    return sedPatterns().substitutionFlagText.test(rest.mid(lastSlash + 1));
}

// Checks the text by pattern rather than parsing it, and prefers to refuse: s/a/the end/ is turned
// down because a space followed by e comes after a slash.
bool containsDangerousOperations(const QString &expression) {
    const QString e = ecmaTrim(expression);
    // An empty expression is no danger in itself; both recognisers have refused it before this
    // point.
    if (e.isEmpty()) return false;
    const SedPatterns &p = sedPatterns();
    if (p.nonAscii.test(e)) return true;
    if (e.contains(u'{') || e.contains(u'}')) return true;
    if (e.contains(u'\n')) return true;
    // A # would start a comment unless it directly follows s as the delimiter: s#a#b# gets past
    // this test, 1p#x does not.
    if (const qsizetype hash = e.indexOf(u'#'); hash >= 0 && (hash == 0 || e.at(hash - 1) != u's')) return true;
    if (p.negationStart.test(e) || p.negation.test(e)) return true;
    if (p.step.test(e)) return true;
    if (p.commaStart.test(e) || p.relativeRange.test(e)) return true;
    if (p.sBackslash.test(e) || p.escapedDelimiter.test(e)) return true;
    if (p.escapedSlashThenW.test(e)) return true;
    if (p.spaceThenWriteOrExec.test(e)) return true;
    // Raw slashes are counted here, escaped or not, so s/a\/b/c/ is refused although
    // isSubstitutionCommand accepts its two unescaped ones.
    if (p.substitutionStart.test(e) && !p.threeSlashes.test(e)) return true;
    if (p.anySubstitution.test(e) && p.endsInWriteOrExec.test(e) && !p.cleanSubstitution.test(e)) return true;
    if (anySedPatternMatches(p.writeCommands, e)) return true;
    if (anySedPatternMatches(p.executeCommands, e)) return true;
    // Group 2 is the text after the third delimiter, whichever character that is. The pattern is
    // not anchored at the start, so an address may come first: 2s|a|b|ge yields "ge" and is
    // refused for its e.
    if (const QRegularExpressionMatch m = p.substitutionFlagsGroup.match(e); m.hasMatch()) {
        const QString flags = m.captured(2);
        for (QChar c : {u'w', u'W', u'e', u'E'})
            if (flags.contains(c)) return true;
    }
    if (p.transliteration.test(e) && p.anyWriteOrExecLetter.test(e)) return true;
    return false;
}

}  // namespace tl
