/*
 * Checks how PowerShell source becomes a ParsedPowerShellCommand, in two stages. The PsParseModel
 * tests look at the transform from the parser's JSON to statements, commands and redirections. The
 * PsParseBridge tests go through parsePowerShellCommandWith and start FakePwsh, a script whose
 * answer depends on a mode file beside it, so that caching, failures and the time limit can be
 * provoked on demand. The parse timeout and the result cache both outlive a single call, so
 * FakePwsh sets the timeout when built and leaves 5000 ms behind when destroyed.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "support/coro_test.h"
#include "utils/powershell/ps_parse_bridge.h"
#include "ps_fixture.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::PsFixture;
using tl::test::runTask;

namespace {

// The placeholder makes an unset elementTypes differ from an empty list, so a comparison fails
// with a readable value.
QStringList kinds(const ParsedCommandElement &e) { return e.elementTypes.value_or(QStringList{QStringLiteral("<none>")}); }

}  // namespace

TEST(PsParseModel, PipelinesAssignmentsAndNames) {
    const ParsedPowerShellCommand pipe = PsFixture::parse(QStringLiteral("Get-ChildItem | Select-Object Name"));
    ASSERT_TRUE(pipe.valid);
    ASSERT_EQ(pipe.statements.size(), 1);
    const ParsedStatement &s = pipe.statements[0];
    EXPECT_EQ(s.statementType, "PipelineAst");
    ASSERT_EQ(s.commands.size(), 2);
    EXPECT_EQ(s.commands[0].name, "Get-ChildItem");
    EXPECT_EQ(s.commands[1].name, "Select-Object");
    EXPECT_EQ(s.commands[0].nameType, "cmdlet");
    EXPECT_EQ(kinds(s.commands[0]), QStringList{"StringConstant"});
    EXPECT_EQ(kinds(s.commands[1]), (QStringList{"StringConstant", "StringConstant"}));
    // Without a colon-bound argument children stays unset; it is not a list of empty lists.
    EXPECT_FALSE(s.commands[0].children.has_value());
    EXPECT_FALSE(s.nestedCommands.has_value());

    const ParsedPowerShellCommand assign = PsFixture::parse(QStringLiteral("$x = 1"));
    ASSERT_EQ(assign.statements.size(), 1);
    EXPECT_EQ(assign.statements[0].statementType, "AssignmentStatementAst");
    ASSERT_EQ(assign.statements[0].commands.size(), 1);
    // An expression statement still yields one command: its name is the whole source text, its
    // nameType is unknown and elementTypes is unset.
    EXPECT_EQ(assign.statements[0].commands[0].name, "$x = 1");
    EXPECT_EQ(assign.statements[0].commands[0].nameType, "unknown");
    EXPECT_EQ(assign.statements[0].commands[0].elementType, "CommandExpressionAst");
    EXPECT_FALSE(assign.statements[0].commands[0].elementTypes.has_value());

    const ParsedCommandElement quoted =
        PsFixture::parse(QStringLiteral("& 'C:\\Tools\\x.exe' arg")).statements[0].commands[0];
    EXPECT_EQ(quoted.name, "C:\\Tools\\x.exe");
    EXPECT_EQ(quoted.nameType, "application");
    EXPECT_EQ(quoted.args, QStringList{"arg"});

    // Classified before the module prefix is stripped.
    const ParsedCommandElement qualified =
        PsFixture::parse(QStringLiteral("Microsoft.PowerShell.Management\\Get-Item x")).statements[0].commands[0];
    // The two fields may therefore seem to disagree: the stripped name looks like a cmdlet, while
    // nameType still reflects the qualified spelling.
    EXPECT_EQ(qualified.name, "Get-Item");
    EXPECT_EQ(qualified.nameType, "application");

    const ParsedCommandElement cjk = PsFixture::parse(QStringLiteral("工具 x")).statements[0].commands[0];
    EXPECT_EQ(cjk.nameType, "application");
}

TEST(PsParseModel, ColonBoundChildrenRedirectionsAndDedup) {
    const ParsedCommandElement start =
        PsFixture::parse(QStringLiteral("Start-Process -Verb:RunAs notepad")).statements[0].commands[0];
    // children runs parallel to args. Slot 0 belongs to -Verb:RunAs and holds the bound value
    // RunAs; slot 1 belongs to notepad and is empty, but must exist to keep the indexes aligned.
    EXPECT_EQ(start.args, (QStringList{"-Verb:RunAs", "notepad"}));
    ASSERT_TRUE(start.children.has_value());
    ASSERT_EQ(start.children->size(), 2);
    ASSERT_EQ(start.children->at(0).size(), 1);
    EXPECT_EQ(start.children->at(0)[0].text, "RunAs");
    EXPECT_EQ(start.children->at(0)[0].type, "StringConstant");
    EXPECT_TRUE(start.children->at(1).isEmpty());

    // The script reports the file redirection on the command and again below the statement.
    Json wire = PsFixture::wire(QStringLiteral("dir > out.txt 2>&1"));
    // The first entry repeats the command's own redirection to out.txt and must be dropped; the
    // second is new. Two from the command plus one from here give the three expected below, the
    // command's first.
    wire["statements"][0]["redirections"] = Json::array(
        {Json{{"type", "FileRedirectionAst"}, {"append", false}, {"fromStream", "Output"}, {"locationText", "out.txt"}},
         Json{{"type", "FileRedirectionAst"}, {"append", true}, {"fromStream", "Error"}, {"locationText", "err.txt"}}});
    const ParsedStatement s = ps_bridge::transformRawOutput(wire).statements[0];
    ASSERT_EQ(s.redirections.size(), 3);
    EXPECT_EQ(s.redirections[0].operator_, ">");
    EXPECT_EQ(s.redirections[0].target, "out.txt");
    EXPECT_EQ(s.redirections[1].operator_, "2>&1");
    EXPECT_TRUE(s.redirections[1].isMerging);
    // The operator is rebuilt from the stream and the append flag: Error with append true gives
    // 2>>, whereas Output with append false gives a plain >.
    EXPECT_EQ(s.redirections[2].operator_, "2>>");
    EXPECT_EQ(s.redirections[2].target, "err.txt");
}

TEST(PsParseModel, SingleValuesStandForListsAndWrongTypesThrow) {
    // The serialiser prints one-element arrays as bare values.
    const Json bare = Json::parse(R"({"valid":true,"errors":{"message":"m","errorId":"E"},
        "statements":{"type":"PipelineAst","text":"gci","elements":{"type":"CommandAst","text":"gci",
        "commandElements":{"type":"StringConstantExpressionAst","text":"gci","value":"gci"}}},
        "variables":{"path":"env:PATH","isSplatted":false},"hasStopParsing":false,"typeLiterals":"int"})");
    // Here errors, statements, elements, commandElements, variables and typeLiterals are all bare,
    // so each level has to be wrapped into a list of one.
    const ParsedPowerShellCommand parsed = ps_bridge::transformRawOutput(bare);
    ASSERT_EQ(parsed.statements.size(), 1);
    EXPECT_EQ(parsed.statements[0].commands[0].name, "gci");
    EXPECT_EQ(parsed.errors.size(), 1);
    EXPECT_EQ(parsed.variables.size(), 1);
    EXPECT_EQ(parsed.typeLiterals, QStringList{"int"});
    // A flag missing from the JSON stays unset and is not turned into false.
    EXPECT_FALSE(parsed.hasUsingStatements.has_value());

    // A number as type, an array as originalCommand and a string as a security flag must all be
    // rejected, not coerced. Wrapping works in one direction: a bare value may stand for a list,
    // but a list may not stand for a single value.
    for (const char *text : {R"({"valid":true,"statements":[{"type":5}]})", R"({"valid":true,"originalCommand":[1]})",
                             R"({"valid":true,"statements":[{"type":"PipelineAst","securityPatterns":{"x":"yes"}}]})"})
        EXPECT_ANY_THROW(ps_bridge::transformRawOutput(Json::parse(text))) << text;

    // Statement types outside the known set collapse to UnknownStatementAst, while known ones such
    // as TrapStatementAst pass through unchanged.
    EXPECT_EQ(ps_bridge::mapStatementType("ParamBlockAst"), "UnknownStatementAst");
    EXPECT_EQ(ps_bridge::mapStatementType("TrapStatementAst"), "TrapStatementAst");
    EXPECT_EQ(ps_bridge::mapElementType("ConstantExpressionAst"), "StringConstant");
    // For CommandExpressionAst the type of the wrapped expression decides; when it is not given,
    // the result falls back to Other.
    EXPECT_EQ(ps_bridge::mapElementType("CommandExpressionAst", QStringLiteral("ParenExpressionAst")), "SubExpression");
    EXPECT_EQ(ps_bridge::mapElementType("CommandExpressionAst"), "Other");
}

namespace {

// A stand-in PowerShell: decodes the -EncodedCommand script, takes the command back out of its
// $EncodedCommand line and answers as `mode` (a file beside it) says; counts its starts.
class FakePwsh {
public:
    // The stand-in is a Python script: on a busy machine its start alone can pass 5 s, so the
    // limit is generous except where a test is about the limit itself.
    FakePwsh() {
        ps_bridge::setParseTimeoutForTesting(std::chrono::seconds(60));
        path = dir.filePath("pwsh");
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        // The start is counted before anything can fail, so failed and timed-out runs count too. A
        // wrong argument order trips the assert and ends in a non-zero exit. The script is
        // UTF-16LE inside base64, and the command within it is UTF-8 inside base64. Sleep mode
        // goes on to print a valid answer after 8 s, so an invalid result there comes from the
        // time limit.
        f.write(R"PY(#!/usr/bin/env python3
import base64, json, os, sys, time
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "count"), "a") as c: c.write("x")
mode = open(os.path.join(here, "mode")).read().strip()
assert sys.argv[1:5] == ["-NoProfile", "-NonInteractive", "-NoLogo", "-EncodedCommand"], sys.argv
script = base64.b64decode(sys.argv[5]).decode("utf-16-le")
first = script.split("\n", 1)[0]
command = base64.b64decode(first[len("$EncodedCommand = '"):-1]).decode("utf-8")
if mode == "sleep": time.sleep(8)
if mode == "fail": sys.stderr.write("boom"); sys.exit(3)
if mode == "empty": print("   "); sys.exit(0)
if mode == "garbage": print("{not json"); sys.exit(0)
if mode == "array": print("[1,2]"); sys.exit(0)
print(json.dumps({"valid": True, "errors": [], "variables": [], "hasStopParsing": False, "originalCommand": command,
                  "statements": [{"type": "PipelineAst", "text": command, "elements": [{"type": "CommandAst",
                  "text": command, "commandElements": [{"type": "StringConstantExpressionAst", "text": command,
                  "value": command}]}]}]}))
)PY");
        f.close();
        // The owner's execute bit is needed because the bridge starts this file directly as a
        // program.
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        setMode("ok");
    }
    // The file closes at the end of the scope, so the next process reads the new mode. The mode is
    // not passed to the bridge, so a cached result for the same command and path would hide the
    // change.
    void setMode(const char *mode) {
        QFile f(dir.filePath("mode"));
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(mode);
    }
    int starts() const {
        // Each start appends one byte, so the file size is the count; before the first start there
        // is no file and the result is 0.
        QFile f(dir.filePath("count"));
        return f.open(QIODevice::ReadOnly) ? int(f.readAll().size()) : 0;
    }
    ~FakePwsh() { ps_bridge::setParseTimeoutForTesting(std::chrono::milliseconds(5000)); }
    // The directory is removed with this object, so path is usable just as long as the FakePwsh
    // lives.
    QTemporaryDir dir;
    QString path;
};

// Joins id and message so that one comparison covers both; gives an empty string when there are no
// errors.
QString firstError(const ParsedPowerShellCommand &p) {
    return p.errors.isEmpty() ? QString() : p.errors[0].errorId + u'|' + p.errors[0].message;
}

}  // namespace

TEST(PsParseBridge, RoundTripsTheCommandThroughTheEncodedScriptAndCaches) {
    FakePwsh pwsh;
    // The quotes and the non-ASCII file name would be damaged by raw embedding or a wrong encoding
    // on either side.
    const QString command = QStringLiteral("Get-Content '文件.txt' -Raw");
    const ParsedPowerShellCommand parsed = runTask(parsePowerShellCommandWith(command, pwsh.path));
    ASSERT_TRUE(parsed.valid) << firstError(parsed).toStdString();
    EXPECT_EQ(parsed.statements[0].text, command);
    EXPECT_EQ(parsed.statements[0].commands[0].name, command);
    // Later requests are served from the cache, whole each time: a hit must not empty the entry.
    for (int request = 2; request <= 3; ++request) {
        const ParsedPowerShellCommand cached = runTask(parsePowerShellCommandWith(command, pwsh.path));
        EXPECT_TRUE(cached.valid) << "request " << request;
        ASSERT_EQ(cached.statements.size(), parsed.statements.size()) << "request " << request;
        EXPECT_EQ(cached.statements[0].text, command) << "request " << request;
    }
    EXPECT_EQ(pwsh.starts(), 1);
}

TEST(PsParseBridge, FailuresBecomeInvalidResults) {
    FakePwsh pwsh;
    struct Case {
        const char *mode;
        const char *expected;
    };
    // Output of blanks alone counts as empty. The array case is well-formed JSON, but its top
    // level is not an object, so it is reported like garbage.
    const Case cases[] = {
        {"fail", "PwshError|pwsh exited with code 3: boom"},
        {"empty", "EmptyOutput|No output from PowerShell parser"},
        {"garbage", "InvalidJson|Invalid JSON from PowerShell parser"},
        {"array", "InvalidJson|Invalid JSON from PowerShell parser"},
    };
    int n = 0;
    for (const Case &c : cases) {
        pwsh.setMode(c.mode);
        // A new command text for each case keeps an earlier cached result from answering for the
        // new mode.
        const ParsedPowerShellCommand p = runTask(parsePowerShellCommandWith(QStringLiteral("cmd %1").arg(++n), pwsh.path));
        EXPECT_FALSE(p.valid);
        EXPECT_EQ(firstError(p), QString::fromUtf8(c.expected)) << c.mode;
        EXPECT_TRUE(p.statements.isEmpty());
    }

    const ParsedPowerShellCommand missing = runTask(parsePowerShellCommandWith(QStringLiteral("gci"), std::nullopt));
    EXPECT_EQ(firstError(missing), "NoPowerShell|PowerShell is not available");

    // The limit is in UTF-8 bytes, and it is checked before PowerShell is looked for.
    EXPECT_EQ(firstError(runTask(parsePowerShellCommandWith(QString(4500, u'a'), std::nullopt))).section(u'|', 0, 0),
              "NoPowerShell");
    // U+6587 takes three bytes in UTF-8, so 1501 characters make 4503 bytes. The 4500 ASCII
    // characters above sit exactly on the limit and still pass.
    EXPECT_EQ(firstError(runTask(parsePowerShellCommandWith(QString(1501, QChar(0x6587)), std::nullopt))),
              "CommandTooLong|Command too long for parsing (4503 bytes). Maximum supported length is 4500 bytes.");
}

TEST(PsParseBridge, TimeOutsAndFailedStartsAreNotCached) {
    FakePwsh pwsh;
    pwsh.setMode("sleep");
    // Overrides the 60 s from the constructor; the script sleeps 8 s, so it is cut off at 5 s.
    ps_bridge::setParseTimeoutForTesting(std::chrono::milliseconds(5000));
    const QString command = QStringLiteral("Get-Date");
    const ParsedPowerShellCommand slow = runTask(parsePowerShellCommandWith(command, pwsh.path));
    EXPECT_EQ(firstError(slow), "PwshTimeout|pwsh timed out after 5000 ms");
    ps_bridge::setParseTimeoutForTesting(std::chrono::seconds(60));
    pwsh.setMode("ok");
    // Same command and same path as the timed-out call: a valid result means the timeout was not
    // stored.
    EXPECT_TRUE(runTask(parsePowerShellCommandWith(command, pwsh.path)).valid);

    const QString absent = pwsh.dir.filePath("later-pwsh");
    // This command has just succeeded under pwsh.path, so a spawn error here also shows that the
    // cache tells interpreter paths apart.
    const ParsedPowerShellCommand spawn = runTask(parsePowerShellCommandWith(command, absent));
    EXPECT_TRUE(firstError(spawn).startsWith("PwshSpawnError|Failed to spawn PowerShell: ")) << firstError(spawn).toStdString();
    // The copy stays in the same directory because the script looks for its mode file beside
    // itself.
    ASSERT_TRUE(QFile::copy(pwsh.path, absent));
    QFile(absent).setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    EXPECT_TRUE(runTask(parsePowerShellCommandWith(command, absent)).valid);
}

TEST(PsParseBridge, CacheEvictsTheOldestBeyond256) {
    FakePwsh pwsh;
    runTask(parsePowerShellCommandWith(QStringLiteral("first"), pwsh.path));
    // With no interpreter nothing is started, yet these results are stored as well. Together with
    // "first" that makes 301 entries for 256 places, which pushes "first" out.
    for (int i = 0; i < 300; ++i) runTask(parsePowerShellCommandWith(QStringLiteral("filler %1").arg(i), std::nullopt));
    EXPECT_EQ(ps_bridge::cacheSize(), 256);
    runTask(parsePowerShellCommandWith(QStringLiteral("first"), pwsh.path));
    // One start for the original request and one for the repeat after eviction; a surviving entry
    // would have left the count at 1.
    EXPECT_EQ(pwsh.starts(), 2);
}

}  // namespace TL_UNITY_ID
