// Terminal output as the transcript shows it: carriage returns, ANSI SGR styling (escape
// sequences of every other kind swallowed), links, JSON lines, and the terminal messages of
// "!" commands. The real output of ls, grep and git is captured and rendered.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "chat_session/cc_bash_message.h"
#include "chat_session/cc_chat_row_shared.h"
#include "chat_session/cc_terminal_output.h"
#include "tool.h"
#include "utils/shell/shell_progress.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

const QString ESC = QString(QChar(0x1B));

// Lets the cases spell control characters as words: "ESC[31mred" becomes the byte 0x1B followed by
// "[31mred". Each occurrence of ESC or BEL is replaced, so neither can stand as ordinary text in a
// case.
QString esc(const char *text) {
    QString s = QString::fromUtf8(text);
    s.replace(QStringLiteral("ESC"), ESC);
    s.replace(QStringLiteral("BEL"), QString(QChar(0x07)));
    return s;
}

QString joined(const std::vector<TerminalSpan> &spans) {
    QString all;
    for (const auto &s : spans) all += s.text;
    return all;
}

/// The span that holds `text` (whole), or null.
const TerminalSpan *spanWith(const std::vector<TerminalSpan> &spans, const QString &text) {
    // Matches the whole span text, so a word that was merged with its neighbours is not found. The
    // pointer refers into the caller's vector and goes stale when that vector is reassigned, as
    // the tests below do between checks.
    for (const auto &s : spans)
        if (s.text == text) return &s;
    return nullptr;
}

}  // namespace

TEST(TerminalSpans, SgrStylesApplyToTheTextAfterThem) {
    const auto spans = buildTerminalSpans(esc("plain ESC[31mred ESC[0mmore"));
    // A new span starts where the style changes: "plain ", then "red " with its trailing blank,
    // then "more" back in the default style.
    ASSERT_EQ(spans.size(), 3u);
    EXPECT_EQ(spans[0], (TerminalSpan{"plain ", {}, false}));
    EXPECT_EQ(spans[1].text, "red ");
    EXPECT_EQ(spans[1].style.color, QRgb(0xFFCF222E));
    EXPECT_EQ(spans[2], (TerminalSpan{"more", {}, false}));
}

TEST(TerminalSpans, SgrTable) {
    // The style initialisers below give the text colour, the background colour and then the flags,
    // the last two being underline and strikethrough.
    struct Case { const char *input; TerminalStyleOverrides style; };
    TerminalStyleOverrides bold;
    bold.bold = true;
    TerminalStyleOverrides boldItalic = bold;
    boldItalic.italic = true;
    // Palette index 196 lies in the 6x6x6 cube: 196 - 16 = 180 = 5 * 36, so red is full and the
    // rest 0. Index 244 is a grey, 8 + 10 * (244 - 232) = 128. Index 3 is a basic colour and takes
    // the theme's value. In the direct form, 300 is capped at 255.
    const Case cases[] = {
        {"ESC[1mESC[mx", {}},                                     // empty parameters reset
        {"ESC[1mESC[0mx", {}},
        {"ESC[31mESC[;1mx", bold},                                // the empty piece resets, then bold
        {"ESC[1;2;3mx", boldItalic},                              // 2 (dim) has no effect
        {"ESC[38;5;196mx", {qRgb(255, 0, 0)}},
        {"ESC[38;5;244mx", {qRgb(128, 128, 128)}},
        {"ESC[38;5;3mx", {QRgb(0xFF9A6700)}},
        {"ESC[38;5;21mx", {qRgb(0, 0, 255)}},
        {"ESC[48;2;300;0;10mx", {std::nullopt, qRgb(255, 0, 10)}},
        {"ESC[38;2;255mx", {}},                                   // truncated: nothing set
        {"ESC[7mx", {QRgb(0xFFFFFFFF), QRgb(0xFF4E5067)}},        // inverse without colours
        {"ESC[31;44;7mx", {QRgb(0xFF0969DA), QRgb(0xFFCF222E)}},  // inverse swaps
        {"ESC[92;101mx", {QRgb(0xFF1A7F37), QRgb(0xFFA40E26)}},
        {"ESC[4;9mx", {std::nullopt, std::nullopt, false, false, true, true}},
        {"ESC[1;3;4;9;22;23;24;29mx", {}},
        {"ESC[31;39;41;49mx", {}},
        {"ESC[38:5:196mx", {}},                                   // ':' sub-parameters read as 0
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        const auto spans = buildTerminalSpans(esc(c.input));
        // Sequences before the text must not leave empty spans behind, so there is one span
        // however many came first.
        ASSERT_EQ(spans.size(), 1u);
        EXPECT_EQ(spans[0].text, "x");
        EXPECT_EQ(spans[0].style, c.style);
    }
}

TEST(TerminalSpans, OtherSequencesAreSwallowed) {
    // An OSC title ends at BEL or at ESC followed by a backslash. Input that stops in the middle
    // of a sequence shows nothing of it, so no half-read parameters reach the screen.
    const struct { const char *input; const char *shown; } cases[] = {
        {"ESC[2KESC[1Gword", "word"},
        {"ESC]0;titleBELword", "word"},
        {"ESC]0;titleESC\\word", "word"},
        {"before ESC]0;title", "before "},     // unterminated OSC hides the rest
        {"end ESC", "end "},                   // a lone ESC at the end
        {"ESC(Bword", "word"},                 // character-set designation
        {"ESC=word", "word"},
        {"text ESC[12", "text "},              // ends inside the parameters
        {"ESC[?25lhidden cursorESC[?25h", "hidden cursor"},
    };
    for (const auto &c : cases) EXPECT_EQ(joined(buildTerminalSpans(esc(c.input))), QString::fromUtf8(c.shown)) << c.input;
}

TEST(TerminalSpans, CarriageReturnsOverwrite) {
    // A lone return moves back to the start of the line and later text overwrites from there,
    // leaving the tail: "abcdef" then "XY" gives "XYcdef". Directly before a line feed it is just
    // part of the line ending.
    const struct { const char *input; const char *output; } cases[] = {
        {"50%\r100%", "100%"},
        {"abcdef\rXY", "XYcdef"},
        {"line\r\nnext", "line\nnext"},
        {"a\r\rb", "b"},
        {"no returns\n", "no returns\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(resolveTerminalCarriageReturns(c.input), QString::fromUtf8(c.output)) << c.input;
    // The 99% text fully covers the equally long 10% text, then "done" replaces the four letters
    // "down", leaving "loading 99%" after it.
    EXPECT_EQ(joined(buildTerminalSpans(QStringLiteral("downloading 10%\rdownloading 99%\rdone"))), "doneloading 99%");
}

TEST(TerminalSpans, WebAddressesBecomeLinks) {
    auto spans = buildTerminalSpans(esc("see https://example.com/a?b=1 now"));
    ASSERT_EQ(spans.size(), 3u);
    EXPECT_TRUE(spans[1].isLink);
    EXPECT_EQ(spans[1].text, "https://example.com/a?b=1");
    EXPECT_EQ(spans[1].style.color, QRgb(0xFF16A34A));
    EXPECT_TRUE(spans[1].style.underline);
    EXPECT_FALSE(spans[0].isLink);

    // An address stops before ">" or a double quote, so the delimiters stay outside the link. The
    // strikethrough is switched off for the link itself and applies again to the text after it.
    spans = buildTerminalSpans(esc("<http://x.org/p>\"q\" ESC[9mhttps://y.io\"z"));
    const TerminalSpan *first = spanWith(spans, QStringLiteral("http://x.org/p"));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isLink);
    const TerminalSpan *second = spanWith(spans, QStringLiteral("https://y.io"));
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->style.lineThrough);  // links drop an ANSI strikethrough
    EXPECT_EQ(spans.back().text, "\"z");
    EXPECT_TRUE(spans.back().style.lineThrough);
}

TEST(TerminalSpans, HtmlKeepsColoursLinksAndEscapesText) {
    // The input mixes markup characters, a style change, a line break and an address, so the
    // escaping must not damage the tags the function writes itself.
    const QString html = terminalSpansToHtml(buildTerminalSpans(esc("<b>&ESC[1;31mred\nESC[0m https://a.b/c")));
    EXPECT_TRUE(html.contains("&lt;b&gt;&amp;"));
    EXPECT_TRUE(html.contains("color:#cf222e;font-weight:700;"));
    EXPECT_TRUE(html.contains("red<br/>"));
    EXPECT_TRUE(html.contains("<a href=\"https://a.b/c\""));
}

TEST(TerminalJson, CompactLinesArePrettyPrintedOnlyWhenNothingButSpaceChanges) {
    const QString pretty = formatTerminalContent(QStringLiteral("{\"a\":1,\"b\":[1,2]}"));
    // The seven lines are the opening brace, "a", the start of "b", its two numbers, the closing
    // bracket and the closing brace.
    EXPECT_EQ(pretty.split('\n').size(), 7);
    EXPECT_EQ(pretty, "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ]\n}");
    // Unescaping "\/" to "/" is accepted as a change, and empty objects and arrays stay on one
    // line.
    EXPECT_EQ(formatTerminalContent(QStringLiteral("{\"u\":\"http:\\/\\/x\",\"e\":{},\"l\":[]}")),
              "{\n  \"u\": \"http://x\",\n  \"e\": {},\n  \"l\": []\n}");
    const char *unchanged[] = {
        "{\"a\":1.50}", "{\"s\":\"\\u00e9\"}", "[", "[1,2", "{}", "plain text", "{\"a\":1e5}", "{\"a\":1,\"a\":2}",
    };
    for (const char *line : unchanged) EXPECT_EQ(formatTerminalContent(QString::fromUtf8(line)), QString::fromUtf8(line)) << line;
    // Lines are formatted one by one.
    EXPECT_EQ(formatTerminalContent(QStringLiteral("ok\n[1]\n")), "ok\n[\n  1\n]\n");
    // Long outputs are left alone.
    const QString big = QStringLiteral("[1]\n") + QString(10001 - 4, QLatin1Char('x'));
    // Four characters for "[1]" and its line break plus 9997 of filler. In a short text the first
    // line would be expanded, so the unchanged result shows that the length of the whole text
    // counts, not that of the line.
    ASSERT_EQ(big.size(), 10001);
    EXPECT_EQ(formatTerminalContent(big), big);
}

// ---- real programs ----------------------------------------------------------------------

namespace {

// Runs a program in dir and returns its standard output; error output is left out. The environment
// is adjusted so that the colours do not depend on the settings of the machine or its user.
QString runColoured(const QString &program, const QStringList &arguments, const QString &dir) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without these variables the programs fall back to their built-in colours, which the
    // expectations below are written for.
    for (const char *name : {"LS_COLORS", "GREP_COLORS", "GREP_COLOR", "GIT_CONFIG_GLOBAL"}) env.remove(name);
    env.insert("GIT_CONFIG_NOSYSTEM", "1");
    // Points the home folder at the temporary directory, so git does not pick up a personal
    // .gitconfig from the real one.
    env.insert("HOME", dir);
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(dir);
    p.start(program, arguments);
    // The result is not checked here. A program that is missing or too slow shows up as absent
    // output, which the checks on the returned text then report.
    p.waitForFinished(20000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

// WriteOnly on its own truncates an existing file, so the second write of notes.txt replaces the
// first. The file is closed on return, before another program reads it.
void writeFile(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

}  // namespace

TEST(TerminalSpansRealOutput, LsGrepAndGitRenderWithTheirColours) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QDir(dir.path()).mkdir("subdir");
    writeFile(dir.filePath("run.sh"), "#!/bin/sh\n");
    // The execute bit is what makes ls colour the script; its name plays no part.
    QFile::setPermissions(dir.filePath("run.sh"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    writeFile(dir.filePath("notes.txt"), "first line\na needle in here\n");

    // ls: directories bold blue, executables bold green, plain files unstyled.
    const QString ls = runColoured("ls", {"--color=always"}, dir.path());
    ASSERT_TRUE(ls.contains(ESC)) << ls.toStdString();
    auto spans = buildTerminalSpans(ls);
    EXPECT_FALSE(joined(spans).contains(ESC));
    const TerminalSpan *subdir = spanWith(spans, "subdir");
    ASSERT_TRUE(subdir);
    EXPECT_EQ(subdir->style.color, QRgb(0xFF0969DA));
    EXPECT_TRUE(subdir->style.bold);
    const TerminalSpan *exe = spanWith(spans, "run.sh");
    ASSERT_TRUE(exe);
    EXPECT_EQ(exe->style.color, QRgb(0xFF116329));
    EXPECT_TRUE(joined(spans).contains("notes.txt"));

    // grep: the match bold red, the erase-line sequences around it swallowed.
    const QString grep = runColoured("grep", {"--color=always", "needle", "notes.txt"}, dir.path());
    spans = buildTerminalSpans(grep);
    EXPECT_EQ(joined(spans), "a needle in here\n");
    const TerminalSpan *match = spanWith(spans, "needle");
    ASSERT_TRUE(match) << grep.toStdString();
    EXPECT_EQ(match->style.color, QRgb(0xFFCF222E));
    EXPECT_TRUE(match->style.bold);
    // The line starts with "a " before the match, so the first span must carry no style of its
    // own.
    EXPECT_EQ(spans.front().style, TerminalStyleOverrides{});

    // git diff: removed lines red, added lines green, the header bold.
    const auto git = [&](QStringList a) {
        // The identity is passed on the command line because a commit needs one and the temporary
        // home folder has no configuration to supply it.
        return runColoured("git", QStringList{"-c", "user.name=T", "-c", "user.email=t@example.com"} + a, dir.path());
    };
    git({"init", "-q"});
    git({"add", "notes.txt"});
    git({"commit", "-q", "-m", "first"});
    // Changes the second line after the commit, so the diff against the index has one removed and
    // one added line.
    writeFile(dir.filePath("notes.txt"), "first line\na pin in here\n");
    const QString diff = git({"diff", "--color=always", "notes.txt"});
    ASSERT_TRUE(diff.contains(ESC)) << diff.toStdString();
    spans = buildTerminalSpans(diff);
    const TerminalSpan *removed = spanWith(spans, "-a needle in here");
    // git writes the marker of an added line as a span of its own.
    const TerminalSpan *added = spanWith(spans, "a pin in here");
    ASSERT_TRUE(removed && added) << diff.toStdString();
    EXPECT_EQ(removed->style.color, QRgb(0xFFCF222E));
    EXPECT_EQ(added->style.color, QRgb(0xFF116329));
    EXPECT_TRUE(spans.front().style.bold);
    EXPECT_TRUE(spans.front().text.startsWith("diff --git"));
    // Checks on the joined text that the separately styled marker still stands right before its
    // line.
    EXPECT_TRUE(joined(spans).contains("\n+a pin in here\n"));
    EXPECT_FALSE(joined(spans).contains(ESC));
}

// ---- terminal messages ------------------------------------------------------------------

TEST(TerminalMessages, RecognisedByTheirOpeningTag) {
    // The tag must be the very first thing in the message, so a leading blank or earlier text
    // rules it out. A closing tag is not needed, and an unlisted name such as "bash-notes" does
    // not count.
    const struct { const char *content; bool terminal; } cases[] = {
        {"<bash-input>ls</bash-input>", true}, {"<bash-stdout>x</bash-stdout>", true}, {"<bash-stderr></bash-stderr>", true},
        {"<local-command-stdout>ok</local-command-stdout>", true}, {"<local-command-stderr>e", true},
        {"<local-command-caveat>note", true}, {"<bash-notes>x", false}, {" <bash-input>ls", false},
        {"hello <bash-input>", false}, {"", false},
    };
    for (const auto &c : cases) EXPECT_EQ(isTerminalMessage(c.content), c.terminal) << c.content;
}

TEST(TerminalMessages, OutputParsing) {
    // The reset notice is the last line of the error output. It is moved into its own field
    // together with the line break before it, which leaves just "oops".
    auto parts = parseTerminalOutput("<bash-stdout>one\ntwo</bash-stdout><bash-stderr>oops\nShell cwd was reset to /home/u</bash-stderr>");
    EXPECT_EQ(parts.stdoutText, "one\ntwo");
    EXPECT_EQ(parts.stderrText, "oops");
    EXPECT_EQ(parts.cwdResetWarning, "Shell cwd was reset to /home/u");
    // Followed by a line break the warning is not the last line and stays in stderr.
    parts = parseTerminalOutput("<bash-stderr>Shell cwd was reset to /home/u\n</bash-stderr>");
    EXPECT_FALSE(parts.cwdResetWarning);
    EXPECT_EQ(parts.stderrText, "Shell cwd was reset to /home/u\n");
    // Local-command elements win; a persisted stdout shows the element's text.
    parts = parseTerminalOutput("<local-command-stdout><persisted-output>saved to /tmp/o.txt</persisted-output></local-command-stdout><bash-stdout>no</bash-stdout>");
    EXPECT_EQ(parts.stdoutText, "saved to /tmp/o.txt");
    // Text without any known element gives empty parts; it is not passed through as output.
    EXPECT_EQ(parseTerminalOutput("no tags"), TerminalOutputParts{});
}

TEST(TerminalMessages, Cards) {
    // The second argument is the output that belongs to the command, so both are drawn as one
    // card. Its empty stderr element adds no segment, which leaves one.
    auto card = terminalMessageCard("<bash-input>ls -1</bash-input>",
                                    QStringLiteral("<bash-stdout>a\nb</bash-stdout><bash-stderr></bash-stderr>"));
    EXPECT_TRUE(card.titleBar);
    EXPECT_EQ(card.command, "ls -1");
    ASSERT_EQ(card.segments.size(), 1u);
    EXPECT_EQ(card.segments[0], (ResultSegment{"a\nb", ResultSegmentKind::stdout_}));

    // A command without output yet still gets its title bar, just with nothing below it.
    card = terminalMessageCard("<bash-input>pwd</bash-input>", std::nullopt);
    EXPECT_TRUE(card.titleBar);
    EXPECT_TRUE(card.segments.empty());

    // Output that stands alone has neither title bar nor command. Its segments come in the order
    // stdout, stderr, warning.
    card = terminalMessageCard("<bash-stdout>out</bash-stdout><bash-stderr>err\nShell cwd was reset to /w</bash-stderr>", std::nullopt);
    EXPECT_FALSE(card.titleBar);
    EXPECT_TRUE(card.command.isEmpty());
    ASSERT_EQ(card.segments.size(), 3u);
    EXPECT_EQ(card.segments[1], (ResultSegment{"err", ResultSegmentKind::stderr_}));
    EXPECT_EQ(card.segments[2], (ResultSegment{"Shell cwd was reset to /w", ResultSegmentKind::warning}));

    EXPECT_TRUE(terminalMessageCard("<local-command-caveat>for the model</local-command-caveat>", std::nullopt).hidden);
}

TEST(TerminalMessages, ProgressFooter) {
    // The footer joins seconds, lines and bytes; at 0 seconds the time is left out, as the second
    // case shows.
    EXPECT_EQ(shellProgressFooterText(ShellProgress{"", 12, 340, 20480}), "12s · 340 lines · 20480 bytes");
    EXPECT_EQ(shellProgressFooterText(ShellProgress{"", 0, 3, 10}), "3 lines · 10 bytes");
}

}  // namespace TL_UNITY_ID
