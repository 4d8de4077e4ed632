/*
 * Checks how the arguments given to a command fill the placeholders of a prompt body, first as
 * plain text and then inside shell snippets. The plain cases compare strings alone. The snippet
 * cases hand the filled text to a real bash process, so the shell itself decides whether an
 * argument stayed one word. Where an argument would break the structure of the snippet, the
 * substitution has to throw instead of returning text.
 */
#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>

#include "prompts/skills/argument_substitution.h"
#include "prompts/commands/command_suggestions.h"
#include "utils/prompt_shell_execution.h"
#include "support/qt_gtest_printers.h"
#include "support/peer_required.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

TEST(ArgumentSubstitution, ReferencesAreFilledInOrder) {
    struct Case {
        const char *body;
        const char *args;
        QStringList names;
        const char *expected;
    };
    // A body without placeholders gets non-empty arguments appended under ARGUMENTS, while empty
    // ones add nothing. A name matches only as a whole, so $files stays when the name is file. A
    // word with a glob is dropped before numbering: "*.md x" gives x for $0 and nothing for $1.
    // Inserted text is not scanned again, which is why an argument of $1 survives.
    const std::vector<Case> cases = {
        {"$0 then $1, none: [$2]", "a b", {}, "a then b, none: []"},
        {"plain body", "x y", {}, "plain body\n\nARGUMENTS: x y"},
        {"plain body", "", {}, "plain body"},
        {"[$ARGUMENTS] [$ARGUMENTS[1]]", "one \"two words\"", {}, "[one \"two words\"] [two words]"},
        {"$file $files $file[0] $target", "a.txt b.txt", {"file", "target"}, "a.txt $files $file[0] b.txt"},
        {"$0|$1", "\"unterminated b", {}, "\"unterminated|b"},
        {"$0 $1", "*.md x", {}, "x "},
        {"cost $0", "$1", {}, "cost $1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(substituteArguments(QString::fromUtf8(c.body), QString::fromUtf8(c.args), c.names), QString::fromUtf8(c.expected));
    }
    EXPECT_EQ(generateProgressiveArgumentHint({"file", "target"}, {"a"}), QStringLiteral("[target]"));
    EXPECT_EQ(generateProgressiveArgumentHint({"file", "target"}, {"a", "b"}), std::nullopt);
}

namespace {

/// Runs the snippet in real bash and gives its standard output.
QString runInBash(const QString &snippet) {
    QProcess bash;
    bash.start(QStringLiteral("bash"), {QStringLiteral("--norc"), QStringLiteral("--noprofile"), QStringLiteral("-c"), snippet});
    EXPECT_TRUE(bash.waitForFinished(20000));
    return QString::fromUtf8(bash.readAllStandardOutput());
}

}  // namespace

// An argument is literal text of the one word it stands in, whatever quoting surrounds it, so
// it can neither end the command nor start another one.
TEST(ArgumentSubstitution, SnippetArgumentsStayOneLiteralWordInRealBash) {
    if (QStandardPaths::findExecutable(QStringLiteral("bash")).isEmpty()) TL_PEER_MISSING() << "no bash";
    const QString hostile = QStringLiteral("; rm -rf ~ $(touch /nonexistent) 'q' \"d\" `x` \\");
    // Wraps the text in single quotes and writes each inner quote as '\'' so that splitting the
    // arguments gives it back unchanged as $0, with second as $1.
    const QString args = QStringLiteral("'") + QString(hostile).replace(u'\'', QStringLiteral("'\\''")) + QStringLiteral("' second");
    struct Case {
        const char *snippet;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"printf '%s|' $0 $1", hostile + QStringLiteral("|second|")},
        {"printf '%s|' \"$0\"", hostile + QStringLiteral("|")},
        {"printf '%s|' 'pre $0 post'", QStringLiteral("pre ") + hostile + QStringLiteral(" post|")},
        {"printf '%s|' \"in $(printf %s \"$0\") out\"", QStringLiteral("in ") + hostile + QStringLiteral(" out|")},
        {"printf '%s|' $'ansi $0'", QStringLiteral("ansi ") + hostile + QStringLiteral("|")},
        {"cat <<EOF\nbody $0\nEOF", QStringLiteral("body ") + hostile + QStringLiteral("\n")},
        {"cat <<'EOF'\nraw $0\nEOF", QStringLiteral("raw ") + hostile + QStringLiteral("\n")},
        {"printf '%s|' $ARGUMENTS", args + QStringLiteral("|")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.snippet);
        const QString filled = substituteArgumentsInSnippet(QString::fromUtf8(c.snippet), args, {});
        EXPECT_EQ(runInBash(filled), c.expected) << filled.toStdString();
    }
    // The argument's second line is EOF, which would end the here-document early, so the call must
    // refuse it by throwing.
    EXPECT_THROW(substituteArgumentsInSnippet(QStringLiteral("cat <<EOF\n$0\nEOF"), QStringLiteral("'a\nEOF'"), {}),
                 PromptShellCommandError);
}

}  // namespace TL_UNITY_ID
