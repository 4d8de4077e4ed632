/*
 * Runs bash lines through the security parser and compares a compact rendering of each result with
 * a literal. Most tests are tables: runCases hands a row to sec, which parses the line and passes
 * the variant to render, so one string pins argv, env values, redirect targets and the refusal
 * reason together. Other tests call the masking and quoting helpers, read the text field of parsed
 * commands, or mutate corpus lines and send what the parser accepts on to the semantic checks.
 */
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include "utils/bash/bash_ast.h"
#include "utils/bash/bash_security_parse.h"
#include "utils/bash/bash_semantic_checks.h"

#include <QFile>

#include <random>
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Renders a parse compactly: every command as [argv words | env values | redirect targets],
// a refusal as "! reason @nodeType", the length refusal as "unavailable".
std::string render(const BashSecurityParse& p) {
    // The two refusals are handled before std::get at the end, which throws if the variant holds
    // anything but BashParseSimple.
    if (std::holds_alternative<BashParseUnavailable>(p)) return "unavailable";
    // nodeType is optional. A refusal without one prints as "@-", which is how the character
    // pre-checks show up in the tables.
    if (const auto* c = std::get_if<BashParseTooComplex>(&p))
        return ("! " + c->reason + " @" + c->nodeType.value_or(QStringLiteral("-"))).toStdString();
    // Words are joined by a bare comma with no escaping, so a comma inside a word looks like a
    // word break: [echo,{a,'b'}] is two words. A trailing comma, as in [echo,], means that the
    // last word is empty.
    QStringList cmds;
    for (const auto& cmd : std::get<BashParseSimple>(p).commands) {
        QString s = QLatin1Char('[') + cmd.argv.join(QLatin1Char(',')) + QLatin1Char(']');
        // The variable name is left out, so "A=1 env" prints as "[env] env:1".
        for (const auto& e : cmd.envVars) s += QStringLiteral(" env:") + e.value;
        // The operator is left out as well: "2>&1" prints as " >1", and "&>/dev/null" looks the
        // same as a plain ">" would.
        for (const auto& r : cmd.redirects) s += QStringLiteral(" >") + r.target;
        cmds << s;
    }
    // With no commands the join gives an empty string. An expected "" therefore means that the
    // line was accepted and yields no command, not that it was refused.
    return cmds.join(QStringLiteral(" ; ")).toStdString();
}

std::string sec(const QString& line) { return render(parseBashForSecurity(line)); }

struct Case {
    const char* line;
    const char* expected;
};

// EXPECT lets the later rows run after a mismatch, and the streamed line names the row. The lines
// are C strings, so fromUtf8 stops at the first NUL; input with an embedded NUL has to be built as
// a QString, as the last test does.
void runCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(sec(QString::fromUtf8(c.line)), c.expected) << c.line;
}

}  // namespace

TEST(BashSecurityParse, EmptyBlankAndLengthLimit) {
    EXPECT_EQ(sec(""), "");
    EXPECT_EQ(sec(" \t "), "");
    // "echo " takes five characters, so the padding brings the line to exactly the limit. The
    // limit is inclusive: this length still parses, and one more character gives "unavailable".
    const QString ok = QStringLiteral("echo ") + QString(kBashSecurityMaxLength - 5, QLatin1Char('a'));
    ASSERT_EQ(ok.size(), kBashSecurityMaxLength);
    // The first six characters are enough to tell an accepted command from either kind of refusal.
    EXPECT_EQ(sec(ok).substr(0, 6), "[echo,");
    EXPECT_EQ(sec(ok + QLatin1Char('a')), "unavailable");
}

TEST(BashSecurityParse, CharacterPreChecks) {
    // Tab and newline pass as separators, while other control characters are refused. A
    // backslash-newline passes after a blank, where it merely separates words, but not straight
    // after "ls", where joining would glue "-la" to the name. "=" counts at the start of a word,
    // so "=ls" is refused and "x==y" is not. The literal "\xc2\xa0" "b" is split because a hex
    // escape would otherwise swallow the b.
    runCases({
        {"echo a\tb\nls", "[echo,a,b] ; [ls]"},
        {"echo a\rb", "! Contains control characters @-"},
        {"echo \x1b[31m", "! Contains control characters @-"},
        {"echo a\xc2\xa0" "b", "! Contains Unicode whitespace @-"},
        {"echo a\xe2\x80\x8b", "! Contains Unicode whitespace @-"},
        {"echo a\\ b", "! Contains backslash-escaped whitespace @-"},
        {"ls \\\n-la", "[ls,-la]"},
        {"ls\\\n-la", "! Contains backslash-escaped whitespace @-"},
        {"ls ~[x]", "! Contains zsh ~[ dynamic directory syntax @-"},
        {"=ls", "! Contains zsh =cmd equals expansion @-"},
        {"echo x; =curl", "! Contains zsh =cmd equals expansion @-"},
        {"a=b", ""},
        {"test x==y", "[test,x==y]"},
        {"echo {a,'b'}", "! Contains brace with quote character (expansion obfuscation) @-"},
        {"echo \"{a,'b'}\"", "[echo,{a,'b'}]"},
        {"echo '{\"x\"}'", "[echo,{\"x\"}]"},
    });
    // The parse runs first: a budget abort wins over every pre-check.
    QString deep = QStringLiteral("\x01");
    // The leading \x01 would be refused as a control character by itself, so getting PARSE_ABORT
    // here proves the order. 600 unclosed "$(" are enough to exhaust the parser's budget.
    for (int i = 0; i < 600; ++i) deep += QStringLiteral("$(");
    EXPECT_EQ(sec(deep), "! Parser aborted (timeout or resource limit) — possible adversarial input @PARSE_ABORT");
}

TEST(BashSecurityParse, HelperMaskingAndQuoting) {
    using namespace bashsec;
    // Each "{" inside quotes becomes one blank, which keeps the length and all offsets. "}" stays,
    // and so does "{b}" outside quotes. The \" does not end the double-quoted part, so the "{"
    // after it is still masked; the \' outside quotes opens nothing, so the last "{" survives.
    EXPECT_EQ(maskBracesInQuotedContexts("a {b} '{c}' \"{d\\\"{\" \\'{"), "a {b} ' c}' \" d\\\" \" \\'{");
    EXPECT_EQ(maskBracesInQuotedContexts("x \"{\\"), "x \" \\");  // ends inside quotes on a backslash
    // An unclosed quote changes nothing when there is no "{" to mask.
    EXPECT_EQ(maskBracesInQuotedContexts("no braces 'x"), "no braces 'x");
    EXPECT_EQ(shellEscapeArg("ls"), "ls");
    EXPECT_EQ(shellEscapeArg("-la"), "-la");
    EXPECT_EQ(shellEscapeArg("a/b.c"), "a/b.c");
    EXPECT_EQ(shellEscapeArg("日本"), "日本");
    // A single quote can't be escaped inside single quotes, so the text closes the quote, adds \'
    // and opens a new one.
    EXPECT_EQ(shellEscapeArg("it's"), "'it'\\''s'");
    // An empty word must become a pair of quotes, or it would vanish when the text is read as a
    // command again.
    EXPECT_EQ(shellEscapeArg(""), "''");
    EXPECT_EQ(shellEscapeArg("a b"), "'a b'");
    // The marker counts anywhere in a word but has to be complete; one missing underscore is
    // enough for no match.
    EXPECT_TRUE(containsAnyPlaceholder("x__TRACKED_VAR__"));
    EXPECT_FALSE(containsAnyPlaceholder("__TRACKED_VAR_"));
}

TEST(BashSecurityParse, WalkerStatementKinds) {
    // Commands come out as a flat list in reading order, whatever list, pipe, subshell, branch or
    // loop they sit in. Conditions count, and so do both branches of an if. A command substitution
    // in a for list is listed before the loop body. "[ -f x ]" prints as "[[[,-f,x]": one bracket
    // from render, then argv[0], which is "[[" for both test forms, and the closing bracket is
    // dropped.
    runCases({
        {"ls -la | grep x && echo ok; pwd", "[ls,-la] ; [grep,x] ; [echo,ok] ; [pwd]"},
        {"! grep -q x f", "[grep,-q,x,f]"},
        {"(cd /tmp && ls)", "[cd,/tmp] ; [ls]"},
        {"if test -f a; then cat a; elif true; then :; else echo no; fi", "[test,-f,a] ; [cat,a] ; [true] ; [:] ; [echo,no]"},
        {"while true; do sleep 1; done", "[true] ; [sleep,1]"},
        {"until false; do x; done", "[false] ; [x]"},
        {"for f in a b; do echo \"$f\"; done", "! Unhandled node type: string @string"},
        {"for f in $(ls); do echo \"x$f\"; done", "[ls] ; [echo,x__TRACKED_VAR__]"},
        {"export A=1 B", "[export,A=1,B]"},
        {"export -n X", "[export,-n,X]"},
        {"[[ -n \"a\" && $(( 1 )) -eq 1 ]]", "[[[,-n,a,&&,1,-eq,1]"},
        {"[ -f x ]", "[[[,-f,x]"},
        {"unset x y", "[unset,x,y]"},
        {"# only a comment", ""},
        {"a=1 b=2", "! Unhandled node type: variable_assignments @variable_assignments"},
        {"case x in a) b;; esac", "! Contains case_statement @case_statement"},
        {"f() { ls; }", "! Contains function_definition @function_definition"},
        {"{ ls; }", "! Contains compound_statement @compound_statement"},
        {"for ((i=0;i<3;i++)); do :; done", "! Unhandled node type: c_style_for_statement @c_style_for_statement"},
        {"for IFS in a; do :; done", "! IFS as loop variable bypasses assignment validation @for_statement"},
        {"declare -i n=1", "! declare flag -i changes assignment semantics (nameref/integer/array) @declaration_command"},
        {"local -n ref=x", "! declare flag -n changes assignment semantics (nameref/integer/array) @declaration_command"},
        {"typeset -A map", "! declare flag -A changes assignment semantics (nameref/integer/array) @declaration_command"},
        {"declare 'a[$(id)]=1'",
         "! declare positional 'a[$(id)]=1' contains array subscript — bash evaluates $(cmd) in subscripts @declaration_command"},
        {"echo $(id)", "! Contains command_substitution @command_substitution"},
        {"echo <(ls)", "! Contains process_substitution @process_substitution"},
        {"echo $'a'", "! Contains ansi_c_string @ansi_c_string"},
        {"echo )", "! Parse error @ERROR"},
    });
}

// A variable may be replaced by its value just where the assignment has surely run in the same
// shell. "&&" and ";" carry it on; a pipe, "&" or a subshell does not, and a prefix such as "A=1
// env" ends with its command.
TEST(BashSecurityParse, ScopeFollowsListsPipelinesAndConditions) {
    // In "a=1 || b=2" the left side has run, so $a is known afterwards, but b=2 may have been
    // skipped, so $b is refused. Appending a literal gives the joined text ("a" and "b" become
    // "ab"), whereas appending command output turns the whole value into the placeholder. A loop
    // variable stays a placeholder after the loop, even when the list is the single word 1.
    runCases({
        {"a=1; echo $a", "[echo,1]"},
        {"A=1 env", "[env] env:1"},
        {"A=1 env; echo $A", "! Contains simple_expansion @simple_expansion"},
        {"a=1 | echo $a", "! Contains simple_expansion @simple_expansion"},
        {"a=1 && echo $a", "[echo,1]"},
        {"a=1 || echo $a", "! Contains simple_expansion @simple_expansion"},
        {"a=1 || b=2; echo $a", "[echo,1]"},
        {"a=1 || b=2; echo $b", "! Contains simple_expansion @simple_expansion"},
        {"a=1 & echo $a", "! Contains simple_expansion @simple_expansion"},
        {"(a=1); echo $a", "! Contains simple_expansion @simple_expansion"},
        {"x=abc; if read x; then :; fi",
         "! 'read x' in condition may not execute (||/pipeline/subshell); cannot prove it overwrites tracked literal 'abc' "
         "@if_statement"},
        {"while read -r line; do echo \"l=$line\"; done", "[read,-r,line] ; [echo,l=__TRACKED_VAR__]"},
        {"read x; echo \"$x.\"", "! Contains simple_expansion @simple_expansion"},
        {"x=1; unset x; echo $x", "! Contains simple_expansion @simple_expansion"},
        {"x=a; x+=b; echo $x", "[echo,ab]"},
        {"x=a; x+=$(id); echo \"$x:\"", "[id] ; [echo,__TRACKED_VAR__:]"},
        {"x=$(whoami); echo \"user $x\"", "[whoami] ; [echo,user __TRACKED_VAR__]"},
        {"for i in 1; do :; done; echo \"i$i\"", "[:] ; [echo,i__TRACKED_VAR__]"},
    });
}

TEST(BashSecurityParse, WordsStringsAndExpansions) {
    runCases({
        {"echo 'a b' \"c d\" e\\$HOME", "[echo,a b,c d,e$HOME]"},
        {"echo {a,b}", "! Brace expansion @concatenation"},
        {"echo a{b,c}d", "! Brace expansion @concatenation"},
        {"echo x{1..3}", "! Brace expansion @concatenation"},
        {"echo {} {a}", "[echo,{},{a}]"},
        {"echo \"$HOME\"", "! Unhandled node type: string @string"},
        {"echo \"home=$HOME\"", "[echo,home=__TRACKED_VAR__]"},
        {"echo $HOME", "! Contains simple_expansion @simple_expansion"},
        {"d='my dir'; ls \"$d\"", "[ls,my dir]"},
        {"d='my dir'; ls $d", "! Contains simple_expansion @simple_expansion"},
        {"d=src; ls $d", "[ls,src]"},
        {"e=; ls $e", "! Contains simple_expansion @simple_expansion"},
        {"echo \"${x}\"", "! Contains expansion @expansion"},
        {"echo ${x:-y}", "! Contains expansion @expansion"},
        {"echo $((1+2)) x$((2**10))y \"$(( (7 - 10) / 2 ))\" $((010 + 0x10 + 2#11)) $((1 ? 5 : 6))",
         "[echo,3,x1024y,-1,27,5]"},
        {"echo $((1/0)) $((1=2))", "[echo,$((1/0)),$((1=2))]"},  // bash fails there; the text stays
        {"echo $((n+1))", "! Arithmetic expansion references variable or non-literal: n @arithmetic_expansion"},
        {"echo $((1<<4))", "[echo,16]"},
        {"echo $(($x+1))", "! Contains simple_expansion @simple_expansion"},
        {"IFS=: cmd", "! IFS assignment changes word-splitting — cannot model statically @variable_assignment"},
        {"IFS=:", "! IFS assignment changes word-splitting — cannot model statically @variable_assignment"},
        {"PS4='+ ${BASH_SOURCE}:' x", "[x] env:+ ${BASH_SOURCE}:"},
        {"PS4=$(id)", "! PS4 value derived from cmdsub/variable — runtime unknowable @variable_assignment"},
        {"PS4+=x", "! PS4 += cannot be statically verified — combine into a single PS4= assignment @variable_assignment"},
        {"PS4='$(id)'",
         "! PS4 value outside safe charset — only ${VAR} refs and [A-Za-z0-9 _+:.=/[]-] allowed @variable_assignment"},
        {"X=~/dir", "! Tilde in assignment value — bash may expand at assignment time @variable_assignment"},
        {"echo \"   \"", "! Unhandled node type: string @string"},
        {"echo \"\"", "[echo,]"},
        {"echo \"a\\$b\\\\c\\d\"", "[echo,a$b\\c\\d]"},
        {"echo \"$1 $?\"", "[echo,__TRACKED_VAR__ __TRACKED_VAR__]"},
        {"echo \"$@\"", "! Contains simple_expansion @simple_expansion"},
        {"echo 16#ff", "[echo,16#ff]"},
    });
    // Blanks that no child of the string covers are kept as written.
    EXPECT_EQ(sec("echo \"$HOME  $PWD\""), "[echo,__TRACKED_VAR__  __TRACKED_VAR__]");
    // The known value is filled in on both sides, and the blank and the tab between them keep
    // their order.
    EXPECT_EQ(sec("x='a'; echo \"$x \t$x\""), "[echo,a \ta]");
}

TEST(BashSecurityParse, RuleTextOfCommands) {
    // The return type is deduced by value, so the list outlives the temporary parse result. A
    // refused line makes std::get throw, and the test fails instead of reading a missing command.
    const auto commands = [](const QString& line) {
        return std::get<BashParseSimple>(parseBashForSecurity(line)).commands;
    };
    // The text carries the value in place of the variable, so anything that matches on it sees
    // what will run.
    EXPECT_EQ(commands("a=1; echo $a").at(0).text, "echo 1");
    // A filled-in value with a blank is quoted again; without that the text would read as two
    // arguments.
    EXPECT_EQ(commands("d='x y'; ls \"$d\" -l").at(0).text, "ls 'x y' -l");
    // Without a variable the source text is kept as written: both double blanks survive, including
    // the one outside the quotes.
    EXPECT_EQ(commands("echo 'a  b'  c").at(0).text, "echo 'a  b'  c");
    // Removing just the backslash and newline would leave three blanks; the text has one.
    EXPECT_EQ(commands("echo a \\\n  b").at(0).text, "echo a b");
    // Index 1 is the second echo because the bare assignment x=1 adds no command.
    EXPECT_EQ(commands("echo \"it's\"; x=1; echo \"$x\"").at(1).text, "echo 1");
}

TEST(BashSecurityParse, RedirectsAndHeredocs) {
    // A redirect without a command still yields an entry with empty argv, as in "[] >empty.txt". A
    // heredoc body is dropped when its delimiter is quoted or escaped, since the shell then leaves
    // it alone; an unquoted delimiter is refused. For "$(cat <<'EOF' ...)" a one-line body becomes
    // the argument itself and a body of several lines becomes an empty word. In the "cat -n" row
    // the inner command is listed first and __CMDSUB_OUTPUT__ stands for its output.
    runCases({
        {"echo hi > out.txt", "[echo,hi] >out.txt"},
        {"ls 2>&1", "[ls] >1"},
        {"cmd &>/dev/null", "[cmd] >/dev/null"},
        {"> empty.txt", "[] >empty.txt"},
        {"export A=1 > log", "[export,A=1] >log"},
        {"unset A 2>/dev/null", "[unset,A] >/dev/null"},
        {"a | b > f", "[a] ; [b] >f"},
        {"f=o.txt; cat > \"$f\"", "[cat] >o.txt"},
        {"cat > \"$f\"", "! Contains simple_expansion @simple_expansion"},
        {"cat > $f", "! Contains simple_expansion @simple_expansion"},
        {"cat > 'a b'", "[cat] >a b"},
        {"cat > {a,b}", "! Brace expansion @concatenation"},
        {"echo hi > a b", "[echo,hi] >b"},
        {"ls >&-", "! Unhandled node type: >&- @>&-"},
        {"cat <<'EOF'\nhi $x\nEOF\n", "[cat]"},
        {"cat <<\\EOF\nhi\nEOF\n", "[cat]"},
        {"cat <<\"EOF\"\nhi\nEOF\n", "[cat]"},
        {"cat <<EOF\nhi\nEOF\n", "! Heredoc with unquoted delimiter undergoes shell expansion @heredoc_redirect"},
        {"cat <<'EOF' > out\nhi\nEOF\n", "! Unhandled node type: file_redirect @file_redirect"},
        {"cat <<'EOF' | grep x\nhi\nEOF\n", "! Unhandled node type: pipeline @pipeline"},
        {"git commit -m \"$(cat <<'EOF'\nfix typo\nEOF\n)\"", "[git,commit,-m,fix typo]"},
        {"git commit -m \"$(cat <<'EOF'\none\n\ntwo\nEOF\n)\"", "[git,commit,-m,]"},
        {"git commit -m \"$(cat <<'EOF'\nsee /proc/1/environ\nEOF\n)\"", "! Contains command_substitution @command_substitution"},
        {"git commit -m \"v $(cat -n <<'EOF'\nx\nEOF\n)\"", "[cat,-n] ; [git,commit,-m,v __CMDSUB_OUTPUT__]"},
        {"grep x <<< abc", "[grep,x]"},
        {"grep x <<< \"$(id)\"", "! Unhandled node type: string @string"},
        {"grep x <<< $'a\\n#b'", "! Contains ansi_c_string @ansi_c_string"},
        {"grep x <<< \"a\n  # b\"", "! Unhandled node type: string @string"},
        {"while read l; do :; done < f", "! Contains while_statement @while_statement"},
    });
}

TEST(BashSecurityParse, EveryInputGivesAValue) {
    QFile f((tl::test::sourceDir() + QStringLiteral("/tests/utils/bash/corpus.txt")));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QStringList seeds;
    // Blank lines, "#%" lines and the "<<<<" and ">>>>" markers are skipped; each remaining line
    // is a seed of its own.
    for (const QString& line : QString::fromUtf8(f.readAll()).split('\n'))
        if (!line.isEmpty() && !line.startsWith("#%") && line != "<<<<" && line != ">>>>") seeds << line;
    // Mostly characters with a meaning in shell syntax. Decoding from UTF-8 first makes é a single
    // element, so an insertion can't split it.
    const QString alphabet = QString::fromUtf8("()[]{}<>|&;$`'\"\\\n #=!*?-+:/%^,@~019abxé\t");
    // The fixed seed gives the same inputs on each run, so a failure can be repeated. Changing the
    // seed, the alphabet or the corpus changes the inputs.
    std::mt19937 rng(20261217);
    // n must be above zero because of the modulo, so the corpus has to supply at least one seed.
    const auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    int simple = 0;
    for (int round = 0; round < 3000; ++round) {
        QString s = seeds.at(pick(int(seeds.size())));
        // One to four insertions per round.
        for (int e = 1 + pick(4); e > 0; --e) {
            // The + 1 lets an insertion land after the last character as well.
            const int at = s.isEmpty() ? 0 : pick(int(s.size()) + 1);
            if (pick(2)) s.insert(at, alphabet.at(pick(int(alphabet.size()))));
            else s.insert(at, seeds.at(pick(int(seeds.size()))));
        }
        // Declared outside the macro because EXPECT_NO_THROW runs its statement in a block of its
        // own, and the result is needed below.
        BashSecurityParse p;
        EXPECT_NO_THROW(p = parseBashForSecurity(s)) << s.toStdString();
        // The semantic checks take a command list, which exists just for accepted lines.
        if (const auto* ok = std::get_if<BashParseSimple>(&p)) {
            ++simple;
            EXPECT_NO_THROW(checkBashSemantics(ok->commands)) << s.toStdString();
        }
    }
    // Guards against a run in which nearly all mutations are refused and the semantic checks see
    // next to nothing.
    EXPECT_GT(simple, 100);
    // Long chains and deep nesting within the length limit.
    for (const char* unit : {"a && ", "a | ", "(", "$(", "\"$(", "! ", "x=1; ", "echo \"$((1+", "[[ ( "}) {
        // Integer division rounds down, so the repeated text stays within the limit and isn't
        // turned away for its length. The units are ASCII, so qstrlen counts characters too.
        const QString deep = QString::fromUtf8(unit).repeated(kBashSecurityMaxLength / int(qstrlen(unit)));
        EXPECT_NO_THROW(parseBashForSecurity(deep.left(kBashSecurityMaxLength))) << unit;
    }
    EXPECT_EQ(sec(QStringLiteral("echo a") + QChar(0) + QStringLiteral("b")), "! Contains control characters @-");
}

}  // namespace TL_UNITY_ID
