/*
 * Holds the tables of commands and flags that count as read-only, with extra checks for commands
 * whose arguments can change something. The build functions turn flag lists into rows; a row joins
 * a key of one or more words to a shared config with the flag types, an optional predicate that
 * returns true for arguments to refuse, and an optional pattern. Accessors build their table on
 * first use and keep it, and the full allowlist joins the smaller tables with rows of its own.
 * Lookup returns the first row whose key words begin the command, so a longer key must precede a
 * shorter one that it extends.
 */
#include "utils/permissions/read_only_command_allowlist.h"

#include <initializer_list>

#include "utils/ecma_regex.h"
#include "utils/permissions/sed_validation.h"

namespace tl {

// The text for char_ drops the underscore, which the enumerator needs because char is a C++
// keyword. Without a default case a compiler can warn about an unhandled enumerator; the empty
// string at the end serves values outside the enumeration.
QString flagArgTypeDebugText(FlagArgType type) {
    switch (type) {
    case FlagArgType::none: return QStringLiteral("FlagArgType.none");
    case FlagArgType::number: return QStringLiteral("FlagArgType.number");
    case FlagArgType::string: return QStringLiteral("FlagArgType.string");
    case FlagArgType::char_: return QStringLiteral("FlagArgType.char");
    case FlagArgType::braces: return QStringLiteral("FlagArgType.braces");
    case FlagArgType::eof: return QStringLiteral("FlagArgType.eof");
    }
    return {};
}

namespace {

using Names = std::initializer_list<const char *>;

void add(FlagMap &map, Names names, FlagArgType type) {
    // Inserting a name that is already in the map replaces its type.
    for (const char *n : names) map.insert(QLatin1String(n), type);
}

// The lists are added in the order none, number, string, so a name given in two of them ends with
// the later type. The other argument types (char_, braces, eof) cannot be produced through this
// helper.
FlagMap flags(Names none, Names number = {}, Names string = {}) {
    FlagMap m;
    add(m, none, FlagArgType::none);
    add(m, number, FlagArgType::number);
    add(m, string, FlagArgType::string);
    return m;
}

using Predicate = std::function<bool(const QString &, const QStringList &)>;

// Takes a shared map so that several rows can point at the same one, as the checksum rows do. A
// predicate or pattern that is left out stays empty in the config, and calling an empty
// std::function throws, so users of a row must test for it first.
CommandTableRow row(const char *key, std::shared_ptr<const FlagMap> map, Predicate predicate = {},
                    bool stopsAtDoubleDash = true, std::shared_ptr<const EcmaRegex> pattern = {}) {
    auto config = std::make_shared<ExternalCommandConfig>();
    config->allowedFlags = std::move(map);
    config->commandPattern = std::move(pattern);
    config->argumentsAreDangerous = std::move(predicate);
    config->stopsAtDoubleDash = stopsAtDoubleDash;
    return CommandTableRow{QLatin1String(key), std::move(config)};
}

// For a map that belongs to one row: a FlagMap argument selects this overload, a shared pointer
// the other. The map is moved into shared ownership, so the row outlives the build function's
// locals.
CommandTableRow row(const char *key, FlagMap map, Predicate predicate = {}, bool stopsAtDoubleDash = true,
                    std::shared_ptr<const EcmaRegex> pattern = {}) {
    return row(key, std::make_shared<const FlagMap>(std::move(map)), std::move(predicate), stopsAtDoubleDash,
               std::move(pattern));
}

// Later groups overwrite earlier ones and the command's own flags come last, so a command can give
// a shared flag a different type. The group pointers are read only during the call and may point
// at locals.
FlagMap merged(std::initializer_list<const FlagMap *> groups, const FlagMap &own) {
    FlagMap m;
    for (const FlagMap *g : groups) m.insert(*g);
    m.insert(own);
    return m;
}

// --- git predicates ---------------------------------------------------------------------------

bool reflogDangerous(const QString &, const QStringList &args) {
    for (const QString &w : args) {
        // The first word that is neither empty nor a flag decides, and later words are not looked
        // at. "expire --all" gives true because expire prunes reflog entries, while "show" or a
        // branch name gives false. With flags alone the loop ends and the result is false.
        if (w.isEmpty() || w.startsWith(QLatin1Char('-'))) continue;
        return w == QLatin1String("expire") || w == QLatin1String("delete") || w == QLatin1String("exists");
    }
    return false;
}

// The arguments are the words after the key, so once "-n" is dropped exactly one remote name must
// remain; none or two give true. The pattern admits letters, digits, "_" and "-": "origin" passes,
// while a URL or path is refused for its ":" or "/".
bool remoteShowDangerous(const QString &, const QStringList &args) {
    static const EcmaRegex name(QStringLiteral("^[a-zA-Z0-9_-]+$"));
    QStringList rest;
    for (const QString &w : args)
        if (w != QLatin1String("-n")) rest.append(w);
    return !(rest.size() == 1 && name.test(rest.first()));
}

bool remoteDangerous(const QString &, const QStringList &args) {
    // Refusing everything except the verbose flags covers subcommands such as "add" and "remove"
    // without naming them. No arguments at all give false, since plain "git remote" just lists
    // names.
    for (const QString &w : args)
        if (w != QLatin1String("-v") && w != QLatin1String("--verbose")) return true;
    return false;
}

// Expects a word with a leading dash. Besides the two exact spellings it finds an l inside a
// cluster of short flags: "-il" has three characters with l at index 2, so it sets list mode.
// "--column" also contains an l but is ruled out by its double dash.
bool setsListMode(const QString &flag) {
    if (flag == QLatin1String("--list") || flag == QLatin1String("-l")) return true;
    return !flag.startsWith(QLatin1String("--")) && flag.size() >= 3 && !flag.contains(QLatin1Char('=')) &&
           flag.indexOf(QLatin1Char('l'), 1) >= 1;
}

// In git a bare word here creates a tag unless tags are being listed, so such a word is refused
// until a list flag has been seen. "-l v1.*" gives false and "v1.0" gives true. The order counts:
// "v1.* -l" gives true because the word comes before the flag.
bool tagDangerous(const QString &, const QStringList &args) {
    static const QStringList kWithValue{"--contains", "--no-contains", "--merged", "--no-merged",
                                        "--points-at", "--sort", "--format", "-n"};
    bool afterDoubleDash = false;
    bool listMode = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &w = args.at(i);
        // From here on a word with a leading dash is a name and no longer a flag, so it goes to
        // the list mode test below.
        if (!afterDoubleDash && w == QLatin1String("--")) {
            afterDoubleDash = true;
            continue;
        }
        if (!afterDoubleDash && w.startsWith(QLatin1Char('-'))) {
            if (setsListMode(w)) listMode = true;
            // The "=" form carries its value with it, so no further word may be skipped.
            if (w.contains(QLatin1Char('='))) continue;
            // The flag's value is stepped over so that it is not taken for a tag name: with
            // "--contains abc" the loop jumps past abc and the result is false.
            if (kWithValue.contains(w)) ++i;
            continue;
        }
        if (!listMode) return true;
    }
    return false;
}

// Follows tagDangerous, except that --merged and --no-merged take an optional commit. They are
// therefore not in the skip list; lastFlag remembers them and excuses the words that follow.
// "--merged main" gives false. "--contains abc topic" gives true: abc is skipped as a value, and
// topic then stands after neither a merged flag nor a list flag.
bool branchDangerous(const QString &, const QStringList &args) {
    static const QStringList kWithValue{"--contains", "--no-contains", "--points-at", "--sort"};
    bool afterDoubleDash = false;
    bool listMode = false;
    QString lastFlag;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &w = args.at(i);
        if (!afterDoubleDash && w == QLatin1String("--")) {
            afterDoubleDash = true;
            // Forgetting the flag makes "--merged -- topic" give true: a word behind "--" is not
            // excused by a flag in front of it.
            lastFlag.clear();
            continue;
        }
        if (!afterDoubleDash && w.startsWith(QLatin1Char('-'))) {
            if (setsListMode(w)) listMode = true;
            const qsizetype eq = w.indexOf(QLatin1Char('='));
            if (eq >= 0) {
                // Keeping just the part before "=" lets "--merged=main topic" count as the merged
                // form, so topic is accepted as a pattern.
                lastFlag = w.left(eq);
                continue;
            }
            lastFlag = w;
            if (kWithValue.contains(w)) ++i;
            continue;
        }
        if (!listMode && lastFlag != QLatin1String("--merged") && lastFlag != QLatin1String("--no-merged")) return true;
    }
    return false;
}

// --- general predicates -----------------------------------------------------------------------

bool sedDangerous(const QString &, const QStringList &args) {
    try {
        // The shared sed check expects the whole command, so the command word is put back in
        // front. It answers whether the command is allowed while a predicate answers whether to
        // refuse it, hence the negation.
        return !sedCommandIsAllowedByAllowlist(QStringList{QStringLiteral("sed")} + args, false);
    } catch (...) {
        return true;  // a refused flag combination is as unsafe as a refused command
    }
}

// In the BSD style of ps options, written without a dash, e prints the environment of processes,
// which can hold passwords. "aux" gives false and "auxe" true, while "-e" is left alone because
// with a dash it selects all processes. Words are not paired with their flags, so a plain value
// such as "node" after "-C" gives true as well.
bool psDangerous(const QString &, const QStringList &args) {
    static const EcmaRegex bsdE(QStringLiteral("^[a-zA-Z]*e[a-zA-Z]*$"));
    for (const QString &w : args)
        if (!w.startsWith(QLatin1Char('-')) && bsdE.test(w)) return true;
    return false;
}

bool dateDangerous(const QString &, const QStringList &args) {
    static const QStringList kWithValue{"-d", "--date", "-r", "--reference", "--iso-8601", "--rfc-3339"};
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &w = args.at(i);
        if (w.startsWith(QLatin1String("--")) && w.contains(QLatin1Char('='))) continue;
        if (w.startsWith(QLatin1Char('-'))) {
            if (kWithValue.contains(w)) ++i;
            continue;
        }
        // An operand that does not start with "+" is a new time for the system clock, so
        // "01011200" gives true, while "+%Y" only sets the output format.
        if (!w.startsWith(QLatin1Char('+'))) return true;
    }
    return false;
}

bool lsofDangerous(const QString &, const QStringList &args) {
    for (const QString &w : args)
        if (w.startsWith(QLatin1String("+m"))) return true;
    return false;
}

bool tputDangerous(const QString &, const QStringList &args) {
    // Names that make tput do more than report a value, such as resetting the terminal or clearing
    // the screen. One of them as an operand is enough for true, while "cols" gives false.
    static const QStringList kCaps{"init", "reset", "rs1", "rs2", "rs3", "is1", "is2", "is3",
                                   "iprog", "if", "rf", "clear", "flash", "mc0", "mc4", "mc5",
                                   "mc5i", "mc5p", "pfkey", "pfloc", "pfx", "pfxl", "smcup", "rmcup"};
    bool afterDoubleDash = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &w = args.at(i);
        if (w == QLatin1String("--")) {
            afterDoubleDash = true;
            continue;
        }
        if (!afterDoubleDash && w.startsWith(QLatin1Char('-'))) {
            // With -S tput reads the capability names from standard input, where this check cannot
            // see them. The next test finds the same letter inside a cluster such as "-xS".
            if (w == QLatin1String("-S")) return true;
            if (!w.startsWith(QLatin1String("--")) && w.size() >= 3 && w.contains(QLatin1Char('S'))) return true;
            // Steps over the terminal name: in "-T xterm clear" the loop passes xterm and stops at
            // clear.
            if (w == QLatin1String("-T")) ++i;
            continue;
        }
        if (kCaps.contains(w)) return true;
    }
    return false;
}

bool pyrightDangerous(const QString &, const QStringList &args) {
    // Watch mode keeps pyright running instead of ending with a result. The pyright row does not
    // list these flags either, so the predicate refuses them independently of the flag table.
    for (const QString &w : args)
        if (w == QLatin1String("--watch") || w == QLatin1String("-w")) return true;
    return false;
}

// --- tables -----------------------------------------------------------------------------------

CommandTable buildGit() {
    // merged copies these groups into the rows that name them, so a flag added here widens several
    // commands at once: one added to the statistics group reaches diff, log, show and stash show.
    const FlagMap statistics = flags({"--stat", "--numstat", "--shortstat", "--name-only", "--name-status"});
    const FlagMap colour = flags({"--color", "--no-color"});
    const FlagMap logDisplay =
        flags({"--oneline", "--graph", "--decorate", "--no-decorate", "--relative-date"}, {}, {"--date"});
    const FlagMap refSelection = flags({"--all", "--branches", "--tags", "--remotes"});
    const FlagMap dateRange = flags({}, {}, {"--since", "--after", "--until", "--before"});
    const FlagMap count = flags({}, {"--max-count", "-n"});
    const FlagMap patch = flags({"--patch", "-p", "--no-patch", "--no-ext-diff", "-s"});
    const FlagMap people = flags({}, {}, {"--author", "--committer", "--grep"});

    CommandTable t;
    // Neither this row nor its groups list --output, which writes a file, or --ext-diff, which
    // starts an external program. Keep that in mind when extending the groups, since log and show
    // share them.
    t.append(row("git diff",
                 merged({&statistics, &colour},
                        flags({"--dirstat", "--summary", "--patch-with-stat", "--word-diff", "--color-words",
                               "--no-renames", "--no-ext-diff", "--check", "--full-index", "--binary",
                               "--break-rewrites", "--find-renames", "--find-copies", "--find-copies-harder",
                               "--irreversible-delete", "--histogram", "--patience", "--minimal",
                               "--ignore-space-at-eol", "--ignore-space-change", "--ignore-all-space",
                               "--ignore-blank-lines", "--function-context", "--exit-code", "--quiet", "--cached",
                               "--staged", "--pickaxe-regex", "--pickaxe-all", "--no-index", "-p", "-u", "-s", "-M",
                               "-C", "-B", "-D", "-l", "-R"},
                              {"--abbrev", "--inter-hunk-context"},
                              {"--word-diff-regex", "--ws-error-highlight", "--diff-algorithm", "--relative",
                               "--diff-filter", "-S", "-G", "-O"}))));
    t.append(row("git log",
                 merged({&logDisplay, &refSelection, &dateRange, &count, &statistics, &colour, &patch, &people},
                        flags({"--abbrev-commit", "--full-history", "--dense", "--sparse", "--simplify-merges",
                               "--ancestry-path", "--source", "--first-parent", "--merges", "--no-merges",
                               "--reverse", "--walk-reflogs", "--no-min-parents", "--no-max-parents", "--follow",
                               "--no-walk", "--left-right", "--cherry-mark", "--cherry-pick", "--boundary",
                               "--topo-order", "--date-order", "--author-date-order", "--pickaxe-regex",
                               "--pickaxe-all"},
                              {"--skip", "--max-age", "--min-age"},
                              {"--pretty", "--format", "--diff-filter", "-S", "-G"}))));
    t.append(row("git show",
                 merged({&logDisplay, &statistics, &colour, &patch},
                        flags({"--abbrev-commit", "--word-diff", "--color-words", "--first-parent", "--raw", "-m",
                               "--quiet"},
                              {}, {"--word-diff-regex", "--pretty", "--format", "--diff-filter"}))));
    // Here -n sorts by number of commits and takes no value, whereas the count group gives -n a
    // number, so that group is not merged in.
    t.append(row("git shortlog",
                 merged({&refSelection, &dateRange},
                        flags({"-s", "--summary", "-n", "--numbered", "-e", "--email", "-c", "--committer",
                               "--no-merges"},
                              {}, {"--group", "--format", "--author"}))));
    // Flag types cannot tell "reflog expire" from "reflog show", so the predicate looks at the
    // words. The empty braces mean that the command adds no flags to the shared groups.
    t.append(row("git reflog", merged({&logDisplay, &refSelection, &dateRange, &count, &people}, {}),
                 reflogDangerous));
    t.append(row("git stash list", merged({&logDisplay, &refSelection, &count}, {})));
    t.append(row("git ls-remote", flags({"--branches", "-b", "--tags", "-t", "--heads", "-h", "--refs", "--quiet",
                                         "-q", "--exit-code", "--get-url", "--symref"},
                                        {}, {"--sort"})));
    t.append(row("git status", flags({"--short", "-s", "--branch", "-b", "--porcelain", "--long", "--verbose", "-v",
                                      "--ignored", "--column", "--no-column", "--ahead-behind", "--no-ahead-behind",
                                      "--renames", "--no-renames"},
                                     {}, {"--untracked-files", "-u", "--ignore-submodules", "--find-renames", "-M"})));
    t.append(row("git blame",
                 merged({&colour}, flags({"--porcelain", "-p", "--line-porcelain", "--incremental", "--root",
                                          "--show-stats", "--show-name", "--show-number", "-n", "--show-email", "-e",
                                          "-f", "-w", "-M", "-C", "--score-debug", "-s", "-l", "-t"},
                                         {"--abbrev"}, {"-L", "--date", "--ignore-rev", "--ignore-revs-file"}))));
    t.append(row("git ls-files",
                 flags({"--cached", "-c", "--deleted", "-d", "--modified", "-m", "--others", "-o", "--ignored", "-i",
                        "--stage", "-s", "--killed", "-k", "--unmerged", "-u", "--directory", "--no-empty-directory",
                        "--eol", "--full-name", "--debug", "-z", "-t", "-v", "-f", "--exclude-standard",
                        "--error-unmatch", "--recurse-submodules"},
                       {"--abbrev"}, {"--exclude", "-x", "--exclude-from", "-X", "--exclude-per-directory"})));
    // "--get" is part of the key and must be the third word. "git config --get user.name" finds
    // this row, while "git config user.name x", which writes a value, does not.
    t.append(row("git config --get",
                 flags({"--local", "--global", "--system", "--worktree", "--bool", "--int", "--bool-or-int", "--path",
                        "--expiry-date", "-z", "--null", "--name-only", "--show-origin", "--show-scope"},
                       {}, {"--default", "--type"})));
    // Must stand before the "git remote" row, whose key is a prefix of this one. In the other
    // order "git remote show origin" would reach remoteDangerous, which refuses the word "show".
    t.append(row("git remote show", flags({"-n"}), remoteShowDangerous));
    t.append(row("git remote", flags({"-v", "--verbose"}), remoteDangerous));
    t.append(row("git merge-base", flags({"--is-ancestor", "--fork-point", "--octopus", "--independent", "--all"})));
    t.append(row("git rev-parse",
                 flags({"--verify", "--abbrev-ref", "--symbolic", "--symbolic-full-name", "--show-toplevel",
                        "--show-cdup", "--show-prefix", "--git-dir", "--git-common-dir", "--absolute-git-dir",
                        "--show-superproject-working-tree", "--is-inside-work-tree", "--is-inside-git-dir",
                        "--is-bare-repository", "--is-shallow-repository", "--is-shallow-update", "--path-prefix"},
                       {}, {"--short"})));
    t.append(row("git rev-list",
                 merged({&refSelection, &dateRange, &count, &people},
                        flags({"--count", "--reverse", "--first-parent", "--ancestry-path", "--merges", "--no-merges",
                               "--no-min-parents", "--no-max-parents", "--walk-reflogs", "--oneline",
                               "--abbrev-commit", "--full-history", "--dense", "--sparse", "--source", "--graph"},
                              {"--min-parents", "--max-parents", "--skip", "--max-age", "--min-age", "--abbrev"},
                              {"--pretty", "--format"}))));
    t.append(row("git describe", flags({"--tags", "--long", "--always", "--contains", "--first-match", "--exact-match",
                                        "--dirty", "--broken"},
                                       {"--abbrev", "--candidates"}, {"--match", "--exclude"})));
    t.append(row("git cat-file", flags({"-t", "-s", "-p", "-e", "--batch-check", "--allow-undetermined-type"})));
    t.append(row("git for-each-ref", flags({}, {"--count"},
                                           {"--format", "--sort", "--contains", "--no-contains", "--merged",
                                            "--no-merged", "--points-at"})));
    // The capital -O and its long form --open-files-in-pager are not listed, because they start a
    // pager program; the lower-case -o only prints the matching parts.
    t.append(row("git grep",
                 flags({"-E", "--extended-regexp", "-G", "--basic-regexp", "-F", "--fixed-strings", "-P",
                        "--perl-regexp", "-i", "--ignore-case", "-v", "--invert-match", "-w", "--word-regexp", "-n",
                        "--line-number", "-c", "--count", "-l", "--files-with-matches", "-L", "--files-without-match",
                        "-h", "-H", "--heading", "--break", "--full-name", "--color", "--no-color", "-o",
                        "--only-matching", "--and", "--or", "--not", "--untracked", "--no-index",
                        "--recurse-submodules", "--cached", "-q", "--quiet"},
                       {"-A", "--after-context", "-B", "--before-context", "-C", "--context", "--max-depth",
                        "--threads"},
                       {"-e"})));
    t.append(row("git stash show", merged({&statistics, &colour, &patch},
                                          flags({"--word-diff"}, {"--abbrev"}, {"--word-diff-regex", "--diff-filter"}))));
    t.append(row("git worktree list", flags({"--porcelain", "-v", "--verbose"}, {}, {"--expire"})));
    // Flags that create, replace or delete tags, such as -a, -f and -d, are not listed. A bare
    // name would create a tag without any flag, which is why the predicate is needed as well.
    t.append(row("git tag",
                 flags({"-l", "--list", "--column", "--no-column", "-i", "--ignore-case"}, {"-n"},
                       {"--contains", "--no-contains", "--merged", "--no-merged", "--sort", "--format", "--points-at"}),
                 tagDangerous));
    // --merged and --no-merged have no value type because their commit is optional; a word after
    // them is left to branchDangerous. Flags that delete, rename or force, such as -d, -m and -f,
    // are not listed.
    t.append(row("git branch",
                 flags({"-l", "--list", "-a", "--all", "-r", "--remotes", "-v", "-vv", "--verbose", "--color",
                        "--no-color", "--column", "--no-column", "--no-abbrev", "--merged", "--no-merged",
                        "--show-current", "-i", "--ignore-case"},
                       {"--abbrev"}, {"--contains", "--no-contains", "--points-at", "--sort"}),
                 branchDangerous));
    return t;
}

CommandTable buildRipgrep() {
    // --pre is not listed, because it runs a program on the files being searched. "--" is entered
    // like a flag without a value.
    return {row("rg", flags({"-i", "--ignore-case", "-S", "--smart-case", "-F", "--fixed-strings", "-w",
                             "--word-regexp", "-v", "--invert-match", "-c", "--count", "-l", "--files-with-matches",
                             "--files-without-match", "-n", "--line-number", "-o", "--only-matching", "-H", "-h",
                             "--heading", "--no-heading", "-q", "--quiet", "--column", "--type-list", "--hidden",
                             "--no-ignore", "-u", "-a", "--text", "-z", "-L", "--follow", "--json", "--stats",
                             "--help", "--version", "--debug", "--"},
                            {"-A", "--after-context", "-B", "--before-context", "-C", "--context", "-m",
                             "--max-count", "-d", "--max-depth"},
                            {"-e", "--regexp", "-f", "-g", "--glob", "-t", "--type", "-T", "--type-not",
                             "--color"}))};
}

CommandTable buildPyright() {
    // The final false switches off stopsAtDoubleDash, which is on by default; besides this row
    // only base64 does so.
    return {row("pyright",
                flags({"--outputjson", "--stats", "--verbose", "--version", "--dependencies", "--warnings"}, {},
                      {"--project", "-p", "--pythonversion", "--pythonplatform", "--typeshedpath", "--venvpath",
                       "--level"}),
                pyrightDangerous, false)};
}

CommandTable buildDocker() {
    // Both words belong to the key, so "docker run" or "docker exec" finds no row here.
    return {row("docker logs", flags({"--follow", "-f", "--timestamps", "-t", "--details"}, {},
                                     {"--tail", "-n", "--since", "--until"})),
            row("docker inspect", flags({"--size", "-s"}, {}, {"--format", "-f", "--type"}))};
}

CommandTable buildAllowlist() {
    // Starts from a copy of the git table; the rows hold shared pointers, so their configs are
    // shared and not rebuilt. This runs while the static table in commandAllowlist is being
    // initialised, so nothing called from here may call commandAllowlist: re-entering that
    // initialisation is undefined behaviour.
    CommandTable t = gitReadOnlyCommands();
    // "--preserve-date" and "-p" are left out: file restores the access time by rewriting both
    // times of the file it read, which drops their sub-second part (a write to the file).
    t.append(row("file",
                 flags({"--brief", "-b", "--mime", "-i", "--mime-type", "--mime-encoding", "--apple", "--check-encoding",
                        "-c", "--print0", "-0", "--help", "--version", "-v", "--no-dereference", "-h", "--dereference",
                        "-L", "--keep-going", "-k", "--list", "-l", "--no-buffer", "-n", "--raw", "-r", "-s", "--special-files", "--uncompress", "-z"},
                       {}, {"--exclude", "--exclude-quiet", "-f", "-F", "--separator", "--magic-file", "-m"})));
    // -i, which edits files in place, and -f, which takes the script from a file, are not listed.
    // A script given on the command line can still write files or, in GNU sed, run commands, so
    // sedDangerous has the script checked too.
    t.append(row("sed",
                 flags({"--quiet", "--silent", "-n", "--regexp-extended", "-r", "--posix", "-E", "--zero-terminated",
                        "-z", "--separate", "-s", "--unbuffered", "-u", "--debug", "--help", "--version"},
                       {"--line-length", "-l"}, {"--expression", "-e"}),
                 sedDangerous));
    // -o and --output, which write the result to a file, and --compress-program, which runs a
    // program, are not listed.
    t.append(row("sort",
                 flags({"--ignore-leading-blanks", "-b", "--dictionary-order", "-d", "--ignore-case", "-f",
                        "--general-numeric-sort", "-g", "--human-numeric-sort", "-h", "--ignore-nonprinting", "-i",
                        "--month-sort", "-M", "--numeric-sort", "-n", "--random-sort", "-R", "--reverse", "-r",
                        "--stable", "-s", "--unique", "-u", "--version-sort", "-V", "--zero-terminated", "-z",
                        "--check", "-c", "--check-char-order", "-C", "--merge", "-m", "--help", "--version"},
                       {"--parallel", "--batch-size"},
                       {"--sort", "--key", "-k", "--field-separator", "-t", "--buffer-size", "-S"})));
    // -P is not listed, because it names the pager program that man starts.
    t.append(row("man", flags({"-a", "--all", "-d", "-f", "--whatis", "-h", "-k", "--apropos", "-w"}, {},
                              {"-l", "-S", "-s"})));
    t.append(row("help", flags({"-d", "-m", "-s"})));
    t.append(row("netstat", flags({"-a", "-L", "-l", "-n", "-g", "-i", "-s", "-r", "-m", "-v"}, {}, {"-f", "-I"})));
    t.append(row("ps",
                 flags({"-e", "-A", "-a", "-d", "-N", "--deselect", "-f", "-F", "-l", "-j", "-y", "-w", "-ww", "-c",
                        "-H", "--forest", "--headers", "--no-headers", "-L", "-T", "-m", "--help", "--info", "-V",
                        "--version"},
                       {"--width"},
                       {"-n", "--sort", "-C", "-G", "-g", "-p", "--pid", "-q", "--quick-pid", "-s", "--sid", "-t",
                        "--tty", "-U", "-u", "--user"}),
                 psDangerous));
    // The empty braces stand for no predicate and are there only so that the last argument can be
    // given.
    t.append(row("base64",
                 flags({"-d", "-D", "--decode", "--ignore-garbage", "-h", "--help", "--version"},
                       {"-b", "--break", "-w", "--wrap"}, {"-i", "--input"}),
                 {}, false));
    t.append(row("grep",
                 flags({"-F", "--fixed-strings", "-G", "--basic-regexp", "-E", "--extended-regexp", "-P",
                        "--perl-regexp", "-i", "--ignore-case", "--no-ignore-case", "-v", "--invert-match", "-w",
                        "--word-regexp", "-x", "--line-regexp", "-c", "--count", "-L", "--files-without-match", "-l",
                        "--files-with-matches", "-o", "--only-matching", "-q", "--quiet", "--silent", "-s",
                        "--no-messages", "-b", "--byte-offset", "-H", "--with-filename", "-h", "--no-filename", "-n",
                        "--line-number", "-T", "--initial-tab", "-u", "--unix-byte-offsets", "-Z", "--null", "-z",
                        "--null-data", "--no-group-separator", "-a", "--text", "-r", "--recursive", "-R",
                        "--dereference-recursive", "--line-buffered", "-U", "--binary", "--help", "-V", "--version"},
                       {"-m", "--max-count", "-A", "--after-context", "-B", "--before-context", "-C", "--context"},
                       {"-e", "--regexp", "-f", "--file", "--color", "--colour", "--label", "--group-separator",
                        "--binary-files", "-D", "--devices", "-d", "--directories", "--exclude", "--exclude-from",
                        "--exclude-dir", "--include"})));
    t.append(ripgrepReadOnlyCommands());
    // One map serves the three checksum commands, so a flag added here is accepted for all of
    // them. Their -c reads a list of checksums and compares, without writing.
    auto sums = std::make_shared<const FlagMap>(
        flags({"-b", "--binary", "-t", "--text", "-c", "--check", "--ignore-missing", "--quiet", "--status",
               "--strict", "-w", "--warn", "--tag", "-z", "--zero", "--help", "--version"}));
    t.append(row("sha256sum", sums));
    t.append(row("sha1sum", sums));
    t.append(row("md5sum", sums));
    // -o is not listed, because it sends the listing to a file instead of standard output.
    t.append(row("tree",
                 flags({"-a", "-d", "-l", "-f", "-x", "--gitignore", "--ignore-case", "--matchdirs", "--metafirst",
                        "--prune", "--info", "--noreport", "-q", "-N", "-Q", "-p", "-u", "-g", "-s", "-h", "--si",
                        "--du", "-D", "-F", "--inodes", "--device", "-v", "-t", "-c", "-U", "-r", "--dirsfirst",
                        "--filesfirst", "-i", "-A", "-S", "-n", "-C", "-X", "-J", "--nolinks", "--hyperlink",
                        "--fromfile", "--fromtabfile", "--fflinks", "--help", "--version"},
                       {"-L", "--filelimit"},
                       {"-P", "-I", "--gitfile", "--infofile", "--charset", "--timefmt", "--sort", "-H", "--hintro",
                        "--houtro", "-T", "--scheme", "--authority"})));
    // -s and --set, which change the clock, are not listed. The same change can be made with a
    // bare operand, which the flag table does not describe, so dateDangerous looks for it.
    t.append(row("date",
                 flags({"-u", "--utc", "--universal", "-I", "-R", "--rfc-email", "--debug", "--help", "--version"}, {},
                       {"-d", "--date", "-r", "--reference", "--iso-8601", "--rfc-3339"}),
                 dateDangerous));
    // An operand would rename the machine, so this row alone carries a pattern for the whole
    // command, which allows nothing but flags after the name. "hostname -f" matches and "hostname
    // box" does not; a cluster such as "-fs" fails too, since one dash takes one letter. The
    // pattern would let -F through, which reads a new name from a file, but the flag list does not
    // contain it.
    t.append(row("hostname",
                 flags({"-f", "--fqdn", "--long", "-s", "--short", "-i", "--ip-address", "-I", "--all-ip-addresses",
                        "-a", "--alias", "-d", "--domain", "-A", "--all-fqdns", "-v", "--verbose", "-h", "--help",
                        "-V", "--version"}),
                 {}, true,
                 std::make_shared<const EcmaRegex>(QStringLiteral(R"(^hostname(?:\s+(?:-[a-zA-Z]|--[a-zA-Z-]+))*\s*$)"))));
    // -o and --output are not listed, because they write the selected nodes to a file.
    t.append(row("info", flags({"-a", "--all", "-w", "--where", "--location", "--show-options", "--vi-keys",
                                "--subnodes", "-h", "--help", "--usage", "--version"},
                               {}, {"-f", "--file", "-d", "--directory", "-n", "--node", "-k", "--apropos"})));
    // Plus options are not part of this flag list; the predicate handles the one that is refused.
    t.append(row("lsof",
                 flags({"-?", "-h", "-v", "-a", "-b", "-C", "-l", "-n", "-N", "-O", "-P", "-Q", "-R", "-t", "-U", "-V",
                        "-X", "-H", "-E", "-F", "-g", "-i", "-K", "-L", "-o", "-r", "-s", "-S", "-T", "-x"},
                       {}, {"-A", "-c", "-d", "-e", "-k", "-p", "-u"}),
                 lsofDangerous));
    t.append(row("pgrep",
                 flags({"-l", "--list-name", "-a", "--list-full", "-v", "--inverse", "-w", "--lightweight", "-c",
                        "--count", "-f", "--full", "-i", "--ignore-case", "-n", "--newest", "-o", "--oldest", "-x",
                        "--exact", "-L", "--logpidfile", "--help", "-V", "--version"},
                       {},
                       {"-d", "--delimiter", "-g", "--pgroup", "-G", "--group", "-O", "--older", "-P", "--parent",
                        "-s", "--session", "-t", "--terminal", "-u", "--euid", "-U", "--uid", "-F", "--pidfile",
                        "-r", "--runstates", "--ns", "--nslist"})));
    // The flags alone say little here, since the operand decides what is sent to the terminal;
    // tputDangerous checks it.
    t.append(row("tput", flags({"-V", "-x"}, {}, {"-T"}), tputDangerous));
    // -K, which closes sockets, and -D, which dumps socket data to a file, are not listed.
    t.append(row("ss",
                 flags({"-h", "--help", "-V", "--version", "-n", "--numeric", "-r", "--resolve", "-a", "--all", "-l",
                        "--listening", "-o", "--options", "-e", "--extended", "-m", "--memory", "-p", "--processes",
                        "-i", "--info", "-s", "--summary", "-4", "--ipv4", "-6", "--ipv6", "-0", "--packet", "-t",
                        "--tcp", "-M", "--mptcp", "-S", "--sctp", "-u", "--udp", "-d", "--dccp", "-w", "--raw", "-x",
                        "--unix", "--tipc", "--vsock", "-Z", "--context", "-z", "--contexts", "-b", "--bpf", "-E",
                        "--events", "-H", "--no-header", "-O", "--oneline", "--tipcinfo", "--tos", "--cgroup",
                        "--inet-sockopt"},
                       {}, {"-f", "--family", "-A", "--query", "--socket"})));
    // -x and -X, which run a command on the results, and -l, which calls ls, are not listed. The
    // map is shared because fdfind is the same program under the name that Debian gives it.
    auto fd = std::make_shared<const FlagMap>(flags(
        {"-h", "--help", "-V", "--version", "-H", "--hidden", "-I", "--no-ignore", "--no-ignore-vcs",
         "--no-ignore-parent", "-s", "--case-sensitive", "-i", "--ignore-case", "-g", "--glob", "--regex", "-F",
         "--fixed-strings", "-a", "--absolute-path", "-L", "--follow", "-p", "--full-path", "-0", "--print0", "-1",
         "-q", "--quiet", "--show-errors", "--strip-cwd-prefix", "--one-file-system", "--prune", "--no-require-git"},
        {"-d", "--max-depth", "--min-depth", "--exact-depth", "-j", "--threads", "--max-results", "--batch-size"},
        {"-t", "--type", "-e", "--extension", "-S", "--size", "--changed-within", "--changed-before", "-o", "--owner",
         "-E", "--exclude", "--ignore-file", "-c", "--color", "--max-buffer-time", "--search-path",
         "--base-directory", "--path-separator", "--hyperlink", "--and", "--format"}));
    t.append(row("fd", fd));
    t.append(row("fdfind", fd));
    // The pyright and docker tables are added whole, so a row added to either also enters the full
    // allowlist.
    t.append(pyrightReadOnlyCommands());
    t.append(dockerReadOnlyCommands());
    return t;
}

}  // namespace

const CommandTable &gitReadOnlyCommands() {
    // A function-local static is built once, on the first call, and C++ guards that step against
    // concurrent callers. It also lets buildAllowlist use the other tables without depending on
    // the order in which file-scope objects are initialised. Callers may keep the reference until
    // the program exits.
    static const CommandTable t = buildGit();
    return t;
}
const CommandTable &ripgrepReadOnlyCommands() {
    static const CommandTable t = buildRipgrep();
    return t;
}
const CommandTable &pyrightReadOnlyCommands() {
    static const CommandTable t = buildPyright();
    return t;
}
const CommandTable &dockerReadOnlyCommands() {
    static const CommandTable t = buildDocker();
    return t;
}
const CommandTable &commandAllowlist() {
    static const CommandTable t = buildAllowlist();
    return t;
}

// The result points into the given table, so it is valid only while that table lives unchanged; a
// temporary must not be passed. Null means that no key fits, which includes an empty word list.
// Words are compared exactly and from the start, so "git -C dir log" finds nothing: its second
// word is "-C", not "log".
const CommandTableRow *findCommandRow(const CommandTable &table, const QStringList &words) {
    for (const CommandTableRow &r : table) {
        const QStringList keyWords = r.key.split(QLatin1Char(' '));
        // Besides skipping keys that are too long, this keeps the index into words within range in
        // the loop below.
        if (words.size() < keyWords.size()) continue;
        bool same = true;
        for (qsizetype i = 0; i < keyWords.size() && same; ++i) same = keyWords.at(i) == words.at(i);
        // The first fit wins, not the longest. For "git remote show origin" both remote keys fit,
        // and the table order makes "git remote show" the answer.
        if (same) return &r;
    }
    return nullptr;
}

}  // namespace tl
