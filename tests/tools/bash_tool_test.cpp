/*
 * Runs the shell tools against real processes in a temporary project root and checks the JSON
 * envelope that comes back. The fixture points the app data folder, the notification sink and the
 * task registry at objects of its own, and calls then go through a tool registry as JSON text. In
 * the envelope "ok" tells whether the call was accepted, while a command that fails still has "ok"
 * true and shows its failure in exit_code and _is_error under "data". The card and title tests
 * start no process and call the tool object directly with made-up data.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "support/coro_test.h"
#include "utils/task_notification_sink.h"
#include "tool_registry.h"
#include "tools/bash_tool.h"
#include "tools/powershell_tool.h"
#include "utils/file_tools_sandbox.h"
#include "utils/shell/shell_discovery.h"
#include "utils/shell/shell_test_support.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace std::chrono_literals;

namespace {

// A project root, a private shell folder, a conversation task registry and a registry with the
// Bash tool, dispatched the way the turn loop does it.
class BashToolFixture : public ::testing::Test {
protected:
    // The sandbox root and the sink are set through functions outside the fixture object, so they
    // outlast it unless TearDown puts them back. The tool gets its root path by value, but the
    // tasks provider and the sink hold a pointer to the fixture.
    void SetUp() override {
        FileToolsSandbox::setAppDataRootForTesting(_appData.path());
        installTaskNotificationSink([this](const std::optional<QString> &, const QString &text) { notifications << text; });
        tasks = std::make_shared<TaskRegistry>(QStringLiteral("sess-1"));
        BashToolOptions options;
        options.sessionId = QStringLiteral("sess-1");
        // The tool registers background tasks in the same registry the test holds, which is why a
        // test can look up a returned taskId with tasks->get().
        options.tasksProvider = [this] { return tasks; };
        const QString root = rootPath();
        registry.registerTool(std::make_shared<BashTool>([root] { return std::optional<QString>(root); },
                                                         [] { return QStringLiteral("user-1"); }, options));
    }
    void TearDown() override {
        // The sink's lambda writes into the notifications member through this, so it has to be
        // removed before the fixture's members are destroyed.
        installTaskNotificationSink(nullptr);
        FileToolsSandbox::setAppDataRootForTesting(QString());
    }
    QString rootPath() const { return _root.path(); }

    // Dispatch takes the arguments as JSON text, hence the dump. The coroutine is run to its end
    // with a limit of 30 seconds, and the result is the whole envelope, so a command's own fields
    // are one level down, in "data".
    Json call(const Json &input, const QString &tool = QStringLiteral("Bash")) {
        DispatchOptions options;
        options.toolUseId = QStringLiteral("call-1");
        auto task = registry.dispatch(QString::fromStdString(input.dump()), tool, options);
        return test::runTask(std::move(task), 30s).data;
    }
    // Lists the keys in iteration order. Comparing the list with a vector therefore checks the
    // order of the fields as well as their presence.
    static std::vector<std::string> keys(const Json &object) {
        std::vector<std::string> out;
        for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
        return out;
    }

    // Members are destroyed in reverse order of declaration, so the registry with its tool and the
    // tasks go before the temporary folders they work in.
    QTemporaryDir _appData;
    QTemporaryDir _root;
    test::ShellTempScope temp;
    TaskRegistryPtr tasks;
    ToolRegistry registry;
    QStringList notifications;
};

// The fields of a finished foreground run, in order. A run that timed out must have the same ones,
// so a reader of the result needs no special case for it.
const std::vector<std::string> kCompletedKeys = {"cwd",    "command",     "exit_code",
                                                 "stdout", "stderr",      "duration_ms",
                                                 "return_code_interpretation", "no_output_expected", "_is_error"};

}  // namespace

TEST_F(BashToolFixture, ForegroundRunReturnsOutputInTheProjectRootAndLeavesNoFiles) {
    const Json envelope = call({{"command", "echo hi; cd /tmp"}});
    ASSERT_TRUE(envelope.value("ok", false)) << envelope.dump();
    const Json &data = envelope["data"];
    EXPECT_EQ(keys(data), kCompletedKeys);
    // The command ends in /tmp, yet the reported cwd is the project root.
    EXPECT_EQ(data["cwd"], rootPath().toStdString());
    EXPECT_EQ(data["command"], "echo hi; cd /tmp");
    EXPECT_EQ(data["exit_code"], 0);
    EXPECT_EQ(data["stdout"], "hi\n");
    EXPECT_EQ(data["stderr"], "");
    EXPECT_TRUE(data["return_code_interpretation"].is_null());
    EXPECT_EQ(data["no_output_expected"], false);
    EXPECT_EQ(data["_is_error"], false);
    EXPECT_TRUE(temp.leftovers().isEmpty()) << temp.leftovers().join(u',').toStdString();

    // The cd of one call does not move the next one out of the project root.
    const Json next = call({{"command", "pwd"}});
    EXPECT_EQ(next["data"]["stdout"], (rootPath() + u'\n').toStdString());
}

TEST_F(BashToolFixture, ExitCodesGoThroughTheCommandSemantics) {
    // An exit code is judged together with the command: 1 from grep means no match and is no
    // error, while 1 from a plain exit is one. The quote in the second command is not closed, so
    // the shell cannot parse the line, and its 2 must count as an error although grep is named in
    // it. Success has a null interpretation, not an empty string.
    struct Case {
        const char *command;
        int exitCode;
        Json interpretation;
        bool isError;
    };
    const Case cases[] = {
        {"grep zzz-nowhere /dev/null", 1, "No matches found", false},
        {"printf x | grep 'unterminated", 2, "Command failed with exit code 2", true},
        {"exit 1", 1, "Command failed with exit code 1", true},
        {"true", 0, nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        const Json envelope = call({{"command", c.command}});
        ASSERT_TRUE(envelope.value("ok", false)) << envelope.dump();
        EXPECT_EQ(envelope["data"]["exit_code"], c.exitCode);
        EXPECT_EQ(envelope["data"]["return_code_interpretation"], c.interpretation);
        EXPECT_EQ(envelope["data"]["_is_error"], c.isError);
    }
}

TEST_F(BashToolFixture, TimeOutEndsTheWholeProcessGroup) {
    // The sleep lengths double as markers: the process list is searched for them below, so they
    // must differ from those of other sleeps running on the machine.
    const QString first = test::uniqueSleepSeconds(QStringLiteral("987")), second = test::uniqueSleepSeconds(QStringLiteral("988"));
    // One sleep runs in the background of the shell and one in front, so ending just the shell or
    // the front command would leave a process behind. The limit of 1.7 is reported as 1s, with the
    // fraction dropped.
    const Json envelope = call({{"command", QStringLiteral("sleep %1 & sleep %2; echo never").arg(first, second).toStdString()}, {"timeout_seconds", 1.7}});
    ASSERT_TRUE(envelope.value("ok", false)) << envelope.dump();
    const Json &data = envelope["data"];
    EXPECT_EQ(keys(data), kCompletedKeys);
    // 143 is 128 + 15, the shell's way of reporting an end by SIGTERM.
    EXPECT_EQ(data["exit_code"], 143);
    EXPECT_EQ(data["stdout"], "");
    EXPECT_TRUE(QString::fromStdString(data["stderr"].get<std::string>()).startsWith(QStringLiteral("Command timed out after 1s")));
    EXPECT_EQ(data["return_code_interpretation"], "Command timed out after 1s");
    EXPECT_EQ(data["no_output_expected"], true);
    EXPECT_EQ(data["_is_error"], true);
    // A signalled process can stay in the process list for a moment after the call returns, so the
    // check polls until both sleeps are gone.
    EXPECT_TRUE(test::spinUntil([&] {
        return test::liveProcessesWith({QStringLiteral("sleep"), first}).isEmpty() &&
               test::liveProcessesWith({QStringLiteral("sleep"), second}).isEmpty();
    }));
}

TEST_F(BashToolFixture, BackgroundRunReturnsAtOnceAndNotifiesOnExit) {
    // Exit code 3 makes the later notification easy to tell from a success, and the spaces around
    // the description show that it is stored trimmed.
    const Json envelope = call({{"command", "echo started; exit 3"}, {"run_in_background", true}, {"description", " build it "}});
    ASSERT_TRUE(envelope.value("ok", false)) << envelope.dump();
    const Json &data = envelope["data"];
    // The launch reply has no exit code or output, because the command may still be running. It
    // names the file that takes the output instead.
    EXPECT_EQ(keys(data), (std::vector<std::string>{"status", "taskId", "command", "cwd", "outputFile"}));
    EXPECT_EQ(data["status"], "async_launched");
    const QString taskId = QString::fromStdString(data["taskId"].get<std::string>());
    // The id is the letter b followed by eight more characters, nine in all.
    EXPECT_TRUE(taskId.startsWith(u'b') && taskId.size() == 9) << taskId.toStdString();
    EXPECT_EQ(data["cwd"], rootPath().toStdString());
    ASSERT_NE(tasks->get(taskId), nullptr);
    EXPECT_EQ(tasks->get(taskId)->description, QStringLiteral("build it"));

    // The exit is reported through the sink after the call has returned, so the test has to wait
    // for it. The assertion stops the test here if nothing comes, since first() needs a non-empty
    // list.
    ASSERT_TRUE(test::spinUntil([&] { return !notifications.isEmpty(); }, 10000));
    const QString xml = notifications.first();
    EXPECT_TRUE(xml.contains(QStringLiteral("<task-id>") + taskId + QStringLiteral("</task-id>"))) << xml.toStdString();
    EXPECT_TRUE(xml.contains(QStringLiteral("<output-file>") + QString::fromStdString(data["outputFile"].get<std::string>())));
    EXPECT_TRUE(xml.contains(QStringLiteral("<status>failed</status>")));
    EXPECT_TRUE(xml.contains(QStringLiteral("<exit-code>3</exit-code>")));
}

TEST_F(BashToolFixture, OutputPastTheCapIsClippedWithTheNotice) {
    // The cap is 204800 bytes, which is 200 × 1024, and the command writes one byte more. tr turns
    // the zero bytes into letters so that the output is plain text. The first 204800 letters stay
    // and the notice counts the 1 that was dropped.
    const Json envelope = call({{"command", "head -c 204801 /dev/zero | tr '\\0' a"}});
    ASSERT_TRUE(envelope.value("ok", false)) << envelope.dump();
    const QString out = QString::fromStdString(envelope["data"]["stdout"].get<std::string>());
    EXPECT_EQ(out, QString(204800, u'a') + QStringLiteral("\n[truncated 1 bytes]"));
}

TEST_F(BashToolFixture, BadArgumentsAreRefusedBeforeAnythingRuns) {
    struct Case {
        Json input;
        const char *message;
    };
    // Blanks alone count as an empty command. The timeouts 0 and 601 lie just outside the accepted
    // range of 1 to 600, and their commands would create a file if they ran, so an empty project
    // root afterwards proves that they did not.
    const Case cases[] = {
        {{{"command", "   "}}, "command must be a non-empty string"},
        {{{"command", "touch ran-0"}, {"timeout_seconds", 0}}, "timeout_seconds must be between 1 and 600"},
        {{{"command", "touch ran-601"}, {"timeout_seconds", 601}}, "timeout_seconds must be between 1 and 600"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input.dump());
        const Json envelope = call(c.input);
        // The default is true here and false in the tests that expect success, so an envelope
        // without "ok" fails the check either way. The refusal text is at the top level, not under
        // "data".
        EXPECT_FALSE(envelope.value("ok", true));
        EXPECT_EQ(envelope.value("message", std::string()), c.message);
    }
    EXPECT_TRUE(QDir(rootPath()).entryList(QDir::Files).isEmpty());

    // A read-only instance refuses a command it cannot judge instead of running it.
    BashToolOptions readOnly;
    readOnly.readOnlyMode = true;
    ToolRegistry other;
    const QString root = rootPath();
    other.registerTool(std::make_shared<BashTool>([root] { return std::optional<QString>(root); },
                                                  [] { return QStringLiteral("user-1"); }, readOnly));
    auto task = other.dispatch(QStringLiteral(R"({"command":"touch ran"})"), QStringLiteral("Bash"));
    const Json refused = test::runTask(std::move(task)).data;
    EXPECT_FALSE(refused.value("ok", true));
    EXPECT_TRUE(QString::fromStdString(refused.value("message", std::string())).startsWith(QStringLiteral("read-only bash mode:")));
    EXPECT_FALSE(QFileInfo::exists(rootPath() + QStringLiteral("/ran")));

    // It runs what the read-only analysis accepts.
    const auto readOnlyTool = other.lookup(QStringLiteral("Bash"));
    EXPECT_TRUE(readOnlyTool->isReadOnly(Json{{"command", "git status"}}));
    EXPECT_TRUE(readOnlyTool->isReadOnly(Json{{"command", "ls -la"}}));
    // The judgement covers the whole command line: ls passes alone but not with a redirection that
    // writes a file, and git status passes alone but not after a cd.
    EXPECT_FALSE(readOnlyTool->isReadOnly(Json{{"command", "ls > out.txt"}}));
    EXPECT_FALSE(readOnlyTool->isReadOnly(Json{{"command", "cd sub && git status"}}));
    // Read-only-ness never lets a shell call skip the permission steps.
    EXPECT_FALSE(readOnlyTool->isReadOnlyCall(Json{{"command", "git status"}}));
}

TEST(BashToolCard, SegmentsAndFallbackLines) {
    BashTool tool([] { return std::optional<QString>(QStringLiteral("/p")); }, [] { return QStringLiteral("u"); });
    struct Case {
        Json data;
        std::vector<ResultSegment> segments;
    };
    // Trailing newlines are cut, the line about the reset cwd is split from stderr as a warning,
    // and a sandbox_violations block is removed. When no text is left, one info line stands in:
    // "Done" if no output was expected, the interpretation, the background notice, or "(No
    // output)". The cases leave out keys on purpose, since the card must cope with partial data.
    const Case cases[] = {
        {{{"stdout", "a\n\n"}, {"stderr", ""}, {"cwd", "/p"}}, {{QStringLiteral("a"), ResultSegmentKind::stdout_}}},
        {{{"stdout", ""}, {"stderr", "oops\nShell cwd was reset to /p"}},
         {{QStringLiteral("oops"), ResultSegmentKind::stderr_}, {QStringLiteral("Shell cwd was reset to /p"), ResultSegmentKind::warning}}},
        {{{"stderr", "<sandbox_violations>x\ny</sandbox_violations>\n"}, {"no_output_expected", true}},
         {{QStringLiteral("Done"), ResultSegmentKind::info}}},
        {{{"stdout", ""}, {"return_code_interpretation", "No matches found"}}, {{QStringLiteral("No matches found"), ResultSegmentKind::info}}},
        {{{"status", "async_launched"}}, {{QStringLiteral("Running in the background"), ResultSegmentKind::info}}},
        {Json::object(), {{QStringLiteral("(No output)"), ResultSegmentKind::info}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data.dump());
        const auto card = tool.buildToolResultCard(c.data, false);
        ASSERT_TRUE(card && card->segments);
        EXPECT_EQ(*card->segments, c.segments);
        EXPECT_FALSE(card->isError);
    }
}

TEST(BashToolTitle, CommentLabelAndTwoLineCut) {
    BashTool tool([] { return std::optional<QString>(QStringLiteral("/p")); }, [] { return QStringLiteral("u"); });
    // A first line that is a comment becomes the title without its # signs, but a #! line is not
    // taken for one. Otherwise the title is the command, cut after two lines unless verbose is
    // set.
    const struct {
        const char *command;
        bool verbose;
        QString title;
    } cases[] = {
        {"## build the docs\nmake docs", false, QStringLiteral("build the docs")},
        {"#!/bin/sh\necho", false, QStringLiteral("#!/bin/sh\necho")},
        {"a\nb\nc", false, QStringLiteral("a\nb…")},
        {"a\nb\nc", true, QStringLiteral("a\nb\nc")},
        {"", false, QString()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(tool.renderToolUseMessage({{"command", c.command}}, c.verbose), c.title);
    }
    // Length is limited as well as lines: of 170 characters on one line, 160 stay and the ellipsis
    // follows them.
    EXPECT_EQ(tool.renderToolUseMessage({{"command", std::string(170, 'x')}}, false), QString(160, u'x') + QStringLiteral("…"));
}

TEST_F(BashToolFixture, PowerShellToolIsNotEnabledWithoutAPowerShellAndFailsWhenCalled) {
    qputenv("TL_USE_POWERSHELL_TOOL", "1");
    resetShellDiscoveryForTesting();
    const QString root = rootPath();
    auto tool = std::make_shared<PowerShellTool>([root] { return std::optional<QString>(root); },
                                                 [] { return QStringLiteral("user-1"); }, [this] { return tasks; });
    // Detection is a coroutine while isEnabled answers at once, so detection has to finish before
    // the question is asked.
    test::runTask(tool->detectPowerShell());
    EXPECT_FALSE(tool->isEnabled(CapabilityContext()));
    ToolRegistry composed;
    // Registering with a capability context leaves out a tool that is not enabled, so the count
    // stays 0. The call without a context further down adds the same tool, which makes it possible
    // to call it.
    composed.registerTool(tool, CapabilityContext());
    EXPECT_EQ(composed.toolCount(), 0);

    // Called anyway, a missing PowerShell is a failure, never an empty success.
    registry.registerTool(tool);
    for (const bool background : {false, true}) {
        const Json envelope = call({{"command", "Get-Date"}, {"run_in_background", background}}, QStringLiteral("PowerShell"));
        ASSERT_TRUE(envelope.value("ok", false)) << envelope.dump();
        EXPECT_EQ(envelope["data"]["stderr"], "PowerShell is not available on this system.");
        EXPECT_EQ(envelope["data"]["exit_code"], 1);
        EXPECT_EQ(envelope["data"]["_is_error"], true);
    }
    // The variable belongs to the whole process, so it is removed before other tests run.
    qunsetenv("TL_USE_POWERSHELL_TOOL");
}

}  // namespace TL_UNITY_ID
