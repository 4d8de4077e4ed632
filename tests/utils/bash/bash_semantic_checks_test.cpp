/*
 * Hands hand-built commands to checkBashSemantics and compares the message it returns, with "ok"
 * standing for no message. Nothing is parsed here, so the tables can put a placeholder, a raw
 * "$(id)" or an empty word at any position in argv. Rows go through check1, which wraps argv with
 * cmd and calls check; cases with env values, redirects or several commands call check directly.
 */
#include <gtest/gtest.h>

#include "utils/bash/bash_semantic_checks.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// The text is argv joined by single blanks without quoting, so word boundaries are lost in it: {"a
// b"} and {"a", "b"} give the same text. Cases that depend on a boundary have to rely on argv.
BashSimpleCommand cmd(const QStringList& argv, const QStringList& env = {}, const QStringList& redirects = {}) {
    BashSimpleCommand c;
    c.argv = argv;
    for (const auto& v : env) c.envVars.append(BashEnvVar{v});
    for (const auto& r : redirects) c.redirects.append(BashRedirect{r});
    c.text = argv.join(QLatin1Char(' '));
    return c;
}

std::string check(const QList<BashSimpleCommand>& commands) {
    return checkBashSemantics(commands).message.value_or(QStringLiteral("ok")).toStdString();
}

// The message for one command given as its argv words.
std::string check1(const QStringList& argv) { return check({cmd(argv)}); }

// Starts with the closing quote of the command name, so "'eval" plus this reads 'eval' evaluates
// arguments as shell code. The tables wrap it in std::string because a literal and a char pointer
// can't be added.
const char* kEval = "' evaluates arguments as shell code";

}  // namespace

TEST(BashSemanticChecks, EmptyInputsPass) {
    EXPECT_EQ(check({}), "ok");
    // Commands without argv do occur, for instance for a line that is just a redirect, so the
    // checks must cope with a missing argv[0].
    EXPECT_EQ(check({cmd({}), cmd({}, {}, {"out"})}), "ok");
    EXPECT_EQ(check({cmd({"ls", "-la"}), cmd({"git", "status"})}), "ok");
}

TEST(BashSemanticChecks, WrappersAreLookedThrough) {
    // The word eval works as a probe: its message appears when the wrapper and its options have
    // been skipped and eval is taken as the command name. For timeout that means stepping over
    // options, their values and the duration, so "-s KILL 10 eval" ends at eval. Options or
    // durations that can't be read with certainty, such as -z or 5x, give a message of their own
    // instead of a guess. The nohup row shows that wrappers are peeled off one after another.
    const struct {
        QStringList argv;
        std::string expected;
    } cases[] = {
        {{"timeout", "5", "eval", "x"}, "'eval" + std::string(kEval)},
        {{"timeout", "-s", "KILL", "10", "eval"}, "'eval" + std::string(kEval)},
        {{"timeout", "--signal=TERM", "1.5m", "eval"}, "'eval" + std::string(kEval)},
        {{"timeout", "-kTERM", "-v", "--foreground", "3", "ls"}, "ok"},
        {{"timeout", "--kill-after", "x"}, "ok"},
        {{"timeout", "5x", "cmd"}, "timeout duration '5x' cannot be statically analyzed"},
        {{"timeout", "--help", "5", "cmd"}, "timeout with --help flag cannot be statically analyzed"},
        {{"timeout", "-z", "5", "cmd"}, "timeout with -z flag cannot be statically analyzed"},
        {{"nice", "-n", "10", "eval"}, "'eval" + std::string(kEval)},
        {{"nice", "-5", "eval"}, "'eval" + std::string(kEval)},
        {{"nice", "eval"}, "'eval" + std::string(kEval)},
        {{"nice", "$(id)", "make"}, "nice argument '$(id)' contains expansion — cannot statically determine wrapped command"},
        {{"env"}, "ok"},
        {{"env", "-i", "PATH=/bin", "sh", "-c", "x"}, "ok"},
        {{"env", "-u", "X", "eval"}, "'eval" + std::string(kEval)},
        {{"env", "-S", "a b"}, "env with -S flag cannot be statically analyzed"},
        {{"stdbuf", "-oL", "eval"}, "'eval" + std::string(kEval)},
        {{"stdbuf", "-o", "L", "--error=0", "eval"}, "'eval" + std::string(kEval)},
        {{"stdbuf", "eval"}, "ok"},  // no option skipped: the name stays stdbuf
        {{"stdbuf", "-x", "eval"}, "stdbuf with -x flag cannot be statically analyzed"},
        {{"nohup", "time", "nice", "-n", "5", "eval", "x"}, "'eval" + std::string(kEval)},
        {{"time"}, "ok"},
    };
    // The comparison is on the full message, so rewording a message in the checks means changing
    // these tables too.
    for (const auto& c : cases) EXPECT_EQ(check1(c.argv), c.expected) << c.argv.join(' ').toStdString();
}

TEST(BashSemanticChecks, CommandNamesAndBuiltins) {
    // Some builtins depend on their arguments: "command" passes with -v or -V, which just look a
    // name up, and is reported when it would run git. "fc -l" passes, but "-ls" in one cluster is
    // reported. For compgen, -W brings the finding and -A does not. An empty name and a
    // placeholder as name have separate messages.
    const struct {
        QStringList argv;
        std::string expected;
    } cases[] = {
        {{"", "x"}, "Empty command name — argv[0] may not reflect what bash runs"},
        {{"a__TRACKED_VAR__"}, "Command name is runtime-determined (placeholder argv[0])"},
        {{"__CMDSUB_OUTPUT__", "x"}, "Command name is runtime-determined (placeholder argv[0])"},
        {{"-rf"}, "Command appears to be an incomplete fragment"},
        {{"|x"}, "Command appears to be an incomplete fragment"},
        {{"done"}, "Shell keyword 'done' as command name — tree-sitter mis-parse"},
        {{"zmodload", "zsh/system"}, "Zsh builtin 'zmodload' can bypass security checks"},
        {{"source", "x.sh"}, "'source" + std::string(kEval)},
        {{".", "x.sh"}, "'." + std::string(kEval)},
        {{"command", "-v", "git"}, "ok"},
        {{"command", "-V", "git"}, "ok"},
        {{"command", "git"}, "'command" + std::string(kEval)},
        {{"fc", "-l"}, "ok"},
        {{"fc", "-e", "vi"}, "'fc" + std::string(kEval)},
        {{"fc", "-ls"}, "'fc" + std::string(kEval)},
        {{"compgen", "-A", "file"}, "ok"},
        {{"compgen", "-W", "a b"}, "'compgen" + std::string(kEval)},
        {{"let", "x=1"}, "'let" + std::string(kEval)},
        {{"jq", "-n", "system(\"id\")"}, "jq command contains system() function which executes arbitrary commands"},
        {{"jq", "-f", "prog.jq"}, "jq command contains dangerous flags that could execute code or read arbitrary files"},
        {{"jq", "--rawfile", "a", "f"}, "jq command contains dangerous flags that could execute code or read arbitrary files"},
        {{"jq", "--slurpfile=a"}, "jq command contains dangerous flags that could execute code or read arbitrary files"},
        {{"jq", "-fx"}, "ok"},
        {{"jq", ".a"}, "ok"},
        {{"cat", "/proc/self/environ"}, "Accesses /proc/*/environ which may expose secrets"},
        {{"cat", "/proc/1/status"}, "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(check1(c.argv), c.expected) << c.argv.join(' ').toStdString();
    // argv holds nothing but cat here, so the finding can come only from the redirect target.
    EXPECT_EQ(check({cmd({"cat"}, {}, {"/proc/1/environ"})}), "Accesses /proc/*/environ which may expose secrets");
}

TEST(BashSemanticChecks, ArraySubscriptsThatBashEvaluates) {
    // Shared end of the messages for options that take a variable name; the arithmetic and
    // positional NAME messages are worded differently and are spelled out in full.
    const std::string tail = " operand contains array subscript — bash evaluates $(cmd) in subscripts";
    // Bash expands the subscript when it resolves such a name, so x[$(id)] would run id. The name
    // is found as the next word (-v x[1]), fused to the option (-vx[1]) and after a cluster (-ra
    // x[1]). In [[ ]] both sides of -eq and -lt are arithmetic and count, while == compares
    // strings and passes. After "read -p" or "-rp" the next word is the prompt, so brackets in it
    // don't matter.
    const struct {
        QStringList argv;
        std::string expected;
    } cases[] = {
        {{"printf", "-v", "x[$(id)]", "y"}, "'printf -v'" + tail},
        {{"read", "-ra", "x[1]"}, "'read -a' (combined in '-ra')" + tail},
        {{"printf", "-vx[1]", "y"}, "'printf -v' (fused)" + tail},
        {{"test", "-v", "a[1]"}, "'test -v'" + tail},
        {{"[[", "-R", "a[$(id)]"}, "'[[ -R'" + tail},
        {{"wait", "-p", "a[1]"}, "'wait -p'" + tail},
        {{"printf", "-v", "x", "y"}, "ok"},
        {{"[[", "a[1]", "-eq", "1"},
         "'[[ ... -eq ... ]]' operand contains array subscript — bash arithmetically evaluates $(cmd) in subscripts"},
        {{"[[", "1", "-lt", "b[$(id)]"},
         "'[[ ... -lt ... ]]' operand contains array subscript — bash arithmetically evaluates $(cmd) in subscripts"},
        {{"[[", "a", "==", "b[1]"}, "ok"},
        {{"read", "-p", "name[1]", "x"}, "ok"},
        {{"read", "-rp", "name[1]", "x"}, "ok"},
        // In "-pr" the rest of the cluster is the prompt, so the next word is a variable name.
        {{"read", "-pr", "x[1]"}, "'read' positional NAME 'x[1]' contains array subscript — bash evaluates $(cmd) in subscripts"},
        {{"read", "x[1]"}, "'read' positional NAME 'x[1]' contains array subscript — bash evaluates $(cmd) in subscripts"},
        {{"unset", "a[$(id)]"}, "'unset' positional NAME 'a[$(id)]' contains array subscript — bash evaluates $(cmd) in subscripts"},
        {{"unset", "-v", "a[1]"}, "'unset -v'" + tail},
    };
    for (const auto& c : cases) EXPECT_EQ(check1(c.argv), c.expected) << c.argv.join(' ').toStdString();
}

TEST(BashSemanticChecks, HiddenCommentLines) {
    // Blanks between the newline and # don't hide the pattern, and the next two cases apply the
    // same rule to env values and redirect targets.
    EXPECT_EQ(check({cmd({"echo", "a\n  # b"})}),
              "Newline followed by # inside a quoted argument can hide arguments from path validation");
    EXPECT_EQ(check({cmd({"env"}, {"a\n#b"})}),
              "Newline followed by # inside an env var value can hide arguments from path validation");
    EXPECT_EQ(check({cmd({"cat"}, {}, {"x\n\t#"})}),
              "Newline followed by # inside a redirect target can hide arguments from path validation");
    // Here b comes before the # on the second line, so that line doesn't start as a comment and
    // passes.
    EXPECT_EQ(check({cmd({"echo", "a\nb # c"})}), "ok");
    // The first command with a finding decides.
    EXPECT_EQ(check({cmd({"ls"}), cmd({"eval", "x"}), cmd({"zmodload"})}), "'eval" + std::string(kEval));
}

}  // namespace TL_UNITY_ID
