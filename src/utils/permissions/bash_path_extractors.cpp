/*
 * Turns the argument list of a known file command into the arguments that are paths, and holds the
 * tables that attach an operation and a refusal phrase to each command name. A caller looks a name
 * up in the extractor table and calls the result with the arguments. The searchers and jq share
 * one scanner that sets the pattern or filter aside; find, sed, tr and git have scanners of their
 * own, and most other commands only lose their flags. The operation table is filled from the
 * extractor table's keys, so both cover the same names. The tables are constants built on first
 * use.
 */
#include "utils/permissions/bash_path_extractors.h"

#include <QSet>

#include "utils/ecma_regex.h"
#include "utils/host_platform.h"

namespace tl {
namespace {

using FlagSet = QSet<QString>;

const FlagSet &jqFlagsWithValues() {
    static const FlagSet kSet{"-e",        "--expression", "-f",     "--from-file", "--arg",          "--argjson", "--slurpfile",
                          "--rawfile", "--args",       "--jsonargs", "-L",      "--library-path", "--indent",  "--tab"};
    return kSet;
}
const FlagSet &jqFilterFlags() {
    static const FlagSet kSet{"-e", "--expression"};
    return kSet;
}
const FlagSet &rgFlagsWithValues() {
    static const FlagSet kSet{"-e", "--regexp",      "-f",          "--file",  "-t",        "--type",        "-T",
                          "--type-not",          "-g",          "--glob",  "-m",        "--max-count",   "--max-depth",
                          "-r", "--replace",     "-A",          "--after-context", "-B", "--before-context", "-C",
                          "--context"};
    return kSet;
}
const QStringList &grepFlagsWithValuesList() {
    static const QStringList kList{"-e", "--regexp", "-f", "--file", "--exclude", "--include", "--exclude-dir",
                                   "--include-dir", "-m", "--max-count", "-A", "--after-context", "-B",
                                   "--before-context", "-C", "--context"};
    return kList;
}
const FlagSet &rgGrepPatternFlags() {
    static const FlagSet kSet{"-e", "--regexp", "-f", "--file"};
    return kSet;
}
const FlagSet &findPathPredicates() {
    static const FlagSet kSet{"-newer", "-anewer", "-cnewer", "-mnewer", "-samefile", "-path",
                          "-wholename", "-ilname", "-lname", "-ipath", "-iwholename"};
    return kSet;
}

// The fixed set holds the plain names; the expression adds the two-letter forms. For example
// "-newermt" matches with "m" and then "t", while "-newer" has no letters after it and is found in
// the set.
bool isFindPathPredicate(const QString &arg) {
    static const EcmaRegex newerXY(QStringLiteral("^-newer[acmBt][acmtB]$"));
    return findPathPredicates().contains(arg) || newerXY.test(arg);
}

// Walks the arguments once. A pattern flag sets patternSeen and the first plain argument sets
// patternTaken; until one of them is set, a plain argument is consumed as the pattern instead of
// being returned. With rg's sets, "foo src lib" gives src and lib, and "-e foo src" gives src.
QStringList parsePatternArgs(const QStringList &args, const FlagSet &flagsWithValues, const FlagSet &patternFlagSet,
                        const QStringList &defaultPaths) {
    QStringList paths;
    bool afterDashDash = false, patternSeen = false, patternTaken = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        if (!afterDashDash && arg == u"--") {
            afterDashDash = true;
            continue;
        }
        // After "--" an argument with a leading dash is an ordinary one, so it can be the pattern
        // or a path.
        if (!afterDashDash && arg.startsWith(u'-')) {
            // Cutting at "=" lets "--regexp=foo" be looked up as "--regexp"; an argument without
            // "=" comes back whole.
            const QString name = arg.section(u'=', 0, 0);
            if (patternFlagSet.contains(name)) patternSeen = true;
            // Only a value in its own argument has to be stepped over. In "-A 3 foo src" the 3
            // would otherwise be consumed as the pattern and foo returned as a path. A flag at the
            // very end just finishes the loop.
            if (flagsWithValues.contains(name) && !arg.contains(u'=')) ++i;  // the value
            continue;
        }
        if (!patternSeen && !patternTaken) {
            patternTaken = true;
            continue;
        }
        paths << arg;
    }
    return paths.isEmpty() ? defaultPaths : paths;
}

// Bare cd goes to the home directory, so that is the path to check. Otherwise the words are joined
// into a single path: "my" and "dir" give "my dir".
QStringList extractCdPaths(const QStringList &args) {
    if (args.isEmpty()) return {HostPlatform::homeDir()};
    return {args.join(u' ')};
}

// With no path left, as in "ls -la", ls lists the current directory, so "." stands in for it.
QStringList extractLsPaths(const QStringList &args) {
    QStringList paths = filterOutFlags(args);
    return paths.isEmpty() ? QStringList{QStringLiteral(".")} : paths;
}

}  // namespace

// The afterDashDash test comes first, so everything after the first "--" is kept: "-f -- -old"
// gives "-old". The value of a flag written as a separate argument is kept too: for head, "-n 5
// log" gives 5 and log, and both are then checked as paths.
QStringList filterOutFlags(const QStringList &args) {
    QStringList kept;
    bool afterDashDash = false;
    for (const QString &arg : args) {
        if (afterDashDash) {
            kept << arg;
        } else if (arg == u"--") {
            afterDashDash = true;
        } else if (!arg.startsWith(u'-')) {
            kept << arg;
        }
    }
    return kept;
}

// The caller chooses which flags take a value, but the flags that supply the pattern are fixed to
// those of rg and grep.
QStringList parsePatternCommand(const QStringList &args, const QStringList &flagsWithValues,
                                const QStringList &defaultPaths) {
    return parsePatternArgs(args, FlagSet(flagsWithValues.begin(), flagsWithValues.end()), rgGrepPatternFlags(), defaultPaths);
}

namespace {

// Plain arguments count as starting points only until the expression begins; after that they are
// operands of predicates. "src -name lib" gives src alone, while "src -newer ref" gives src and
// ref, because that predicate names a file.
QStringList _extractFind(const QStringList &args) {
    QStringList paths;
    bool afterDashDash = false, expressionStarted = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        if (afterDashDash) {
            paths << arg;
        } else if (arg == u"--") {
            afterDashDash = true;
        } else if (arg.startsWith(u'-')) {
            // These options stand before the starting points and do not begin the expression, so
            // in "-L src" the src is still collected.
            if (arg == u"-H" || arg == u"-L" || arg == u"-P") continue;
            expressionStarted = true;
            // Advancing the index here consumes the operand, so it is not examined again as an
            // argument. The bound covers a predicate that comes last with no operand.
            if (isFindPathPredicate(arg) && i + 1 < args.size()) paths << args[++i];
        } else if (!expressionStarted) {
            paths << arg;
        }
    }
    return paths.isEmpty() ? QStringList{QStringLiteral(".")} : paths;
}

// The leading plain arguments of tr are character sets, not files: one when deleting, otherwise
// two. "-d x f" gives f, "a b f" gives f, and "a b" gives nothing. A bundle such as "-cd" counts
// as deleting because it contains a "d".
QStringList _extractTr(const QStringList &args) {
    bool deleting = false;
    for (const QString &arg : args)
        if (arg == u"-d" || arg == u"--delete" || (arg.startsWith(u'-') && arg.contains(u'd'))) deleting = true;
    const QStringList rest = filterOutFlags(args);
    const qsizetype sets = deleting ? 1 : 2;
    return rest.size() > sets ? rest.mid(sets) : QStringList{};
}

// The shared scanner gets no default here, so an empty result means that no path was written. Only
// then does a recursive flag matter: "-rn foo" searches the current directory and gives ".", while
// "foo" alone reads standard input and gives nothing.
QStringList _extractGrep(const QStringList &args) {
    static const FlagSet kValues(grepFlagsWithValuesList().begin(), grepFlagsWithValuesList().end());
    const QStringList paths = parsePatternArgs(args, kValues, rgGrepPatternFlags(), {});
    if (!paths.isEmpty()) return paths;
    for (const QString &arg : args) {
        if (arg == u"-r" || arg == u"-R" || arg == u"--recursive") return {QStringLiteral(".")};
        // A bundle such as -rn or -Rl searches the current directory just the same.
        if (arg.size() > 2 && arg.startsWith(u'-') && !arg.startsWith(QStringLiteral("--")) &&
            (arg.contains(u'r') || arg.contains(u'R')))
            return {QStringLiteral(".")};
    }
    return {};
}

// rg is recursive without a flag, so a command with only a pattern, such as "foo", is checked
// against ".".
QStringList _extractRg(const QStringList &args) {
    return parsePatternArgs(args, rgFlagsWithValues(), rgGrepPatternFlags(), {QStringLiteral(".")});
}

// Separates the sed script from the files. The script is the first plain argument unless a flag
// has already supplied it: "-n 1p a b" gives a and b, and "-e 1p a" gives a.
QStringList _extractSed(const QStringList &args) {
    QStringList paths;
    bool afterDashDash = false, scriptSeen = false, skipNext = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        if (skipNext) {
            skipNext = false;
            continue;
        }
        if (!afterDashDash && arg == u"--") {
            afterDashDash = true;
            continue;
        }
        if (!afterDashDash && arg.startsWith(u'-')) {
            if (arg == u"-f" || arg == u"--file") {
                // The script file is itself read from disk, so it is returned along with the input
                // files.
                if (i + 1 < args.size()) paths << args[++i];
                scriptSeen = true;
            } else if (arg == u"-e" || arg == u"--expression") {
                scriptSeen = true;
                // The next argument is the script text; without the skip it would be returned as a
                // path, since scriptSeen is already set.
                skipNext = true;
            } else if (arg.contains(u'e') || arg.contains(u'f')) {
                // combined short flags (-ne) and long ones (--expression=…) name the script
                scriptSeen = true;
            }
            continue;
        }
        if (!scriptSeen) {
            scriptSeen = true;  // this argument is the script; every later one is a path
            continue;
        }
        paths << arg;
    }
    return paths;
}

// Only "git diff --no-index" is treated as taking file paths, as it compares two files directly.
// The subcommand is cut off before the flags are dropped, and at most two arguments are returned;
// other git commands give none.
QStringList _extractGit(const QStringList &args) {
    if (args.isEmpty() || args.first() != u"diff" || !args.contains(QStringLiteral("--no-index"))) return {};
    return filterOutFlags(args.mid(1)).mid(0, 2);
}

// The jq filter takes the place of the pattern. There is no default path, because jq reads
// standard input when no file is given.
QStringList _extractJq(const QStringList &args) { return parsePatternArgs(args, jqFlagsWithValues(), jqFilterFlags(), {}); }

}  // namespace

// Looking up an unknown name with value() gives an empty function, which must be tested before it
// is called.
const QHash<QString, PathExtractor> &pathExtractors() {
    static const QHash<QString, PathExtractor> kTable = [] {
        QHash<QString, PathExtractor> t;
        t.insert(QStringLiteral("cd"), extractCdPaths);
        t.insert(QStringLiteral("ls"), extractLsPaths);
        t.insert(QStringLiteral("find"), _extractFind);
        // For these commands each argument that is not a flag is treated as a path.
        for (const char *name : {"mkdir", "touch", "rm", "rmdir", "mv", "cp", "cat", "head", "tail", "sort", "uniq",
                                 "wc", "cut", "paste", "column", "file", "stat", "diff", "awk", "strings", "hexdump",
                                 "od", "base64", "nl", "sha256sum", "sha1sum", "md5sum"})
            t.insert(QLatin1String(name), filterOutFlags);
        t.insert(QStringLiteral("tr"), _extractTr);
        t.insert(QStringLiteral("grep"), _extractGrep);
        t.insert(QStringLiteral("rg"), _extractRg);
        t.insert(QStringLiteral("sed"), _extractSed);
        t.insert(QStringLiteral("git"), _extractGit);
        t.insert(QStringLiteral("jq"), _extractJq);
        return t;
    }();
    return kTable;
}

// Every known command starts as a read, and the later inserts replace that value for the commands
// that change files. The loops must stay in this order, or the first would set those entries back
// to read. A new extractor for a command that writes therefore needs an entry here as well.
const QHash<QString, FileOperationType> &commandOperationTypes() {
    static const QHash<QString, FileOperationType> kTable = [] {
        QHash<QString, FileOperationType> t;
        for (auto it = pathExtractors().cbegin(); it != pathExtractors().cend(); ++it)
            t.insert(it.key(), FileOperationType::read);
        for (const char *name : {"mkdir", "touch"}) t.insert(QLatin1String(name), FileOperationType::create);
        for (const char *name : {"rm", "rmdir", "mv", "cp", "sed"}) t.insert(QLatin1String(name), FileOperationType::write);
        return t;
    }();
    return kTable;
}

// Each phrase is placed between "the app may only" and "the allowed working directories", so it
// has to end in a preposition that fits there.
const QHash<QString, QString> &commandActionPhrases() {
    static const QHash<QString, QString> kTable{
        {"cd", "change directories to"},
        {"ls", "list files in"},
        {"find", "search files in"},
        {"mkdir", "create directories in"},
        {"touch", "create or modify files in"},
        {"rm", "remove files from"},
        {"rmdir", "remove directories from"},
        {"mv", "move files to/from"},
        {"cp", "copy files to/from"},
        {"cat", "concatenate files from"},
        {"head", "read the beginning of files from"},
        {"tail", "read the end of files from"},
        {"sort", "sort contents of files from"},
        {"uniq", "filter duplicate lines from files in"},
        {"wc", "count lines/words/bytes in files from"},
        {"cut", "extract columns from files in"},
        {"paste", "merge files from"},
        {"column", "format files from"},
        {"file", "examine file types in"},
        {"stat", "read file stats from"},
        {"diff", "compare files from"},
        {"awk", "process text from files in"},
        {"strings", "extract strings from files in"},
        {"hexdump", "display hex dump of files from"},
        {"od", "display octal dump of files from"},
        {"base64", "encode/decode files from"},
        {"nl", "number lines in files from"},
        {"tr", "transform text from files in"},
        {"grep", "search for patterns in files from"},
        {"rg", "search for patterns in files from"},
        {"sed", "edit files in"},
        {"git", "access files with git from"},
        {"jq", "process JSON from files in"},
        {"sha256sum", "compute SHA-256 checksums for files in"},
        {"sha1sum", "compute SHA-1 checksums for files in"},
        {"md5sum", "compute MD5 checksums for files in"},
    };
    return kTable;
}

}  // namespace tl
