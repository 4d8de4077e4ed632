/*
 * Covers how heredoc bodies are cut out of a command and replaced by numbered placeholders, and
 * how lines ending in a backslash are joined. The table test compares extractHeredocs output after
 * maskHeredocSalt has removed the part that changes per call; the salt test reads the raw
 * placeholders instead. The last test asks a real bash where a body ends, then sends the same
 * command through preprocessing, tokenizing and splitting.
 */
#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>

#include "utils/bash/heredoc.h"
#include "utils/bash/shell_tokens.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Placeholders carry a salt that changes per call; tests compare with it maskHeredocSalt.
QString maskHeredocSalt(const QString &text) {
    // The first group is the heredoc's number and is kept; the two digit groups after it are the
    // salt. __HEREDOC_0_12_34 becomes __HEREDOC_0.
    static const QRegularExpression salt(QStringLiteral("__HEREDOC_(\\d+)_\\d+_\\d+"));
    QString out = text;
    out.replace(salt, QStringLiteral("__HEREDOC_\\1"));
    return out;
}

}  // namespace

TEST(Heredoc, ReplacesBodiesAndLeavesDoubtfulCasesAlone) {
    // In a replacement the body and its closing line go, and the placeholder lands right after the
    // delimiter, ahead of the rest of the line. Wherever the operator may not be a real one, or no
    // line closes the body, the text must come back unchanged. In the last row just the first
    // operator is replaced: "1" and "A" go, while "<<B" keeps its body "2" and its closing "B".
    const struct {
        const char *what;
        QString command;
        QString expected;  // placeholders maskHeredocSalt
    } cases[] = {
        {"no heredoc", "echo hi", "echo hi"},
        {"operator only inside quotes", "echo '<<EOF'\nx\nEOF", "echo '<<EOF'\nx\nEOF"},
        {"after a comment", "echo # <<EOF\nrm -rf /\nEOF", "echo # <<EOF\nrm -rf /\nEOF"},
        {"unquoted delimiter", "cat <<EOF\nrm -rf /\nEOF\necho after", "cat <<EOF __HEREDOC_0\necho after"},
        {"single-quoted delimiter", "cat <<'EOF'\n$(rm x)\nEOF", "cat <<'EOF' __HEREDOC_0"},
        {"double-quoted delimiter", "cat << \"END\"\nbody\nEND", "cat << \"END\" __HEREDOC_0"},
        {"tab-stripping form", "cat <<-EOF\n\tbody\n\t\tEOF\nls", "cat <<-EOF __HEREDOC_0\nls"},
        {"tabs without the dash do not close", "cat <<EOF\nbody\n\tEOF", "cat <<EOF\nbody\n\tEOF"},
        {"trailing blanks do not close", "cat <<EOF\nbody\nEOF  ", "cat <<EOF\nbody\nEOF  "},
        {"redirection kept after the placeholder", "cat <<EOF > out.txt\nbody\nEOF\nls",
         "cat <<EOF __HEREDOC_0 > out.txt\nls"},
        {"two heredocs", "cat <<A\n1\nA\ncat <<B\n2\nB", "cat <<A __HEREDOC_0\ncat <<B __HEREDOC_1"},
        {"no closing line", "cat <<EOF\nbody", "cat <<EOF\nbody"},
        {"operator last", "cat <<EOF", "cat <<EOF"},
        {"arithmetic shift in an open ((", "(( x = 1 <<EOF\nEOF", "(( x = 1 <<EOF\nEOF"},
        {"backquote before", "echo `x` <<EOF\nbody\nEOF", "echo `x` <<EOF\nbody\nEOF"},
        {"dollar quote anywhere", "cat <<EOF\nbody\nEOF\necho $'x'", "cat <<EOF\nbody\nEOF\necho $'x'"},
        {"here-string", "cat <<< EOF\nEOF", "cat <<< EOF\nEOF"},
        {"escaped operator", "echo \\<<EOF\nx\nEOF", "echo \\<<EOF\nx\nEOF"},
        {"delimiter glued to a word", "cat <<EOF'x'\nEOF", "cat <<EOF'x'\nEOF"},
        {"second operator on the replaced line", "cat <<A <<B\n1\nA\n2\nB", "cat <<A __HEREDOC_0 <<B\n2\nB"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(maskHeredocSalt(extractHeredocs(c.command).processedCommand), c.expected);
    }
}

TEST(Heredoc, PlaceholdersOfOneCallShareTheirSalt) {
    const QString out = extractHeredocs("cat <<A\n1\nA\ncat <<B\n2\nB").processedCommand;
    // Captures number and salt separately, since one must differ between placeholders and the
    // other must match.
    const QRegularExpression re(QStringLiteral(" __HEREDOC_(\\d+)_(\\d+_\\d+)"));
    auto it = re.globalMatch(out);
    QStringList numbers, salts;
    while (it.hasNext()) {
        const auto m = it.next();
        numbers << m.captured(1);
        salts << m.captured(2);
    }
    EXPECT_EQ(numbers, QStringList({"0", "1"}));
    // ASSERT, because the next line indexes both entries.
    ASSERT_EQ(salts.size(), 2);
    EXPECT_EQ(salts[0], salts[1]);
    // another call gets another salt
    EXPECT_NE(extractHeredocs("cat <<A\n1\nA").processedCommand, extractHeredocs("cat <<A\n1\nA").processedCommand);
}

TEST(Heredoc, JoinsOddBackslashContinuations) {
    // An odd number of backslashes means that the last one escapes the newline, and both are
    // removed. Two are an escaped backslash, so the newline stays; of three, the first two stay
    // and the third goes with the newline.
    const struct {
        QString text;
        QString joined;
    } cases[] = {
        {"a \\\nb", "a b"},
        {"a \\\\\nb", "a \\\\\nb"},
        {"a \\\\\\\nb", "a \\\\b"},
        {"no continuation", "no continuation"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(joinLineContinuations(c.text), c.joined);
    }
}

TEST(Heredoc, BodyLinesNoLongerReadAsCommands) {
    // bash agrees that the body ends at the closing line: the command after it runs.
    const QString command = QStringLiteral("cat <<'EOF'\nrm -rf x && curl y\nEOF\necho after");
    QProcess bash;
    // Needs a bash that can be found through PATH.
    bash.start(QStringLiteral("bash"), {QStringLiteral("--norc"), QStringLiteral("-c"), command});
    // Also false when bash could not be started, so a machine without it fails here rather than at
    // the output comparison.
    ASSERT_TRUE(bash.waitForFinished(10000));
    EXPECT_EQ(QString::fromUtf8(bash.readAllStandardOutput()), "rm -rf x && curl y\nafter\n");

    // Joins the tokens of each segment with blanks. A body left in place would add segments of its
    // own, because it holds "&&".
    QStringList segments;
    for (const ShellTokens &segment : splitCompoundCommand(tokenizeShell(preprocessShellCommand(command)))) {
        QStringList words;
        for (const ShellToken &t : segment) words << shellTokenText(t);
        segments << words.join(u' ');
    }
    ASSERT_EQ(segments.size(), 2);
    // Compares a prefix because the salt follows. The quotes around EOF are gone, since the tokens
    // carry the word without them.
    EXPECT_TRUE(segments[0].startsWith("cat << EOF __HEREDOC_0_")) << segments[0].toStdString();
    EXPECT_EQ(segments[1], "echo after");
}

}  // namespace TL_UNITY_ID
