/*
 * Pins the shell tokenizer and two command splitters, one working on tokens and one on raw text,
 * with tables of commands and expected results. Tokens are compared in rendered form, so that one
 * string states kind, text and order at once. Words free of expansions are also held against a
 * real bash process, which has to be found on the PATH. The two splitters are tied together by
 * comparing their segment counts for the same command.
 */
#include <gtest/gtest.h>

#include <QProcess>

#include "utils/bash/heredoc.h"
#include "utils/bash/shell_tokens.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// An empty list renders as an empty string. The parentheses around each token's text keep
// ShellWord(ab cd) apart from two words, although tokens are joined by a blank as well.
QString renderShellTokens(const ShellTokens &tokens) {
    QStringList parts;
    for (const ShellToken &t : tokens) parts << shellTokenToString(t);
    return parts.join(u' ');
}

// The argument vector bash itself builds for `printf` followed by the command's words.
QStringList bashArgvOf(const QString &words) {
    // The words are pasted into the script unquoted, so that bash does the splitting and quote
    // removal; pass literal words, as anything else would be run. printf repeats its format for
    // each argument and ends each with a NUL, the one byte an argument cannot hold, so blanks and
    // line feeds inside a word survive.
    QProcess bash;
    bash.start(QStringLiteral("bash"), {QStringLiteral("--norc"), QStringLiteral("-c"),
                                        QStringLiteral("printf '%s\\0' ") + words});
    // False after ten seconds and also when bash cannot be started; the marker then shows up in
    // the failed comparison.
    if (!bash.waitForFinished(10000)) return {QStringLiteral("<bash did not finish>")};
    QStringList out = QString::fromUtf8(bash.readAllStandardOutput()).split(QChar(0));
    // The NUL after the last word leaves one empty string behind it: a, NUL, b, NUL splits into
    // "a", "b" and "". Dropping just that one keeps words that are really empty.
    out.removeLast();
    return out;
}

}  // namespace

// Adjacent quoted and bare pieces join into one token, and a star makes it a glob when it stands
// outside quotes. A "#" opens a comment at the start of a word, not after a quoted piece as in
// 'x'#y. A line feed becomes ShellOp(;), but is swallowed after "&&" or "|", where the command
// goes on.
TEST(ShellTokens, TokenizesWordsGlobsOperatorsAndComments) {
    const struct {
        QString command;
        QString tokens;
    } cases[] = {
        {"a\"b c\"d", "ShellWord(ab cd)"},
        {"''", "ShellWord()"},
        {"ls *.txt", "ShellWord(ls) ShellGlob(*.txt)"},
        {"ls '*.txt' \"*.txt\"", "ShellWord(ls) ShellWord(*.txt) ShellWord(*.txt)"},
        {"ls \\*.txt", "ShellWord(ls) ShellGlob(*.txt)"},  // an escape is not a quote
        {"echo a#b", "ShellWord(echo) ShellWord(a#b)"},
        {"echo #note here\nls", "ShellWord(echo) ShellComment(note here) ShellOp(;) ShellWord(ls)"},
        {"echo 'x'#y", "ShellWord(echo) ShellWord(x#y)"},
        {"# first\nls", "ShellComment( first) ShellOp(;) ShellWord(ls)"},
        {"a>b", "ShellWord(a) ShellOp(>) ShellWord(b)"},
        {"cmd 2>&1", "ShellWord(cmd) ShellWord(2) ShellOp(>&) ShellWord(1)"},
        {"echo $(ls x)", "ShellWord(echo) ShellWord($) ShellOp(() ShellWord(ls) ShellWord(x) ShellOp())"},
        {"a\nb", "ShellWord(a) ShellOp(;) ShellWord(b)"},
        {"a &&\nb", "ShellWord(a) ShellOp(&&) ShellWord(b)"},
        {"a |\nb", "ShellWord(a) ShellOp(|) ShellWord(b)"},
        {"a\r\nb", "ShellWord(a) ShellOp(;) ShellWord(b)"},
        {"ec\\\nho x", "ShellWord(echo) ShellWord(x)"},  // a continuation splits no word
        {"a &>> f <<< w |& b ;; c", "ShellWord(a) ShellOp(&>>) ShellWord(f) ShellOp(<<<) ShellWord(w) ShellOp(|&) "
                                   "ShellWord(b) ShellOp(;;) ShellWord(c)"},
        {"diff <(ls)", "ShellWord(diff) ShellOp(<) ShellOp(() ShellWord(ls) ShellOp())"},
        {"echo \"a\\$b\\\"c\\d\"", "ShellWord(echo) ShellWord(a$b\"c\\d)"},
        {"echo x\\", "ShellWord(echo) ShellWord(x\\)"},  // a trailing backslash stays
        {"x=~/{a,b}", "ShellWord(x=~/{a,b})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command.toStdString());
        EXPECT_EQ(renderShellTokens(tokenizeShell(c.command)), c.tokens);
    }
}

// A backslash at the very end does not hide the open double quote, whereas outside quotes it is
// kept as text.
TEST(ShellTokens, UnterminatedQuotesFailWithTheirMessages) {
    const struct {
        QString command;
        QString message;
    } cases[] = {
        {"echo 'abc", "unterminated single quote"},
        {"echo \"abc", "unterminated double quote"},
        {"echo \"abc\\", "unterminated double quote"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command.toStdString());
        try {
            tokenizeShell(c.command);
            // Reached when nothing was thrown; without it a tokenizer that accepts the command
            // would pass unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (const ShellParseException &e) {
            EXPECT_EQ(e.message(), c.message);
            EXPECT_EQ(e.toString(), "ShellParseException: " + c.message);
        }
        EXPECT_THROW(splitCompoundCommandQuoted(c.command), ShellParseException);
    }
}

TEST(ShellTokens, WordsAgreeWithRealBash) {
    // Commands free of expansions: every word the tokenizer produces is what bash passes on.
    const QString cases[] = {
        "a\"b c\"d",
        "'it'\\''s' plain",
        "\"x\\\"y\" 'a\\b' \"c\\d\" \"e\\\\f\"",
        "one\\ word \\*",
        "lin\\\ne joined",
        "\"multi\nline\" end",
        "'' \"\" x",
    };
    for (const QString &words : cases) {
        SCOPED_TRACE(words.toStdString());
        QStringList ours;
        // An argument vector knows no token kinds, so just the texts are compared. The empty words
        // in the last case must be kept too: it yields three entries, not one.
        for (const ShellToken &t : tokenizeShell(words)) ours << shellTokenText(t);
        EXPECT_EQ(ours, bashArgvOf(words));
    }
}

// Separators inside parentheses cut nothing, so (cd a && make) stays whole. ";;" and redirections
// belong to their segment, and a ")" without a partner does not stop the ";" after it from
// cutting. Empty segments are dropped, which is why "; && |" yields an empty list.
TEST(ShellTokens, SplitsTokensIntoSegments) {
    const struct {
        QString command;
        QStringList segments;
    } cases[] = {
        {"(cd a && make) && ls", {"ShellOp(() ShellWord(cd) ShellWord(a) ShellOp(&&) ShellWord(make) ShellOp())",
                                  "ShellWord(ls)"}},
        {"a | b |& c & d ; e", {"ShellWord(a)", "ShellWord(b)", "ShellWord(c)", "ShellWord(d)", "ShellWord(e)"}},
        {"case x in a) y;; esac > out",
         {"ShellWord(case) ShellWord(x) ShellWord(in) ShellWord(a) ShellOp()) ShellWord(y) ShellOp(;;) "
          "ShellWord(esac) ShellOp(>) ShellWord(out)"}},
        {"# note\nls", {"ShellWord(ls)"}},
        {"a ) b ; c", {"ShellWord(a) ShellOp()) ShellWord(b)", "ShellWord(c)"}},
        {";;&&||", {"ShellOp(;;)"}},
        {"; && |", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command.toStdString());
        QStringList got;
        for (const ShellTokens &segment : splitCompoundCommand(tokenizeShell(c.command))) got << renderShellTokens(segment);
        EXPECT_EQ(got, c.segments);
    }
}

// Segments are pieces of the original text: quotes, escapes and continuations stay as typed, while
// the blanks around a segment go. In ";&&|" the first two characters form the segment, and the "&"
// and "|" left over separate nothing further.
TEST(ShellTokens, SplitsRawTextVerbatim) {
    const struct {
        QString command;
        QStringList segments;
    } cases[] = {
        {"echo 'a;b' && ls", {"echo 'a;b'", "ls"}},
        {"echo \"x\\\";y\" ; pwd", {"echo \"x\\\";y\"", "pwd"}},
        // A line feed separates like ";"; a comment belongs to no segment, and a quote inside
        // one cannot hide the next line.
        {"a\nb", {"a", "b"}},
        {"echo hi\nwget -q http://x", {"echo hi", "wget -q http://x"}},
        {"echo a#b # c\nwget http://x", {"echo a#b", "wget http://x"}},
        {"echo hi # it's\ncurl x # it's", {"echo hi", "curl x"}},
        {"# note\nls", {"ls"}},
        {"echo 'a\nb' \"c\nd\"", {"echo 'a\nb' \"c\nd\""}},
        {"ls \\\n-la", {"ls \\\n-la"}},
        {"echo \\#x # y\nz", {"echo \\#x", "z"}},
        {"(a\nb) &&\nc", {"(a\nb)", "c"}},
        {"  a  |  b  ", {"a", "b"}},
        {"(a; b) || c", {"(a; b)", "c"}},
        {"a 2>&1 >> f", {"a 2>&1 >> f"}},
        {"echo \\; x", {"echo \\; x"}},
        {"; ;; && |", {";;"}},
        {";&&|", {";&"}},  // longest first: ";&" is taken before "&&"
        {"\u3000ls\u3000", {"ls"}},  // Unicode blanks are trimmed too
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command.toStdString());
        EXPECT_EQ(splitCompoundCommandQuoted(c.command), c.segments);
        // The text splitter cuts exactly where the token splitter does.
        EXPECT_EQ(splitCompoundCommand(tokenizeShell(c.command)).size(), c.segments.size());
    }
}

}  // namespace TL_UNITY_ID
