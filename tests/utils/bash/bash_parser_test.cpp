/*
 * Checks the bash parser and its lexer, mainly by printing the tree of a source and comparing it
 * with an expected text. runCases sends each source through parse, which hands the result of
 * parseBashSource to bashSexpr; with ranges on, the UTF-8 byte offsets of the nodes are compared
 * too. Other tests walk nodes directly, read tokens from one Lexer, or pass their own clock to
 * parseBashSource to reach its limits. A parse that gives up returns a null tree, which prints as
 * "null". The last test feeds altered corpus lines and very deep nesting, where a null tree is
 * allowed but an exception is not.
 */
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include "utils/bash/bash_ast.h"
#include "utils/bash/bash_lexer.h"
#include "utils/bash/bash_sexpr.h"

#include <QFile>

#include <algorithm>
#include <random>
#include <string>
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::bashSexpr;

namespace {

// The tree is a temporary that lives until the end of the full expression, so the raw pointer
// stays valid while bashSexpr builds its string. A null pointer is a legal argument and gives the
// text "null", which the heredoc test relies on.
std::string parse(const QString& src, bool ranges = false) { return bashSexpr(parseBashSource(src).get(), ranges); }

// The node itself counts as one: "echo a" gives program, command, command_name and two words, so
// 5. The recursion goes as deep as the tree, which is shallow for the long but flat command it is
// used on.
int countNodes(const TsNode& n) {
    int c = 1;
    for (const auto& k : n.children) c += countNodes(*k);
    return c;
}

// Every node's text must be the source slice of its byte range.
void expectTextsMatchRanges(const TsNode& n, const QByteArray& utf8) {
    // Offsets count UTF-8 bytes while the text is UTF-16, so the text is encoded before it is
    // compared with the slice. For é the text has one code unit but the slice has two bytes.
    EXPECT_EQ(n.text.toUtf8(), utf8.mid(n.startByte, n.endByte - n.startByte)) << n.toString().toStdString();
    for (const auto& k : n.children) expectTextsMatchRanges(*k, utf8);
}

// Both texts are UTF-8 literals. In tree, named nodes stand in parentheses and tokens such as ";"
// stand in quotes, so a test can tell a word from an operator with the same spelling.
struct Case {
    const char* src;
    const char* tree;
};

void runCases(const std::vector<Case>& cases, bool ranges = false) {
    // EXPECT lets the rest of the table run after a mismatch, and the source is added to the
    // message because the tree alone does not show which case failed. The conversion must be
    // fromUtf8, or the non-ASCII cases would get other byte offsets.
    for (const auto& c : cases) EXPECT_EQ(parse(QString::fromUtf8(c.src), ranges), c.tree) << c.src;
}

}  // namespace

// The program node starts at the first token and not at byte 0: three blanks give [3-3], and two
// newlines before "echo a" give [2-8]. Offsets step by encoded length, so in "echo 🎉 x" the emoji
// takes bytes 5 to 9 and x starts at 10, although the emoji is two code units in the QString.
TEST(BashParser, EntryRangesAndUtf8Offsets) {
    runCases({{"", "(program [0-0])"},
              {"   ", "(program [3-3])"},
              {"\n\necho a", "(program [2-8] (command [2-8] (command_name [2-6] (word [2-6])) (word [7-8])))"},
              {"echo é", "(program [0-7] (command [0-7] (command_name [0-4] (word [0-4])) (word [5-7])))"},
              {"echo 🎉 x", "(program [0-11] (command [0-11] (command_name [0-4] (word [0-4])) (word [5-9]) (word [10-11])))"},
              {"echo \"日本\" $x",
               "(program [0-16] (command [0-16] (command_name [0-4] (word [0-4])) (string [5-13] \"\\\"\"[5-6] "
               "(string_content [6-12]) \"\\\"\"[12-13]) (simple_expansion [14-16] \"$\"[14-15] (variable_name [15-16]))))"}},
             true);
    // Multi-byte characters stand in a raw string, in a substitution inside a string and in a
    // heredoc body, so a mix-up of code units and bytes in one of these paths shifts the nodes
    // after it and the slices stop matching.
    const QString src = QString::fromUtf8("cat 'naïve 🎉' \"$(echo é)\" <<EOF\nü $x 🎉\nEOF\n");
    const auto root = parseBashSource(src);
    ASSERT_TRUE(root);
    expectTextsMatchRanges(*root, src.toUtf8());
    // The newline after the terminator belongs to the program node, so its end is the full byte
    // length.
    EXPECT_EQ(root->endByte, src.toUtf8().size());
    EXPECT_EQ(byteLengthUtf8(src), src.toUtf8().size());
    EXPECT_EQ(byteLengthUtf8(QString(QChar(0xDC00))), 3);  // a lone low surrogate counts three bytes

    // Positions past 65,535 code units stay exact (saved lexer positions are not cut to 16 bits).
    const QString longWord(70000, QChar('a'));
    // The long word runs from 5 to 70005. After a blank the quote opens at 70006, é takes 70007 to
    // 70009, and the closing quote ends at 70010. A position cut to 16 bits would show in the last
    // argument.
    const auto longRoot = parseBashSource("echo " + longWord + " \"é\"");
    ASSERT_TRUE(longRoot);
    // With the third argument false the quote tokens are not printed as leaves, though they still
    // count in the range of the string.
    EXPECT_EQ(bashSexpr(longRoot.get(), true, false),
              "(program [0-70010] (command [0-70010] (command_name [0-4] (word [0-4])) (word [5-70005]) "
              "(string [70006-70010] (string_content [70007-70009]))))");

    const auto ls = parseBashSource("ls");
    ASSERT_TRUE(ls);
    EXPECT_EQ(ls->children.at(0)->toString(), "TsNode(command, 0..2)");
}

TEST(BashParser, ANodeKeptAfterItsTreeStaysWhole) {
    // The nodes of one parse share their memory: one kept after the tree is dropped keeps it,
    // also while other parses make and drop trees of their own.
    TsNodePtr command;
    {
        // Held only by this block, so the tree's own pointer is gone when the block ends and
        // command is what remains.
        const std::shared_ptr<const TsNode> root = parseBashSource(QStringLiteral("echo kept | wc -l"));
        ASSERT_TRUE(root);
        // The first child of the program is the pipeline, and the first child of that is the
        // command "echo kept".
        command = root->children.at(0)->children.at(0);
    }
    // Had the memory been released with the tree, these parses would likely reuse it and the
    // checks below would see other nodes.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(parseBashSource(QStringLiteral("for f in *; do cat \"$f\"; done # %1").arg(i)));
    EXPECT_EQ(command->type, QStringLiteral("command"));
    EXPECT_EQ(command->text, QStringLiteral("echo kept"));
    // ASSERT, since the next line indexes the second child.
    ASSERT_EQ(command->children.size(), 2u);
    EXPECT_EQ(command->children[1]->text, QStringLiteral("kept"));
}

TEST(BashParser, NodeTextsStayWholeAfterTheirTreeAndTheirSourceAreGone) {
    // Texts share the parse's own copy of the source: they outlive the tree and the caller's
    // buffer, and changing one text changes no other.
    std::u16string buffer = u"echo \u00e9 kept | wc -l";
    TsNodePtr command;
    QString name, word;
    {
        // fromRawData wraps the buffer without copying, so the buffer must stay unchanged during
        // the parse. Afterwards it is overwritten with x on purpose: a text that still pointed
        // into it would read as a row of x.
        const auto root = parseBashSource(QString::fromRawData(reinterpret_cast<const QChar*>(buffer.data()), qsizetype(buffer.size())));
        ASSERT_TRUE(root);
        command = root->children.at(0)->children.at(0);
        // The children are the command name, é and kept, which the indexes 0 and 2 below depend
        // on.
        ASSERT_EQ(command->children.size(), 3u);
        name = command->children[0]->text;
        word = command->children[2]->text;
    }
    std::fill(buffer.begin(), buffer.end(), u'x');
    EXPECT_EQ(command->text, QString::fromUtf8("echo \u00e9 kept"));
    EXPECT_EQ(name, QStringLiteral("echo"));
    // In the source, echo is followed by a blank and é. An append made in place would run over
    // those characters, and the texts of command and of its second child would change with it.
    name += QStringLiteral("!!");
    // Writing through the index must detach too: word becomes Kept while the node it came from
    // still reads kept.
    word[0] = u'K';
    word.append(QStringLiteral(" | more"));
    EXPECT_EQ(name, QStringLiteral("echo!!"));
    EXPECT_EQ(word, QStringLiteral("Kept | more"));
    // Read again after the edits; these are the checks that catch a text sharing writable memory
    // with another.
    EXPECT_EQ(command->text, QString::fromUtf8("echo \u00e9 kept"));
    EXPECT_EQ(command->children[0]->text, QStringLiteral("echo"));
    EXPECT_EQ(command->children[1]->text, QString::fromUtf8("\u00e9"));
    EXPECT_EQ(command->children[2]->text, QStringLiteral("kept"));
}

// The mode decides whether a token may be an operator that opens a command. The source "[[x [y"
// gives the operators [[ and [ in cmd mode but the two words [[x and [y in arg mode. Braces depend
// on what follows: "{ a; }" starts with an operator, while "{a,b}" is one word.
TEST(BashParser, LexerTokens) {
    struct LexCase {
        const char* src;
        LexMode mode;
        std::vector<std::pair<TokenType, const char*>> tokens;
    };
    using T = TokenType;
    // Digits are a number or a word depending on the next character: in "2>&1 12" the 2 directly
    // before > is a word, while 1 and 12 are numbers, and 2x is a word. Unclosed quotes are not an
    // error here: 'abc runs to the end as one squote token, and a lone double quote is a token of
    // its own with the text after it lexed separately.
    const std::vector<LexCase> cases = {
        {"{ a; }", LexMode::cmd, {{T::op, "{"}, {T::word, "a"}, {T::op, ";"}, {T::op, "}"}}},
        {"{a,b}", LexMode::cmd, {{T::word, "{a,b}"}}},
        {"[[x [y", LexMode::cmd, {{T::op, "[["}, {T::word, "x"}, {T::op, "["}, {T::word, "y"}}},
        {"[[x [y", LexMode::arg, {{T::word, "[[x"}, {T::word, "[y"}}},
        {"! cmd !cmd", LexMode::cmd, {{T::op, "!"}, {T::word, "cmd"}, {T::word, "!cmd"}}},
        {"2>&1 12 -5 2x", LexMode::arg, {{T::word, "2"}, {T::op, ">&"}, {T::number, "1"}, {T::number, "12"}, {T::number, "-5"}, {T::word, "2x"}}},
        {"a#b", LexMode::cmd, {{T::word, "a"}, {T::comment, "#b"}}},
        {"'abc", LexMode::arg, {{T::squote, "'abc"}}},
        {"a \\\nb", LexMode::cmd, {{T::word, "a"}, {T::word, "b"}}},
        {"a\r\nb", LexMode::cmd, {{T::word, "a"}, {T::newline, "\n"}, {T::word, "b"}}},
        {"$'a\\'b' $(( $( ${ $x `", LexMode::arg,
         {{T::ansiC, "$'a\\'b'"}, {T::dollarDparen, "$(("}, {T::dollarParen, "$("}, {T::dollarBrace, "${"}, {T::dollar, "$"},
          {T::word, "x"}, {T::backtick, "`"}}},
        {";;& &>> <<- <&- >| <( >( ))", LexMode::arg,
         {{T::op, ";;&"}, {T::op, "&>>"}, {T::op, "<<-"}, {T::op, "<&-"}, {T::op, ">|"}, {T::ltParen, "<("}, {T::gtParen, ">("}, {T::op, "))"}}},
        {"\"x", LexMode::arg, {{T::dquote, "\""}, {T::word, "x"}}},
    };
    for (const auto& c : cases) {
        // One lexer reads the whole source, so each expected token is also a check that the one
        // before it ended at the right place.
        Lexer lx(QString::fromUtf8(c.src));
        for (const auto& [type, value] : c.tokens) {
            const Token t = lx.nextToken(c.mode);
            // The enum values are compared as int so that a failure prints numbers.
            EXPECT_EQ(int(t.type), int(type)) << c.src << " at " << value;
            EXPECT_EQ(t.value, QString::fromUtf8(value)) << c.src;
        }
        // The end token can be read again and again: it stays empty and sits at the byte length of
        // the source. A caller that looks ahead past the end may therefore ask once more without
        // harm.
        for (int i = 0; i < 3; ++i) {
            const Token e = lx.nextToken(c.mode);
            EXPECT_EQ(int(e.type), int(T::eof)) << c.src;
            EXPECT_EQ(e.startByte, e.endByte);
            EXPECT_EQ(e.endByte, QByteArray(c.src).size());
        }
    }
    // The CR of a CR LF is skipped and the newline token starts at the line feed.
    Lexer crlf("a\r\n");
    // Takes a, so that the next call returns the newline: a is byte 0, the CR byte 1 and the line
    // feed byte 2.
    crlf.nextToken(LexMode::cmd);
    EXPECT_EQ(crlf.nextToken(LexMode::cmd).startByte, 2);
}

// A redirect wraps the whole pipeline or list on its left and not just the last command: in "a | b
// > f" the redirected_statement contains the pipeline. If another pipe follows, as in "a | b > f |
// c", that wrapped part becomes the first member of a new pipeline. Code that looks for the target
// of a redirect must therefore look above the command node. In "echo a > f b" the word b lands in
// the file_redirect, not among the arguments of echo.
TEST(BashParser, StatementsPipelinesAndCommands) {
    // Stray closers become ERROR nodes and parsing goes on behind them: "fi; b" gives one ERROR
    // for fi, one for the semicolon, then the command b. The ;; in "a;;" leaves no node at all, so
    // a program without ERROR may still have unread text. Assignments change shape with their
    // company: "X=1" stands alone, "X=1 Y=2" is grouped in variable_assignments, and "X=1 > f" or
    // "X=1 cmd" become a command. "f() {" starts a function, but "f ( )" is a command with an
    // empty subshell.
    runCases({
        {"a; b & c", "(program (command (command_name (word))) \";\" (command (command_name (word))) \"&\" (command (command_name (word))))"},
        {";;", "(program (ERROR))"},
        {"a;;", "(program (command (command_name (word))))"},
        {") b", "(program (ERROR) (command (command_name (word))))"},
        {"fi; b", "(program (ERROR) (ERROR) (command (command_name (word))))"},
        {"a &&\n\nb", "(program (list (command (command_name (word))) \"&&\" (command (command_name (word)))))"},
        {"a |", "(program (pipeline (command (command_name (word))) \"|\"))"},
        {"a && b || c", "(program (list (list (command (command_name (word))) \"&&\" (command (command_name (word)))) \"||\" (command (command_name (word)))))"},
        {"a | b > f", "(program (redirected_statement (pipeline (command (command_name (word))) \"|\" (command (command_name (word)))) (file_redirect \">\" (word))))"},
        {"a | b > f | c", "(program (pipeline (redirected_statement (pipeline (command (command_name (word))) \"|\" (command (command_name (word)))) (file_redirect \">\" (word))) \"|\" (command (command_name (word)))))"},
        {"a && b > f", "(program (redirected_statement (list (command (command_name (word))) \"&&\" (command (command_name (word)))) (file_redirect \">\" (word))))"},
        {"! a > f", "(program (redirected_statement (negated_command \"!\" (command (command_name (word)))) (file_redirect \">\" (word))))"},
        {"! ! a", "(program (negated_command \"!\" (negated_command \"!\" (command (command_name (word))))))"},
        {"X=1", "(program (variable_assignment (variable_name) \"=\" (number)))"},
        {"X=1 Y=2", "(program (variable_assignments (variable_assignment (variable_name) \"=\" (number)) (variable_assignment (variable_name) \"=\" (number))))"},
        {"X=1 > f", "(program (command (variable_assignment (variable_name) \"=\" (number)) (file_redirect \">\" (word))))"},
        {"> f", "(program (redirected_statement (file_redirect \">\" (word))))"},
        {"X=1 cmd", "(program (command (variable_assignment (variable_name) \"=\" (number)) (command_name (word))))"},
        {"in", "(program (command (command_name (word))))"},
        {"X=1 then", "(program (variable_assignment (variable_name) \"=\" (number)) (ERROR))"},
        {"echo a > f b", "(program (redirected_statement (command (command_name (word)) (word)) (file_redirect \">\" (word) (word))))"},
        {"test a = b", "(program (command (command_name (word)) (word) (ERROR (word)) (word)))"},
        {"echo foo(x)", "(program (command (command_name (word)) (ERROR (word)) (subshell \"(\" (command (command_name (word))) \")\")))"},
        {"f() { echo; }", "(program (function_definition (word) \"(\" \")\" (compound_statement \"{\" (command (command_name (word))) \";\" \"}\")))"},
        {"f() { echo; } > log", "(program (function_definition (word) \"(\" \")\" (compound_statement \"{\" (command (command_name (word))) \";\" \"}\") (file_redirect \">\" (word))))"},
        {"f ( )", "(program (command (command_name (word)) (subshell \"(\" \")\")))"},
        {"[ -f x ]", "(program (test_command \"[\" (unary_expression (test_operator) (word)) \"]\"))"},
        {"(( x++ )) > f", "(program (compound_statement \"((\" (postfix_expression (variable_name) \"++\") \"))\") (redirected_statement (file_redirect \">\" (word))))"},
        {"{ a; } <<< x", "(program (compound_statement \"{\" (command (command_name (word))) \";\" \"}\") (redirected_statement (herestring_redirect \"<<<\" (word))))"},
    });
    // A missing closer is a zero-width leaf at the end of the opener, so the node ends there.
    runCases({{"( a", "(program [0-3] (subshell [0-1] \"(\"[0-1] (command [2-3] (command_name [2-3] (word [2-3]))) \")\"[1-1]))"},
              {"{ a", "(program [0-3] (compound_statement [0-1] \"{\"[0-1] (command [2-3] (command_name [2-3] (word [2-3]))) \"}\"[1-1]))"}},
             true);
}

// Several keywords share one node type, so the keyword leaf has to be read to tell them apart:
// until gives a while_statement and select gives a for_statement. A redirect after a loop takes
// one target only: in "while a; do b; done > a b" the b is a new command, unlike the extra word
// after a simple command's redirect. A function keeps its redirect inside the function_definition
// instead of being wrapped.
TEST(BashParser, CompoundCommands) {
    // Faulty input can come out without an ERROR: "if a; b; fi" lacks then, and b simply follows
    // the condition; an unclosed case or if just ends without its last keyword. Case patterns
    // depend on their place: "a"b as the first pattern gives a string and a word side by side,
    // after a | it gives a concatenation. A dash pattern with an empty body is a word (-x), with a
    // command in the body an extglob_pattern (-y).
    runCases({
        {"if a; then b; elif c; then d; else e; fi",
         "(program (if_statement \"if\" (command (command_name (word))) \";\" \"then\" (command (command_name (word))) \";\" (elif_clause \"elif\" (command (command_name (word))) \";\" \"then\" (command (command_name (word))) \";\") (else_clause \"else\" (command (command_name (word))) \";\") \"fi\"))"},
        {"if a; b; fi", "(program (if_statement \"if\" (command (command_name (word))) \";\" (command (command_name (word))) \";\" \"fi\"))"},
        {"until a; do b; done", "(program (while_statement \"until\" (command (command_name (word))) \";\" (do_group \"do\" (command (command_name (word))) \";\" \"done\")))"},
        {"for x in a b; do c; done", "(program (for_statement \"for\" (variable_name) \"in\" (word) (word) \";\" (do_group \"do\" (command (command_name (word))) \";\" \"done\")))"},
        {"select x in a; do b; done", "(program (for_statement \"select\" (variable_name) \"in\" (word) \";\" (do_group \"do\" (command (command_name (word))) \";\" \"done\")))"},
        {"for x; do a; done", "(program (for_statement \"for\" (variable_name) \";\" (do_group \"do\" (command (command_name (word))) \";\" \"done\")))"},
        {"for ((i=0; i<3; i++)); do a; done",
         "(program (c_style_for_statement \"for\" \"((\" (variable_assignment (variable_name) \"=\" (number)) \";\" (binary_expression (word) \"<\" (number)) \";\" (postfix_expression (word) \"++\") \"))\" \";\" (do_group \"do\" (command (command_name (word))) \";\" \"done\")))"},
        {"for ((;;)) { a; }", "(program (c_style_for_statement \"for\" \"((\" \";\" \";\" \"))\" (compound_statement \"{\" (command (command_name (word))) \";\" \"}\")))"},
        {"case $x in a|b) c;; *) ;; esac",
         "(program (case_statement \"case\" (simple_expansion \"$\" (variable_name)) \"in\" (case_item (word) \"|\" (word) \")\" (command (command_name (word))) \";;\") (case_item (extglob_pattern) \")\" \";;\") \"esac\"))"},
        {"case x in @(a|b)) ;; -x) ;; -y) a;; esac",
         "(program (case_statement \"case\" (word) \"in\" (case_item (extglob_pattern) \")\" \";;\") (case_item (word) \")\" \";;\") (case_item (extglob_pattern) \")\" (command (command_name (word))) \";;\") \"esac\"))"},
        {"case x in \"a\"b) ;; c|\"a\"b) ;; esac",
         "(program (case_statement \"case\" (word) \"in\" (case_item (string \"\\\"\" (string_content) \"\\\"\") (word) \")\" \";;\") (case_item (word) \"|\" (concatenation (string \"\\\"\" (string_content) \"\\\"\") (word)) \")\" \";;\") \"esac\"))"},
        {"case x in a) b;& c) d;;& esac", "(program (case_statement \"case\" (word) \"in\" (case_item (word) \")\" (command (command_name (word))) \";&\") (case_item (word) \")\" (command (command_name (word))) \";;&\") \"esac\"))"},
        {"case x in a) b;;", "(program (case_statement \"case\" (word) \"in\" (case_item (word) \")\" (command (command_name (word))) \";;\")))"},
        {"function f { a; }", "(program (function_definition \"function\" (word) (compound_statement \"{\" (command (command_name (word))) \";\" \"}\")))"},
        {"function f() { a; } > log", "(program (function_definition \"function\" (word) \"(\" \")\" (compound_statement \"{\" (command (command_name (word))) \";\" \"}\") (file_redirect \">\" (word))))"},
        {"while a; do b; done > a b", "(program (redirected_statement (while_statement \"while\" (command (command_name (word))) \";\" (do_group \"do\" (command (command_name (word))) \";\" \"done\")) (file_redirect \">\" (word))) (command (command_name (word))))"},
        {"if a; then b", "(program (if_statement \"if\" (command (command_name (word))) \";\" \"then\" (command (command_name (word)))))"},
    });
}

// Not each character of a string has a leaf. The blanks in "  $x" are only covered by the range of
// the string node, and a newline splits the text into two string_content leaves. A dollar at the
// end of a string belongs to the content, while one before a blank is a leaf of its own. In "v$56"
// the name is the single digit 5 and the 6 is content again.
TEST(BashParser, WordsAndQuoting) {
    // A brace range is recognised when both ends are numbers or both are letters, as in {1..10}
    // and {a..e}. {a..10} and {-1..3} break up into three words inside a concatenation. A base
    // prefix differs by what follows: 16#${n} is one number holding the expansion, while 16#$n is
    // a concatenation of a word and an expansion.
    runCases({
        {"echo a\"b\"c", "(program (command (command_name (word)) (concatenation (word) (string \"\\\"\" (string_content) \"\\\"\") (word))))"},
        {"echo \"a $x b\"", "(program (command (command_name (word)) (string \"\\\"\" (string_content) (simple_expansion \"$\" (variable_name)) (string_content) \"\\\"\")))"},
        {"echo \"  $x\"", "(program (command (command_name (word)) (string \"\\\"\" (simple_expansion \"$\" (variable_name)) \"\\\"\")))"},
        {"echo \"a\nb\"", "(program (command (command_name (word)) (string \"\\\"\" (string_content) (string_content) \"\\\"\")))"},
        {"echo \"$\" \"a$\"", "(program (command (command_name (word)) (string \"\\\"\" (string_content) \"\\\"\") (string \"\\\"\" (string_content) \"\\\"\")))"},
        {"echo \"$ x\"", "(program (command (command_name (word)) (string \"\\\"\" \"$\" (string_content) \"\\\"\")))"},
        {"echo \"v$56\"", "(program (command (command_name (word)) (string \"\\\"\" (string_content) (simple_expansion \"$\" (variable_name)) (string_content) \"\\\"\")))"},
        {"echo $\"hi\"", "(program (command (command_name (word)) (concatenation \"$\" (string \"\\\"\" (string_content) \"\\\"\"))))"},
        {"echo $'a\\'b'", "(program (command (command_name (word)) (ansi_c_string)))"},
        {"echo \"$[1]\"", "(program (command (command_name (word)) (string \"\\\"\" \"$\" (string_content) \"\\\"\")))"},
        {"echo $`date`", "(program (command (command_name (word)) (command_substitution \"`\" (command (command_name (word))) \"`\")))"},
        {"echo -12 12ab -x 1.5 a\\ b", "(program (command (command_name (word)) (number) (word) (word) (word) (word)))"},
        {"echo {1..10} {a..e}", "(program (command (command_name (word)) (brace_expression \"{\" (number) \"..\" (number) \"}\") (brace_expression \"{\" (word) \"..\" (word) \"}\")))"},
        {"echo {a..10} {-1..3}", "(program (command (command_name (word)) (concatenation (word) (word) (word)) (concatenation (word) (word) (word))))"},
        {"echo { a } arr[1]", "(program (command (command_name (word)) (word) (word) (word) (concatenation (word) (word) (number) (word))))"},
        {"echo {a,b}c", "(program (command (command_name (word)) (concatenation (word) (word) (word) (word))))"},
        {"echo 16#${n} 16#$n", "(program (command (command_name (word)) (number (expansion \"${\" (variable_name) \"}\")) (concatenation (word) (simple_expansion \"$\" (variable_name)))))"},
    });
    // An unclosed string ends with a zero-width closing quote at the end of the input.
    runCases({{"echo \"abc", "(program [0-9] (command [0-9] (command_name [0-4] (word [0-4])) (string [5-9] \"\\\"\"[5-6] (string_content [6-9]) \"\\\"\"[9-9])))"}}, true);
}

// Without braces a positional name is one digit: $10 is $1 followed by the number 0, while ${10}
// is one name. Empty backticks end the command, so in "echo `` x" the x becomes a second command.
// A dollar sign with no name after it stays a plain token, joined with % in $% and alone at the
// end of the line.
TEST(BashParser, DollarExpansionsAndSubstitutions) {
    // Some parts of an expansion leave no leaf, so the tree cannot rebuild the text: ${x@Q} shows
    // the @ but not the Q, ${x:1:2} shows two numbers without colons, and ${#!} and ${!#} show
    // just the braces. Where the exact spelling matters, read the text of the expansion node. In
    // ${x##a'b'c} the quoted part splits the pattern into regex, raw_string and regex.
    runCases({
        {"echo $x1_y $_ $_x", "(program (command (command_name (word)) (simple_expansion \"$\" (variable_name)) (simple_expansion \"$\" (special_variable_name)) (simple_expansion \"$\" (variable_name))))"},
        {"echo $10 ${10}", "(program (command (command_name (word)) (concatenation (simple_expansion \"$\" (variable_name)) (number)) (expansion \"${\" (variable_name) \"}\")))"},
        {"echo $% $", "(program (command (command_name (word)) (concatenation \"$\" (word)) \"$\"))"},
        {"echo ${#x} ${!ref} ${!pre*} ${#!} ${!#}",
         "(program (command (command_name (word)) (expansion \"${\" \"#\" (variable_name) \"}\") (expansion \"${\" \"!\" (variable_name) \"}\") (expansion \"${\" \"!\" (variable_name) \"*\" \"}\") (expansion \"${\" \"}\") (expansion \"${\" \"}\")))"},
        {"echo ${arr[@]}", "(program (command (command_name (word)) (expansion \"${\" (subscript (variable_name) \"[\" (word) \"]\") \"}\")))"},
        {"echo ${x:-$HOME/bin} ${x:-  $y} ${x:- a}",
         "(program (command (command_name (word)) (expansion \"${\" (variable_name) \":-\" (concatenation (simple_expansion \"$\" (variable_name)) (word)) \"}\") (expansion \"${\" (variable_name) \":-\" (simple_expansion \"$\" (variable_name)) \"}\") (expansion \"${\" (variable_name) \":-\" (word) \"}\")))"},
        {"echo ${x#*/} ${x%\".txt\"} ${x##a'b'c}",
         "(program (command (command_name (word)) (expansion \"${\" (variable_name) \"#\" (regex) \"}\") (expansion \"${\" (variable_name) \"%\" (string \"\\\"\" (string_content) \"\\\"\") \"}\") (expansion \"${\" (variable_name) \"##\" (regex) (raw_string) (regex) \"}\")))"},
        {"echo ${x//a/b} ${x/#pre/} ${x/a/$(id)z}",
         "(program (command (command_name (word)) (expansion \"${\" (variable_name) \"//\" (regex) \"/\" (word) \"}\") (expansion \"${\" (variable_name) \"/\" \"#\" (regex) \"/\" \"}\") (expansion \"${\" (variable_name) \"/\" (regex) \"/\" (command_substitution \"$(\" (command (command_name (word))) \")\") (word) \"}\")))"},
        {"echo ${x:1:2} ${x: -1} ${x:} ${x^^} ${x@Q}",
         "(program (command (command_name (word)) (expansion \"${\" (variable_name) (number) (number) \"}\") (expansion \"${\" (variable_name) (number) \"}\") (expansion \"${\" (variable_name) \"}\") (expansion \"${\" (variable_name) \"^^\" \"}\") (expansion \"${\" (variable_name) \"@\" \"}\")))"},
        {"echo $(< f) $(< a > b)",
         "(program (command (command_name (word)) (command_substitution \"$(\" (file_redirect \"<\" (word)) \")\") (command_substitution \"$(\" (redirected_statement (file_redirect \"<\" (word)) (file_redirect \">\" (word))) \")\")))"},
        {"echo $((1+2)) $[1+2]", "(program (command (command_name (word)) (arithmetic_expansion \"$((\" (binary_expression (number) \"+\" (number)) \"))\") (arithmetic_expansion \"$[\" (binary_expression (number) \"+\" (number)) \"]\")))"},
        {"echo `` x", "(program (command (command_name (word))) (command (command_name (word))))"},
        {"echo `a; b`", "(program (command (command_name (word)) (command_substitution \"`\" (command (command_name (word))) \";\" (command (command_name (word))) \"`\")))"},
        {"diff <(ls) >(wc)", "(program (command (command_name (word)) (process_substitution \"<(\" (command (command_name (word))) \")\") (process_substitution \">(\" (command (command_name (word))) \")\")))"},
    });
    // In "echo $((1+2)" the single ) at byte 11 does not close the arithmetic. A zero-width "))"
    // is put at 11 and the leftover ) becomes an ERROR from 11 to 12. In "$(ls" the closer is
    // added at the end of the input, 4, so the substitution spans its content; an unclosed
    // subshell such as "( a" instead gets its closer right after the opener.
    runCases({{"echo $((1+2)", "(program [0-12] (command [0-11] (command_name [0-4] (word [0-4])) (arithmetic_expansion [5-11] \"$((\"[5-8] (binary_expression [8-11] (number [8-9]) \"+\"[9-10] (number [10-11])) \"))\"[11-11])) (ERROR [11-12]))"},
              {"$(ls", "(program [0-4] (command [0-4] (command_name [0-4] (command_substitution [0-4] \"$(\"[0-2] (command [2-4] (command_name [2-4] (word [2-4]))) \")\"[4-4]))))"}},
             true);
}

// What follows <<EOF on the same line lands inside the heredoc_redirect: a file redirect, or the
// command after &&, which makes "echo ok" a child there and not part of a list. After a semicolon
// the rest of the line is a single ERROR. For a heredoc behind done just the heredoc_start is
// kept, with no body node, and parsing resumes after the terminator. A terminator must fill its
// line, so EOFX is still body text.
TEST(BashParser, RedirectsAndHeredocs) {
    // Digits directly before a redirect operator become its file_descriptor, as in 2>&1 and 10>f.
    // They do not before a process substitution: 2<(x) is an argument made of the number 2 and the
    // substitution. A herestring after a simple command stays inside that command, while after a
    // loop it is wrapped in a redirected_statement.
    runCases({
        {"cmd 2>&1 &>/dev/null 10>f", "(program (redirected_statement (command (command_name (word))) (file_redirect (file_descriptor) \">&\" (number)) (file_redirect \"&>\" (word)) (file_redirect (file_descriptor) \">\" (word))))"},
        {">&-", "(program (redirected_statement (file_redirect \">&-\")))"},
        {"cmd 2>&- x", "(program (redirected_statement (command (command_name (word))) (file_redirect (file_descriptor) \">&-\" (word))))"},
        {"cat < <(sort f)", "(program (redirected_statement (command (command_name (word))) (file_redirect \"<\" (process_substitution \"<(\" (command (command_name (word)) (word)) \")\"))))"},
        {"cmd 2<(x)", "(program (command (command_name (word)) (concatenation (number) (process_substitution \"<(\" (command (command_name (word))) \")\"))))"},
        {"cat <<<\"$v\"", "(program (command (command_name (word)) (herestring_redirect \"<<<\" (string \"\\\"\" (simple_expansion \"$\" (variable_name)) \"\\\"\"))))"},
        {"while a; do b; done <<< x", "(program (redirected_statement (while_statement \"while\" (command (command_name (word))) \";\" (do_group \"do\" (command (command_name (word))) \";\" \"done\")) (herestring_redirect \"<<<\" (word))))"},
        {"cat <<EOF\nhi $x\nEOF\n", "(program (redirected_statement (command (command_name (word))) (heredoc_redirect \"<<\" (heredoc_start) (heredoc_body (simple_expansion \"$\" (variable_name)) (heredoc_content)) (heredoc_end))))"},
        {"cat <<'EOF'\nhi $x\nEOF\n", "(program (redirected_statement (command (command_name (word))) (heredoc_redirect \"<<\" (heredoc_start) (heredoc_body) (heredoc_end))))"},
        {"cat <<EOF > out\nb\nEOF\n", "(program (redirected_statement (command (command_name (word))) (heredoc_redirect \"<<\" (heredoc_start) (file_redirect \">\" (word)) (heredoc_body) (heredoc_end))))"},
        {"cat <<EOF && echo ok\nb\nEOF\n", "(program (redirected_statement (command (command_name (word))) (heredoc_redirect \"<<\" (heredoc_start) (command (command_name (word)) (word)) (heredoc_body) (heredoc_end))))"},
        {"cat <<EOF; echo ok\nb\nEOF\n", "(program (redirected_statement (command (command_name (word))) (heredoc_redirect \"<<\" (heredoc_start) (ERROR) (heredoc_body) (heredoc_end))))"},
        {"while a; do b; done <<EOF\nx\nEOF\necho next\n", "(program (redirected_statement (while_statement \"while\" (command (command_name (word))) \";\" (do_group \"do\" (command (command_name (word))) \";\" \"done\")) (heredoc_redirect \"<<\" (heredoc_start))) (command (command_name (word)) (word)))"},
        {"cat <<EOF\nEOFX\nEOF\nls\n", "(program (redirected_statement (command (command_name (word))) (heredoc_redirect \"<<\" (heredoc_start) (heredoc_body) (heredoc_end))) (command (command_name (word))))"},
    });
    // In the third case a tab stands before the first E. With << that line is body text, so the
    // body runs from 8 to 11 and the real terminator is bytes 11 to 12, with the CR outside it.
    // With <<- in the second case the tab is skipped and the terminator starts after it, at 13. If
    // the input ends first, the heredoc_end is empty at the last byte, 9 in the fourth case. In
    // the last case the text before $x has no leaf, while the text after it does.
    runCases({
        // ranges: the start keeps its quotes, <<- accepts tab-indented terminators, CR LF ends a terminator
        {"cat <<\"E\"\nx\nE\n", "(program [0-14] (redirected_statement [0-13] (command [0-3] (command_name [0-3] (word [0-3]))) (heredoc_redirect [4-13] \"<<\"[4-6] (heredoc_start [6-9]) (heredoc_body [10-12]) (heredoc_end [12-13]))))"},
        {"cat <<-E\n\tx\n\tE\n", "(program [0-15] (redirected_statement [0-14] (command [0-3] (command_name [0-3] (word [0-3]))) (heredoc_redirect [4-14] \"<<-\"[4-7] (heredoc_start [7-8]) (heredoc_body [9-12]) (heredoc_end [13-14]))))"},
        {"cat <<E\n\tE\nE\r\n", "(program [0-14] (redirected_statement [0-12] (command [0-3] (command_name [0-3] (word [0-3]))) (heredoc_redirect [4-12] \"<<\"[4-6] (heredoc_start [6-7]) (heredoc_body [8-11]) (heredoc_end [11-12]))))"},
        {"cat <<E\nx", "(program [0-9] (redirected_statement [0-9] (command [0-3] (command_name [0-3] (word [0-3]))) (heredoc_redirect [4-9] \"<<\"[4-6] (heredoc_start [6-7]) (heredoc_body [8-9]) (heredoc_end [9-9]))))"},
        {"cat <<E\na $x b $(y) c\nE\n", "(program [0-24] (redirected_statement [0-23] (command [0-3] (command_name [0-3] (word [0-3]))) (heredoc_redirect [4-23] \"<<\"[4-6] (heredoc_start [6-7]) (heredoc_body [8-22] (simple_expansion [10-12] \"$\"[10-11] (variable_name [11-12])) (heredoc_content [12-15]) (command_substitution [15-19] \"$(\"[15-17] (command [17-18] (command_name [17-18] (word [17-18]))) \")\"[18-19]) (heredoc_content [19-22])) (heredoc_end [22-23]))))"},
    },
             true);
    // An expansion that runs past the end of its heredoc body makes the whole parse fail.
    EXPECT_EQ(parse("cat <<E\n$(x\nE\n"), "null");
}

// The = must touch a valid name: "1a=b" and "a==b" are plain command words, and in "a =b" the a is
// the command. An empty value is allowed, so "a= b" assigns nothing to a and runs b. The index in
// arr[i+1]=x is a single word and is not split into an arithmetic expression. Assignments before a
// command are children of that command, ahead of its command_name.
TEST(BashParser, AssignmentsDeclarationsAndUnset) {
    // Arguments of declaration commands are sorted by form: A=1 is an assignment, B a
    // variable_name, and 9x or 5, which cannot be names, are words. A quoted "x=1" stays a string,
    // so it has to be checked apart from the assignments. unsetenv prints as unset although its
    // leaf covers all eight letters, as the range below shows.
    runCases({
        {"a=b a+=b a= cmd", "(program (command (variable_assignment (variable_name) \"=\" (word)) (variable_assignment (variable_name) \"+=\" (word)) (variable_assignment (variable_name) \"=\") (command_name (word))))"},
        {"a= b", "(program (command (variable_assignment (variable_name) \"=\") (command_name (word))))"},
        {"a==b", "(program (command (command_name (word))))"},
        {"1a=b", "(program (command (command_name (word))))"},
        {"a =b", "(program (command (command_name (word)) (word)))"},
        {"arr[0]=x arr[$i]=x arr[$#]=x arr[i+1]=x c",
         "(program (command (variable_assignment (subscript (variable_name) \"[\" (number) \"]\") \"=\" (word)) (variable_assignment (subscript (variable_name) \"[\" (simple_expansion \"$\" (variable_name)) \"]\") \"=\" (word)) (variable_assignment (subscript (variable_name) \"[\" (simple_expansion \"$\" (special_variable_name)) \"]\") \"=\" (word)) (variable_assignment (subscript (variable_name) \"[\" (word) \"]\") \"=\" (word)) (command_name (word))))"},
        {"a[x]]=1", "(program (command (command_name (concatenation (word) (word) (word) (word) (word) (word)))))"},
        {"arr=(a \"b c\" $d)", "(program (variable_assignment (variable_name) \"=\" (array \"(\" (word) (string \"\\\"\" (string_content) \"\\\"\") (simple_expansion \"$\" (variable_name)) \")\")))"},
        {"arr=()", "(program (variable_assignment (variable_name) \"=\" (array \"(\" \")\")))"},
        {"x=$(id) y=\"a b\" z=a\"b\" w",
         "(program (command (variable_assignment (variable_name) \"=\" (command_substitution \"$(\" (command (command_name (word))) \")\")) (variable_assignment (variable_name) \"=\" (string \"\\\"\" (string_content) \"\\\"\")) (variable_assignment (variable_name) \"=\" (concatenation (word) (string \"\\\"\" (string_content) \"\\\"\"))) (command_name (word))))"},
        {"export A=1 B", "(program (declaration_command \"export\" (variable_assignment (variable_name) \"=\" (number)) (variable_name)))"},
        {"declare -x A=1", "(program (declaration_command \"declare\" (word) (variable_assignment (variable_name) \"=\" (number))))"},
        {"local \"x=1\"", "(program (declaration_command \"local\" (string \"\\\"\" (string_content) \"\\\"\")))"},
        {"readonly 9x; declare 5", "(program (declaration_command \"readonly\" (word)) \";\" (declaration_command \"declare\" (word)))"},
        {"unset -v x 'y' x[1]", "(program (unset_command \"unset\" (word) (variable_name) (raw_string) (concatenation (word) (word) (number) (word))))"},
        {"unsetenv X", "(program (unset_command \"unset\" (variable_name)))"},
        {"declare a; echo $a", "(program (declaration_command \"declare\" (variable_name)) \";\" (command (command_name (word)) (simple_expansion \"$\" (variable_name))))"},
        {"export x >f", "(program (redirected_statement (declaration_command \"export\" (variable_name)) (file_redirect \">\" (word))))"},
    });
    // Children may lie outside the range of their parent. In "a=((1 2))" the two parentheses are
    // taken as one opener from 2 to 4, the closer is put at 4 with no width, and the elements at 4
    // and 6 lie beyond the array [2-4]. In "arr=(a b" the array likewise ends at 5, right after
    // its opener, while its elements follow. Code that skips subtrees by range would lose them.
    runCases({{"a=((1 2))", "(program [0-9] (variable_assignment [0-4] (variable_name [0-1]) \"=\"[1-2] (array [2-4] \"(\"[2-4] (number [4-5]) (number [6-7]) \")\"[4-4])))"},
              {"arr=(a b", "(program [0-8] (variable_assignment [0-5] (variable_name [0-3]) \"=\"[3-4] (array [4-5] \"(\"[4-5] (word [5-6]) (word [7-8]) \")\"[5-5])))"},
              {"unsetenv X", "(program [0-10] (unset_command [0-10] \"unset\"[0-8] (variable_name [9-10])))"}},
             true);
}

// Grouping is shown by nesting: 2 ** 3 ** 2 groups as 2 ** (3 ** 2), while a - b - c groups as (a
// - b) - c. Assignment goes to the right but binds tighter than the ternary here, so a = b ? c : d
// has the assignment as its condition. In (( -5 )) the minus is a unary operator, yet in the
// header "i=-5" it is part of the number.
TEST(BashParser, ArithmeticExpressions) {
    // Incomplete expressions are trimmed without an ERROR: "1 + " leaves just the number, and "a ?
    // b" gets a ":" leaf with no third operand. Expressions separated by a comma are siblings in
    // the compound_statement, and the comma has no leaf. In "(( (a) ) )" the blank keeps the
    // closer from being a single token, so a "))" leaf is still added and an ERROR follows.
    runCases({
        {"(( 1 + 2 * 3 ))", "(program (compound_statement \"((\" (binary_expression (number) \"+\" (binary_expression (number) \"*\" (number))) \"))\"))"},
        {"(( 2 ** 3 ** 2 ))", "(program (compound_statement \"((\" (binary_expression (number) \"**\" (binary_expression (number) \"**\" (number))) \"))\"))"},
        {"(( a - b - c ))", "(program (compound_statement \"((\" (binary_expression (binary_expression (variable_name) \"-\" (variable_name)) \"-\" (variable_name)) \"))\"))"},
        {"(( a = b = c ))", "(program (compound_statement \"((\" (binary_expression (variable_name) \"=\" (binary_expression (variable_name) \"=\" (variable_name))) \"))\"))"},
        {"(( -5 ))", "(program (compound_statement \"((\" (unary_expression \"-\" (number)) \"))\"))"},
        {"for ((i=-5;;)) do a; done", "(program (c_style_for_statement \"for\" \"((\" (variable_assignment (variable_name) \"=\" (number)) \";\" \";\" \"))\" (do_group \"do\" (command (command_name (word))) \";\" \"done\")))"},
        {"(( x = 0x1F + 16#ff + 64#a@b + 0755 ))", "(program (compound_statement \"((\" (binary_expression (variable_name) \"=\" (binary_expression (binary_expression (binary_expression (number) \"+\" (number)) \"+\" (number)) \"+\" (number))) \"))\"))"},
        {"(( x++ ))", "(program (compound_statement \"((\" (postfix_expression (variable_name) \"++\") \"))\"))"},
        {"(( ++x ))", "(program (compound_statement \"((\" (unary_expression \"++\" (variable_name)) \"))\"))"},
        {"(( a ? b : c ? d : e ))", "(program (compound_statement \"((\" (ternary_expression (variable_name) \"?\" (variable_name) \":\" (ternary_expression (variable_name) \"?\" (variable_name) \":\" (variable_name))) \"))\"))"},
        {"(( a = b ? c : d ))", "(program (compound_statement \"((\" (ternary_expression (binary_expression (variable_name) \"=\" (variable_name)) \"?\" (variable_name) \":\" (variable_name)) \"))\"))"},
        {"(( a ? b ))", "(program (compound_statement \"((\" (ternary_expression (variable_name) \"?\" (variable_name) \":\") \"))\"))"},
        {"(( 1 + ))", "(program (compound_statement \"((\" (number) \"))\"))"},
        {"(( a[i+1] ))", "(program (compound_statement \"((\" (subscript (variable_name) \"[\" (binary_expression (variable_name) \"+\" (number)) \"]\") \"))\"))"},
        {"(( x += 2, y ))", "(program (compound_statement \"((\" (binary_expression (variable_name) \"+=\" (number)) (variable_name) \"))\"))"},
        {"(( (a) ) )", "(program (compound_statement \"((\" (parenthesized_expression \"(\" (variable_name) \")\") \"))\") (ERROR))"},
    });
    // In the C-style for header a name before = keeps the blanks after it.
    runCases({{"for ((i = 0;;)); do a; done", "(program [0-27] (c_style_for_statement [0-27] \"for\"[0-3] \"((\"[4-6] (variable_assignment [6-11] (variable_name [6-7]) \"=\"[8-9] (number [10-11])) \";\"[11-12] \";\"[12-13] \"))\"[13-15] \";\"[15-16] (do_group [17-27] \"do\"[17-19] (command [20-21] (command_name [20-21] (word [20-21]))) \";\"[21-22] \"done\"[23-27])))"},
              {"(( a[1 ))", "(program [0-9] (compound_statement [0-9] \"((\"[0-2] (subscript [3-7] (variable_name [3-4]) \"[\"[4-5] (number [5-6]) \"]\"[7-7]) \"))\"[7-9]))"}},
             true);
}

// The right-hand side depends on both bracket and operator. After == it is an extglob_pattern in
// [[ ]] and a word in [ ], but 123 is a number. After a single = in [[ ]] it is a regex. After =~
// a string that stands alone stays a string, while "x"y becomes a regex as a whole. An expansion
// inside a pattern splits it into pieces, as x${y}z shows.
TEST(BashParser, TestExpressions) {
    // && binds tighter than ||, so a || b && c has the && expression as its right operand. A
    // trailing && is dropped and leaves just the word, with no ERROR to tell.
    runCases({
        {"[[ -f x ]]", "(program (test_command \"[[\" (unary_expression (test_operator) (word)) \"]]\"))"},
        {"[[ ! -f x ]]", "(program (test_command \"[[\" (unary_expression \"!\" (unary_expression (test_operator) (word))) \"]]\"))"},
        {"[[ a == *.c ]]", "(program (test_command \"[[\" (binary_expression (word) \"==\" (extglob_pattern)) \"]]\"))"},
        {"[ a == *.c ]", "(program (test_command \"[\" (binary_expression (word) \"==\" (word)) \"]\"))"},
        {"[[ a == x y ]]", "(program (test_command \"[[\" (binary_expression (word) \"==\" (extglob_pattern)) \"]]\"))"},
        {"[[ a == 123 ]]", "(program (test_command \"[[\" (binary_expression (word) \"==\" (number)) \"]]\"))"},
        {"[[ a == @(x|y) ]]", "(program (test_command \"[[\" (binary_expression (word) \"==\" (extglob_pattern)) \"]]\"))"},
        {"[[ a == x${y}z ]]", "(program (test_command \"[[\" (binary_expression (word) \"==\" (extglob_pattern) (expansion \"${\" (variable_name) \"}\") (extglob_pattern)) \"]]\"))"},
        {"[[ a =~ [a b] ]]", "(program (test_command \"[[\" (binary_expression (word) \"=~\" (regex)) \"]]\"))"},
        {"[[ a =~ \"x\" ]]", "(program (test_command \"[[\" (binary_expression (word) \"=~\" (string \"\\\"\" (string_content) \"\\\"\")) \"]]\"))"},
        {"[[ a =~ \"x\"y ]]", "(program (test_command \"[[\" (binary_expression (word) \"=~\" (regex)) \"]]\"))"},
        {"[[ a = b ]]", "(program (test_command \"[[\" (binary_expression (word) \"=\" (regex)) \"]]\"))"},
        {"[ a = b ]", "(program (test_command \"[\" (binary_expression (word) \"=\" (word)) \"]\"))"},
        {"[[ a || b && c ]]", "(program (test_command \"[[\" (binary_expression (word) \"||\" (binary_expression (word) \"&&\" (word))) \"]]\"))"},
        {"[[ a && ]]", "(program (test_command \"[[\" (word) \"]]\"))"},
        {"[[ a < b ]]", "(program (test_command \"[[\" (binary_expression (word) \"<\" (word)) \"]]\"))"},
        {"[[ $x -nt $y ]]", "(program (test_command \"[[\" (binary_expression (simple_expansion \"$\" (variable_name)) (test_operator) (simple_expansion \"$\" (variable_name))) \"]]\"))"},
    });
    // The added ) has no width and sits at 7, where ]] begins, so the outer closer is still found
    // and the program has no ERROR.
    runCases({{"[[ ( a ]]", "(program [0-9] (test_command [0-9] \"[[\"[0-2] (parenthesized_expression [3-7] \"(\"[3-4] (word [5-6]) \")\"[7-7]) \"]]\"[7-9]))"}}, true);
    // "||" with nothing after it stays unread; the closer is then missing.
    EXPECT_EQ(parse("[[ a || ]]").rfind("(program (test_command \"[[\" (word) \"]]\")", 0), 0u);
    // rfind with position 0 can match at the start only, which makes this a prefix test. What
    // comes after the test_command is left open on purpose, as in the line above.
    EXPECT_EQ(parse("[[ a << b ]]").rfind("(program (test_command \"[[\" (word) \"]]\")", 0), 0u);
}

// Shapes once found wrong by running real-world lines against the reference grammar.
TEST(BashParser, RealWorldCorrections) {
    // The raw strings need the x delimiter because the trees contain )" themselves. Test operators
    // have no ranking among each other: $x -lt 10 -a $y -gt 2 nests from the left as (($x -lt 10)
    // -a $y) -gt 2, and -f a -o -d b puts the whole rest under -f. Code that reads conditions from
    // the tree must not take -a and -o for the top of it. In the heredoc case the newline between
    // $x and $(c) has no leaf, and the last heredoc_content is empty at 20.
    runCases({
              {"(a; (b))",
               R"x((program [0-8] (subshell [0-8] "("[0-1] (command [1-2] (command_name [1-2] (word [1-2]))) ";"[2-3] (subshell [4-7] "("[4-5] (command [5-6] (command_name [5-6] (word [5-6]))) ")"[6-7]) ")"[7-8])))x"},
              {"[ -f a -o -d b ]",
               R"x((program [0-16] (test_command [0-16] "["[0-1] (unary_expression [2-14] (test_operator [2-4]) (binary_expression [5-14] (word [5-6]) (test_operator [7-9]) (unary_expression [10-14] (test_operator [10-12]) (word [13-14])))) "]"[15-16])))x"},
              {"[ $x -lt 10 -a $y -gt 2 ]",
               R"x((program [0-25] (test_command [0-25] "["[0-1] (binary_expression [2-23] (binary_expression [2-17] (binary_expression [2-11] (simple_expansion [2-4] "$"[2-3] (variable_name [3-4])) (test_operator [5-8]) (number [9-11])) (test_operator [12-14]) (simple_expansion [15-17] "$"[15-16] (variable_name [16-17]))) (test_operator [18-21]) (number [22-23])) "]"[24-25])))x"},
              {"echo $(( 1 +\n2 ))",
               R"x((program [0-17] (command [0-17] (command_name [0-4] (word [0-4])) (arithmetic_expansion [5-17] "$(("[5-8] (binary_expression [9-14] (number [9-10]) "+"[11-12] (number [13-14])) "))"[15-17]))))x"},
              {"for (( i = 0; i < 3; i++ )); do :; done",
               R"x((program [0-39] (c_style_for_statement [0-39] "for"[0-3] "(("[4-6] (variable_assignment [7-12] (variable_name [7-8]) "="[9-10] (number [11-12])) ";"[12-13] (binary_expression [14-19] (word [14-15]) "<"[16-17] (number [18-19])) ";"[19-20] (postfix_expression [21-24] (word [21-22]) "++"[22-24]) "))"[25-27] ";"[27-28] (do_group [29-39] "do"[29-31] (command [32-33] (command_name [32-33] (word [32-33]))) ";"[33-34] "done"[35-39]))))x"},
              {"cat <<EOF\na $x\n$(c)\nEOF\n",
               R"x((program [0-24] (redirected_statement [0-23] (command [0-3] (command_name [0-3] (word [0-3]))) (heredoc_redirect [4-23] "<<"[4-6] (heredoc_start [6-9]) (heredoc_body [10-20] (simple_expansion [12-14] "$"[12-13] (variable_name [13-14])) (command_substitution [15-19] "$("[15-17] (command [17-18] (command_name [17-18] (word [17-18]))) ")"[18-19]) (heredoc_content [20-20])) (heredoc_end [20-23])))))x"},
              {"echo x{{1..2}}y",
               R"x((program [0-15] (command [0-15] (command_name [0-4] (word [0-4])) (concatenation [5-15] (word [5-6]) (word [6-7]) (brace_expression [7-13] "{"[7-8] (number [8-9]) ".."[9-11] (number [11-12]) "}"[12-13]) (word [13-14]) (word [14-15])))))x"},
              {"case $x in {1..3}) a;; esac",
               R"x((program [0-27] (case_statement [0-27] "case"[0-4] (simple_expansion [5-7] "$"[5-6] (variable_name [6-7])) "in"[8-10] (case_item [11-22] (concatenation [11-17] (word [11-12]) (word [12-16]) (word [16-17])) ")"[17-18] (command [19-20] (command_name [19-20] (word [19-20]))) ";;"[20-22]) "esac"[23-27])))x"},
              {"unset A 2>/dev/null",
               R"x((program [0-19] (redirected_statement [0-19] (unset_command [0-7] "unset"[0-5] (variable_name [6-7])) (file_redirect [8-19] (file_descriptor [8-9]) ">"[9-10] (word [10-19])))))x"}},
             true);
}

TEST(BashParser, NodeBudgetAllowsFiftyThousandNodes) {
    // "echo" plus n arguments makes n + 4 tree nodes and one more for the name read twice
    // (the function-definition check), so n = 49995 is exactly 50,000 nodes.
    auto source = [](int n) {
        // Starts with the command name and adds two characters per argument, which is what the
        // reserve counts: n = 3 gives "echo a a a", ten characters.
        QString s = "echo";
        s.reserve(4 + 2 * n);
        for (int i = 0; i < n; ++i) s += " a";
        return s;
    };
    // A clock fixed at 0 keeps the time limit out of this test, so a slow machine cannot turn the
    // result into null.
    const auto atLimit = parseBashSource(source(49995), [] { return qint64(0); });
    ASSERT_TRUE(atLimit);
    // 49995 arguments plus program, command, command_name and its word make 49999. The budget has
    // counted one more than the tree holds, so the limit cannot be read off the finished tree.
    EXPECT_EQ(countNodes(*atLimit), 49999);
    // One more argument makes 50,001 counted nodes, and the result is null rather than a shortened
    // tree.
    EXPECT_FALSE(parseBashSource(source(49996), [] { return qint64(0); }));
}

TEST(BashParser, TimeBudgetIsCheckedEvery128Nodes) {
    // With 200 arguments the count reaches 200 + 5 = 205 nodes. That passes 128 once and stays
    // below 256, which is why one read is expected.
    QString big = "echo";
    for (int i = 0; i < 200; ++i) big += " a";
    int reads = 0;
    // The clock is only read at multiples of 128 nodes; 50 ms is still within the budget.
    EXPECT_TRUE(parseBashSource(big, [&] { ++reads; return qint64(50); }));
    EXPECT_EQ(reads, 1);
    // One millisecond more than the value accepted above makes the parse give up.
    EXPECT_FALSE(parseBashSource(big, [] { return qint64(51); }));
    // Fewer than 128 nodes never read the clock, however late it is.
    EXPECT_TRUE(parseBashSource("echo a b c", [] { return qint64(100000); }));
}

TEST(BashParser, RandomisedInputsNeverCrashOrThrow) {
    QFile f((tl::test::sourceDir() + QStringLiteral("/tests/utils/bash/corpus.txt")));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QStringList seeds;
    for (const QString& line : QString::fromUtf8(f.readAll()).split('\n')) {
        // Drops blank lines, lines starting with #% and the two marker lines. What remains is used
        // line by line, so a source written over several lines gives several seeds, some of them
        // incomplete on their own.
        if (!line.isEmpty() && !line.startsWith("#%") && line != "<<<<" && line != ">>>>") seeds << line;
    }
    // Also guards pick below, which divides by the size: an empty list would mean a remainder by
    // zero.
    ASSERT_GT(seeds.size(), 300);
    const QString alphabet = QString::fromUtf8("()[]{}<>|&;$`'\"\\\n #=!*?-+:/%^,@~0123456789abcxyzé🎉\t\r");
    // A fixed seed repeats the same inputs in each run, so a failure can be reproduced. The
    // remainder is used in place of a standard distribution, whose results may differ between
    // libraries.
    std::mt19937 rng(20261216);
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    int parsed = 0, nulls = 0;
    for (int round = 0; round < 4000; ++round) {
        QString s = seeds.at(pick(int(seeds.size())));
        const int edits = 1 + pick(6);
        for (int e = 0; e < edits; ++e) {
            // One more than the size, so an insertion can also fall at the very end. The cases
            // that remove or replace need an existing character and therefore test at first.
            const int at = s.isEmpty() ? 0 : pick(int(s.size()) + 1);
            switch (pick(5)) {
                // at() gives one UTF-16 unit, so half of the emoji's surrogate pair can be
                // inserted. The inputs thus include text that is not valid UTF-16.
                case 0: s.insert(at, alphabet.at(pick(int(alphabet.size())))); break;
                case 1: if (at < s.size()) s.remove(at, 1 + pick(3)); break;
                case 2: s.insert(at, seeds.at(pick(int(seeds.size())))); break;
                case 3: if (at < s.size()) s[at] = alphabet.at(pick(int(alphabet.size()))); break;
                // Adds up to three "$(", one of each quote and up to two "((", so that openers
                // without closers are frequent.
                default: s.insert(at, QString("$(").repeated(pick(4)) + "\"'`" + QString("((").repeated(pick(3))); break;
            }
        }
        std::shared_ptr<const TsNode> root;
        // The source is printed on failure, since the edits leave no other trace of what was
        // parsed.
        EXPECT_NO_THROW(root = parseBashSource(s)) << s.toStdString();
        if (root) {
            ++parsed;
            EXPECT_EQ(root->type, "program");
            // byteLengthUtf8 is used because it counts a lone surrogate as three bytes. The end
            // may be smaller than the length, but a larger one would send readers past the source.
            EXPECT_LE(root->endByte, byteLengthUtf8(s));
        } else {
            // Giving up is a valid answer to a broken source, for example one whose expansion runs
            // past its heredoc.
            ++nulls;
        }
    }
    // Keeps the test meaningful: a parser that returned null for most inputs would pass the checks
    // above without doing any work.
    EXPECT_GT(parsed, 3000);
    // Deep nesting gives up cleanly instead of exhausting the stack.
    for (const char* unit : {"(", "$(", "{ ", "$((", "((", "[[ (", "${x:-", "\"$(", "`", "! ", "a | ", "if a; then "}) {
        // Each opener is repeated 20,000 times and not closed, so "{ " alone gives 40,000
        // characters. A parser that recursed once per opener without a limit would need that many
        // nested calls.
        const QString deep = QString::fromUtf8(unit).repeated(20000);
        // The result is not looked at: a tree and a null are both fine, as long as the call
        // returns.
        EXPECT_NO_THROW(parseBashSource(deep)) << unit;
    }
}

}  // namespace TL_UNITY_ID
