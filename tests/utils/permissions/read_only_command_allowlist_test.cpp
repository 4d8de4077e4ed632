/*
 * Tests, by exact command lines, the table that decides which shell commands count as read-only.
 * allowlistAccepts joins the steps: split the command into words, find its row, check the flags,
 * then apply the row's optional pattern and predicate; a refusal at one step is final. Separate
 * tests look at table sizes and order, the row lookup and single flag values. The search for
 * network paths takes the raw command and does not go through allowlistAccepts.
 */
#include <gtest/gtest.h>

#include "utils/bash/shell_tokens.h"
#include "utils/ecma_regex.h"
#include "utils/permissions/read_only_command_allowlist.h"
#include "utils/permissions/read_only_command_validation.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

QStringList allowlistWordsOf(const QString &command) {
    QStringList words;
    for (const ShellToken &t : tokenizeShell(command)) words.append(shellTokenText(t));
    return words;
}

// The table part of the read-only decision: row lookup, flag validation, pattern and predicate.
bool allowlistAccepts(const QString &command) {
    const QStringList words = allowlistWordsOf(command);
    const CommandTableRow *row = findCommandRow(commandAllowlist(), words);
    if (!row) return false;
    // The number of words in the key is where the arguments begin: "git remote show" gives 3, so
    // in "git remote show origin" flag checking starts at "origin".
    const qsizetype n = row->key.split(' ').size();
    if (!validateFlags(words, n, *row->config, words.first())) return false;
    // The pattern sees the command as typed, quotes and spacing included, whereas flags are
    // checked word by word.
    if (row->config->commandPattern && !row->config->commandPattern->test(command)) return false;
    // Here true means refuse, the opposite sense of the two checks above. The predicate also gets
    // the arguments without the key words.
    if (row->config->argumentsAreDangerous && row->config->argumentsAreDangerous(command, words.mid(n)))
        return false;
    return true;
}

// The expected answer belongs to whichever function a test calls: for the command tables true
// means the command passes, but in the network path table it means such a path was found.
struct TableCase {
    const char *command;
    bool accepted;
};

}  // namespace

TEST(ReadOnlyCommandAllowlist, TablesHaveTheirRowsInLookupOrder) {
    EXPECT_EQ(gitReadOnlyCommands().size(), 24);
    EXPECT_EQ(commandAllowlist().size(), 50);
    EXPECT_EQ(commandAllowlist().first().key, "git diff");
    EXPECT_EQ(commandAllowlist().last().key, "docker inspect");
    // A merged row is the same record as in its own table.
    EXPECT_EQ(commandAllowlist().at(0).config, gitReadOnlyCommands().at(0).config);
    // Rows missing from this map, such as the git ones, are skipped by the loop. Adding or
    // removing a flag in a listed row means changing its number here.
    const QHash<QString, int> expectedFlagCounts{
        {"file", 37},   {"sed", 20},       {"sort", 45},   {"man", 12},     {"help", 3},      {"netstat", 12},
        {"ps", 42},     {"base64", 13},    {"grep", 84},   {"rg", 61},      {"sha256sum", 17}, {"sha1sum", 17},
        {"md5sum", 17}, {"tree", 62},      {"date", 15},   {"hostname", 21}, {"info", 20},    {"lsof", 37},
        {"pgrep", 49},  {"tput", 3},       {"ss", 67},     {"fd", 65},      {"fdfind", 65},   {"pyright", 13},
        {"docker logs", 9}, {"docker inspect", 5}};
    for (const CommandTableRow &r : commandAllowlist()) {
        if (!expectedFlagCounts.contains(r.key)) continue;
        EXPECT_EQ(r.config->allowedFlags->size(), expectedFlagCounts.value(r.key)) << r.key.toStdString();
    }
    const CommandTableRow *fd = findCommandRow(commandAllowlist(), {"fd"});
    const CommandTableRow *fdfind = findCommandRow(commandAllowlist(), {"fdfind"});
    ASSERT_TRUE(fd && fdfind);
    EXPECT_EQ(fd->config->allowedFlags, fdfind->config->allowedFlags);
    // For these two, words after "--" are still checked as flags: "base64 -- -x" is refused below,
    // while "grep -- -Y" passes.
    EXPECT_FALSE(findCommandRow(commandAllowlist(), {"base64"})->config->stopsAtDoubleDash);
    EXPECT_FALSE(findCommandRow(commandAllowlist(), {"pyright"})->config->stopsAtDoubleDash);
}

TEST(ReadOnlyCommandAllowlist, LookupTakesTheFirstMatchingKey) {
    // "git remote" fits this command too, so the longer key has to stand earlier in the table;
    // otherwise "show" would be taken as an argument.
    EXPECT_EQ(findCommandRow(commandAllowlist(), allowlistWordsOf("git remote show origin"))->key, "git remote show");
    EXPECT_EQ(findCommandRow(commandAllowlist(), allowlistWordsOf("git remote -v"))->key, "git remote");
    EXPECT_EQ(findCommandRow(commandAllowlist(), allowlistWordsOf("git log --oneline"))->key, "git log");
    EXPECT_EQ(findCommandRow(commandAllowlist(), allowlistWordsOf("docker logs -f web"))->key, "docker logs");
    EXPECT_EQ(findCommandRow(commandAllowlist(), allowlistWordsOf("git config --get user.name"))->key, "git config --get");
    // Words are compared whole and in place: "--get-all" is not "--get", and "-C dir" between git
    // and log prevents a match.
    for (const char *none : {"docker ps", "git stash", "git worktree", "git config user.name",
                             "git config --get-all x", "git -C dir log", "git stash pop"})
        EXPECT_EQ(findCommandRow(commandAllowlist(), allowlistWordsOf(none)), nullptr) << none;
}

// How a value is attached matters. "--sort=-committerdate" passes while the separate word
// "-committerdate" is refused; yet "--since=-1h" for docker logs is refused too, so the equals
// sign is no general exemption. In a bundle, a flag that takes a value is refused: "-rn" passes,
// "-rk 2" does not, "-r -k 2" does. Attached numbers for grep need digits to the end, as in "-A3"
// against "-A3x".
TEST(ReadOnlyCommandValidation, FlagValidationTable) {
    const TableCase cases[] = {
        // operands, empty tokens, "--"
        {"grep foo", true},
        {"grep foo '' bar", true},
        {"grep - x", true},
        {"grep -/path x", true},
        {"grep -+x y", true},
        {"grep -- -Y", true},
        {"base64 -- -x", false},
        {"base64 -d -- -x", false},
        // numeric shorthand is git's alone
        {"git log -5", true},
        {"sort -5", false},
        // attached numbers for grep and rg
        {"grep -A3 x", true},
        {"rg -m10 x", true},
        {"grep -A3x y", false},
        // combined short flags
        {"sort -rn", true},
        {"sort -rk 2", false},
        {"sort -r -k 2", true},
        {"rg -i- x", true},
        {"grep -Y x", false},
        // values
        {"grep -e", false},
        {"grep -e -v x", false},
        {"grep -e - x", false},
        {"grep --regexp=foo x", true},
        {"sort --reverse=yes", false},
        {"git log --max-count=abc", false},
        {"git for-each-ref --sort=-committerdate", true},
        {"git for-each-ref --sort -committerdate", false},
        {"docker logs --since=-1h web", false},
        {"git status -uno", false},
        {"git status -u no", true},
    };
    // The command is printed on failure, since the rows share this one line; EXPECT lets the
    // remaining rows run.
    for (const TableCase &c : cases) EXPECT_EQ(allowlistAccepts(c.command), c.accepted) << c.command;
}

// An empty value is fine for a string but not for a number, and char_ takes a single character.
// The braces and eof kinds want an exact text, so "{ }" and "eof" fail. A flag of kind none takes
// no value.
TEST(ReadOnlyCommandValidation, FlagArgumentKinds) {
    EXPECT_FALSE(validateFlagArgument("x", FlagArgType::none));
    EXPECT_TRUE(validateFlagArgument("42", FlagArgType::number));
    EXPECT_FALSE(validateFlagArgument("4x", FlagArgType::number));
    EXPECT_FALSE(validateFlagArgument("", FlagArgType::number));
    EXPECT_TRUE(validateFlagArgument("", FlagArgType::string));
    EXPECT_TRUE(validateFlagArgument(",", FlagArgType::char_));
    EXPECT_FALSE(validateFlagArgument(",,", FlagArgType::char_));
    EXPECT_TRUE(validateFlagArgument("{}", FlagArgType::braces));
    EXPECT_FALSE(validateFlagArgument("{ }", FlagArgType::braces));
    EXPECT_TRUE(validateFlagArgument("EOF", FlagArgType::eof));
    EXPECT_FALSE(validateFlagArgument("eof", FlagArgType::eof));
    EXPECT_EQ(flagArgTypeDebugText(FlagArgType::char_), "FlagArgType.char");
    // Combined flags ignore an inline value; start index 0 validates bare arguments.
    const ExternalCommandConfig &sort = *findCommandRow(commandAllowlist(), {"sort"})->config;
    EXPECT_TRUE(validateFlags({"-rn=c"}, 0, sort));
    EXPECT_TRUE(validateFlags({}, 0, sort));
}

// Position and bundling matter in these rows. In "tput -T clear cols" the word "clear" is the
// value of -T, so the capability is "cols" and the line passes; in "tput -T xterm reset" it is
// "reset" and the line is refused. "file -bp" is refused like --preserve-date, whose short form -p
// sits in the bundle. For ps the dash decides: "-e" passes, a bare "e" does not.
TEST(ReadOnlyCommandAllowlist, RowPredicatesAndPatterns) {
    const TableCase cases[] = {
        {"sha1sum -c sums.txt", true},
        {"file --preserve-date a.txt", false},
        {"file -bp a.txt", false},
        {"file -b --mime-type a.txt", true},
        {"md5sum --tag f", true},
        {"fdfind -H -e rs", true},
        {"date +%s", true},
        {"date -d yesterday +%F", true},
        {"date 12", false},
        {"date -u 12", false},
        {"date --iso-8601 x", true},
        {"hostname", true},
        {"hostname -f", true},
        {"hostname --fqdn -s", true},
        {"hostname box1", false},
        {"hostname -fs", false},
        {"ps aux", true},
        {"ps -ef", true},
        {"ps -e", true},
        {"ps e", false},
        {"ps auxe", false},
        {"lsof -p 123", true},
        {"lsof +m", false},
        {"lsof +mfile", false},
        {"lsof +D dir", true},
        {"tput cols", true},
        {"tput clear", false},
        {"tput -S", false},
        {"tput -xS", false},
        {"tput -T xterm reset", false},
        {"tput -- init", false},
        {"tput -T clear cols", true},
        {"pyright --outputjson src", true},
        {"pyright -w", false},
        {"sed -n 1p f", true},
        {"sed -i s/a/b/ f", false},
        {"docker logs -f web", true},
        {"docker inspect --format '{{.Id}}' web", true},
    };
    for (const TableCase &c : cases) EXPECT_EQ(allowlistAccepts(c.command), c.accepted) << c.command;
}

// A bare name given to git tag or git branch would create something, so it needs a listing flag
// beside it: "git branch --merged main topic" passes, "git branch topic" and "git branch -- topic"
// do not. "git remote show" needs exactly one name; none or two are refused.
TEST(GitReadOnlyCommands, GitRowsTable) {
    const TableCase cases[] = {
        {"git log -5 --oneline", true},
        {"git log --format=%H -n 3", true},
        {"git log --output=x", false},
        {"git config --get user.name", true},
        {"git stash list", true},
        {"git stash show -p", true},
        {"git remote", true},
        {"git remote -v", true},
        {"git remote add up x", false},
        {"git remote show origin", true},
        {"git remote show -n origin", true},
        {"git remote show", false},
        {"git remote show a b", false},
        {"git reflog", true},
        {"git reflog show HEAD", true},
        {"git reflog expire --all", false},
        {"git reflog delete x", false},
        {"git tag", true},
        {"git tag -l", true},
        {"git tag --list 'rel*'", true},
        {"git tag --contains abc", true},
        {"git tag rel2", false},
        {"git tag -n 3", true},
        {"git branch", true},
        {"git branch -a", true},
        {"git branch -vv", true},
        {"git branch -al topic", true},
        {"git branch --contains abc", true},
        {"git branch --merged main topic", true},
        {"git branch topic", false},
        {"git branch -- topic", false},
        {"git branch -d topic", false},
        {"git for-each-ref --sort=-committerdate", true},
        {"git diff --stat HEAD~1", true},
        {"git show --stat HEAD", true},
        {"git blame -L 1,2 f", true},
        {"git status --porcelain", true},
    };
    for (const TableCase &c : cases) EXPECT_EQ(allowlistAccepts(c.command), c.accepted) << c.command;
}

TEST(ReadOnlyCommandValidation, VulnerableUncPaths) {
    const TableCase cases[] = {
        {R"(cat \\server\share\f)", true},
        {"cat //server/share/f", true},
        {"//server/share", true},
        {"curl https://example.com/x", false},
        {R"(cat \\/host/x)", true},
        {"cat host@SSL@443/x", true},
        {"cat host@443@SSL/x", true},
        {"cat x/davwwwroot/y", true},
        {"cat src/a.txt /etc/hosts ../b", false},
        {"", false},
    };
    for (const TableCase &c : cases) EXPECT_EQ(containsVulnerableUncPath(c.command), c.accepted) << c.command;
}

}  // namespace TL_UNITY_ID
