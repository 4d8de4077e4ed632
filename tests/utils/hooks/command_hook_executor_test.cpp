/*
 * Runs real shell commands as hooks and checks how their exit code, output and timing become a
 * HookExecutionResult. The fixture gives each test a temporary project folder; run() passes a
 * configuration and an input to the executor and waits for the result, and scripts leave evidence
 * as files in that folder. A hook that detaches lets run() return early and goes on in the async
 * registry, from which its message is drained later. Registry, notification sink and shell
 * services are global, so the fixture resets them. Some scripts need jq on the machine.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>

#include "support/hooks_in_folder.h"
#include "support/coro_test.h"
#include "utils/task_notification_sink.h"
#include "utils/hooks/executors/async_hook_registry.h"
#include "utils/hooks/executors/command_hook_executor.h"
#include "utils/hooks/executors/hook_shell_services.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace std::chrono_literals;
using tl::test::runTask;
using tl::test::spinUntil;

namespace {

// The folder is declared before the executor because members are initialized in that order and the
// executor's initializer reads dir.path().
struct CommandHookFixture : ::testing::Test {
    QTemporaryDir dir;
    // The temporary folder is the project the hooks run for.
    std::shared_ptr<CommandHookExecutor> executor = std::make_shared<CommandHookExecutor>(test::projectAt(dir.path()));

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        resetAsyncHookRegistryForTesting();
    }
    // Runs after a failed assertion too, so callbacks that capture a test's locals or the fixture
    // don't stay installed for the next test.
    void TearDown() override {
        resetAsyncHookRegistryForTesting();
        installTaskNotificationSink(nullptr);
        setHookShellServices(defaultHookShellServices());
    }

    void writeScript(const QString &name, const QByteArray &body) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(body);  // deliberately not executable: ".sh" hooks run through bash
    }
    // A missing file reads as a null string. A pid read from it then converts to 0, which the
    // ASSERT_GT checks turn into a clear failure.
    QString readFile(const QString &name) {
        QFile f(dir.filePath(name));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    static HookInputPtr preToolUse(const char *command = "ls") {
        auto in = std::make_shared<PreToolUseInput>();
        in->sessionId = "session-1";
        in->toolName = "Bash";
        in->toolInput = Json{{"command", command}};
        in->toolUseId = "tu1";
        return in;
    }
    // Keys in extra are merged over the two basic ones, so a test can add a timeout, a shell or an
    // async flag.
    static HookConfigPtr commandHook(const QString &command, Json extra = Json::object()) {
        Json j = {{"type", "command"}, {"command", command.toStdString()}};
        j.update(extra);
        return HookConfig::fromJson(j);
    }
    // Waits for the hook on the test's thread, for at most 30 seconds. The hook index is 0
    // throughout, which shows up in the environment file's name further down.
    HookExecutionResult run(HookConfigPtr config, HookInputPtr input = preToolUse(), HookPromptCallback prompt = nullptr,
                            AbortSignalPtr signal = nullptr) {
        return runTask(executor->run(config, input, 0, prompt, signal), 30s);
    }
};

// Signal 0 delivers nothing and only asks whether the process can be signalled. A process that has
// ended but has not been reaped still counts as alive, so callers poll instead of asking once.
bool processAlive(qint64 pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

}  // namespace

// Only a first word that ends in ".sh" gets the prefix, and quotes keep a path with spaces
// together as one word. The command is left as written: two leading spaces plus the added one make
// three after "bash". "run.shx" doesn't end in ".sh", and in "echo done.sh" the script name is
// only an argument.
TEST(CommandHookLine, BashIsPutInFrontOfScriptsNamedByTheFirstWordOnly) {
    const struct {
        QString command;
        QString line;
    } cases[] = {
        {"./check.sh --fast", "bash ./check.sh --fast"},
        {"  hooks/run.sh", "bash   hooks/run.sh"},
        {"\"/opt/my hooks/x.sh\" a", "bash \"/opt/my hooks/x.sh\" a"},
        {"bash check.sh", "bash check.sh"},
        {"run.shx", "run.shx"},
        {"echo done.sh", "echo done.sh"},
        {"python3 tool.py --out x.sh", "python3 tool.py --out x.sh"},
    };
    for (const auto &c : cases) EXPECT_EQ(CommandHookExecutor::bashCommandLine(c.command), c.line) << c.command.toStdString();
}

TEST_F(CommandHookFixture, ExitCodesAndPlainOutput) {
    const struct {
        QString command;
        HookOutcome outcome;
        HookPermissionBehavior behavior;
        std::optional<QString> error;
        std::optional<QString> output;
    } cases[] = {
        {"echo 'rm is not allowed' >&2; exit 2", HookOutcome::blocking, HookPermissionBehavior::deny,
         "[echo 'rm is not allowed' >&2; exit 2]: rm is not allowed", std::nullopt},
        {"exit 2", HookOutcome::blocking, HookPermissionBehavior::deny, "[exit 2]: No stderr output", std::nullopt},
        {"exit 1", HookOutcome::nonBlockingError, HookPermissionBehavior::passthrough, "Command hook exited with code 1", std::nullopt},
        {"echo '  oops ' >&2; exit 3", HookOutcome::nonBlockingError, HookPermissionBehavior::passthrough, "oops", std::nullopt},
        {"printf '  \\n '", HookOutcome::success, HookPermissionBehavior::passthrough, std::nullopt, std::nullopt},
        {"echo hello", HookOutcome::success, HookPermissionBehavior::passthrough, std::nullopt, "hello"},
        // JSON output wins over the exit code.
        {"echo '{\"decision\":\"approve\"}'; exit 2", HookOutcome::success, HookPermissionBehavior::allow, std::nullopt, std::nullopt},
        {"printf '{\"async\":true}'", HookOutcome::success, HookPermissionBehavior::passthrough, std::nullopt, std::nullopt},
        // Output that stops being UTF-8 ends there; what came before stays.
        {"printf 'caf\\xc3\\xa9 ok\\n\\xff\\xfe tail'", HookOutcome::success, HookPermissionBehavior::passthrough, std::nullopt,
         QString::fromUtf8("caf\xc3\xa9 ok")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command.toStdString());
        const auto r = run(commandHook(c.command));
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.permissionBehavior, c.behavior);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.output, c.output);
        EXPECT_EQ(r.hookName, "command:" + shortenHookText(c.command));
        // For a blocking result the error doubles as the reason for the denial, and the command is
        // named in full, not in the shortened form used by hookName.
        if (c.outcome == HookOutcome::blocking) {
            EXPECT_EQ(r.permissionDecisionReason, c.error);
            EXPECT_EQ(r.blockingCommand, c.command);
        }
    }
}

TEST_F(CommandHookFixture, ScriptReadsItsInputWithJqAndDecides) {
    // cat returns only when its input is closed, so the executor has to close the pipe after
    // writing the JSON or this script would hang until its time limit.
    writeScript("guard.sh", R"(#!/bin/bash
input=$(cat)
printf '%s\n' "$input" > "$ZAZOVA_PROJECT_DIR/seen.json"
cmd=$(printf '%s' "$input" | jq -r '.tool_input.command')
case "$cmd" in
  *rm*) jq -cn --arg r "refusing: $cmd" '{hookSpecificOutput:{hookEventName:"PreToolUse",permissionDecision:"deny",permissionDecisionReason:$r}}' ;;
  *sudo*) jq -cn '{decision:"maybe"}' ;;
  *) jq -cn --arg d "$TL_PROJECT_DIR" '{decision:"approve",reason:"fine",systemMessage:$d,hookSpecificOutput:{hookEventName:"PreToolUse",updatedInput:{command:"ls -la"}}}' ;;
esac
)");
    // "rm" matches the first branch of the script, which exits with 0. The denial therefore comes
    // from the JSON alone.
    const auto input = preToolUse("rm -rf /tmp/x");
    auto r = run(commandHook("./guard.sh"), input);
    EXPECT_EQ(r.outcome, HookOutcome::blocking);
    EXPECT_EQ(r.permissionBehavior, HookPermissionBehavior::deny);
    EXPECT_EQ(r.error, "refusing: rm -rf /tmp/x");
    EXPECT_EQ(r.blockingCommand, "./guard.sh");
    // The command substitution in the script strips trailing newlines and printf adds one back, so
    // exactly one is expected whatever the executor writes after the JSON.
    EXPECT_EQ(readFile("seen.json"), QString::fromUtf8(jsonBytes(inputToJson(*input))) + "\n");

    r = run(commandHook("./guard.sh"), preToolUse("ls"));
    EXPECT_EQ(r.outcome, HookOutcome::success);
    EXPECT_EQ(r.permissionBehavior, HookPermissionBehavior::allow);
    EXPECT_EQ(r.permissionDecisionReason, std::nullopt);  // the specific object carries none
    EXPECT_EQ(r.updatedInput, Json::parse(R"({"command":"ls -la"})"));
    // The script put TL_PROJECT_DIR into its message, so this shows that the variable reached it
    // with the project folder as its value.
    EXPECT_EQ(r.systemMessage, dir.path());

    // An unknown decision in valid JSON is an error of the hook, not a denial: the tool is not
    // blocked even though the hook meant to decide something.
    r = run(commandHook("./guard.sh"), preToolUse("sudo ls"));
    EXPECT_EQ(r.outcome, HookOutcome::nonBlockingError);
    EXPECT_EQ(r.error, "Command hook execution failed: Unknown hook decision type: maybe. Valid types are: approve, block");
}

TEST_F(CommandHookFixture, TimeOutAndCancelEndTheWholeProcessGroup) {
    // The hook leaves a grandchild behind; ending only the shell would orphan it.
    const QString command = "sleep 30 & echo $! > grandchild.pid; wait";
    // The time limit is in seconds. The command runs in the project folder, which is why its
    // relative pid file can be read back from there.
    auto r = run(commandHook(command, {{"timeout", 1}}));
    EXPECT_EQ(r.outcome, HookOutcome::nonBlockingError);
    EXPECT_EQ(r.error, "Command hook timed out: " + command);
    const qint64 grandchild = readFile("grandchild.pid").trimmed().toLongLong();
    ASSERT_GT(grandchild, 0);
    // The result may arrive slightly before the system has cleared the killed process away, so its
    // end is waited for.
    EXPECT_TRUE(spinUntil([&] { return !processAlive(grandchild); }));

    // Without this, a second run that failed to write its pid would be checked against the first
    // run's dead process and pass.
    QFile::remove(dir.filePath("grandchild.pid"));
    auto signal = makeAbortSignal();
    // The delay leaves the shell time to start the background sleep and write its pid before the
    // abort arrives.
    QTimer::singleShot(300, [signal] { signal->abort(); });
    QElapsedTimer clock;
    clock.start();
    r = run(commandHook(command), preToolUse(), nullptr, signal);
    EXPECT_EQ(r.outcome, HookOutcome::cancelled);
    // Far below the 30 seconds of the sleep, so a pass means the hook was ended and not waited
    // out. The factor allows for slow builds.
    EXPECT_LT(clock.elapsed(), 5000 * tl::test::kSlowBuildFactor);
    const qint64 second = readFile("grandchild.pid").trimmed().toLongLong();
    ASSERT_GT(second, 0);
    EXPECT_TRUE(spinUntil([&] { return !processAlive(second); }));

    // Already aborted: nothing starts.
    r = run(commandHook("touch started"), preToolUse(), nullptr, signal);
    EXPECT_EQ(r.outcome, HookOutcome::cancelled);
    EXPECT_FALSE(QFile::exists(dir.filePath("started")));
}

TEST_F(CommandHookFixture, TimeoutOfZeroIsNotReplacedByTheDefault) {
    // Zero and negative limits both expire at once. If zero were taken as "not set", the command
    // would finish its five seconds and succeed.
    for (int seconds : {0, -3}) {
        QElapsedTimer clock;
        clock.start();
        const auto r = run(commandHook("sleep 5", {{"timeout", seconds}}));
        EXPECT_EQ(r.error, "Command hook timed out: sleep 5");
        EXPECT_LT(clock.elapsed(), 2000 * tl::test::kSlowBuildFactor);
    }
}

// With a callback present the hook's input stays open after the first line, so the script must use
// read and not cat. It prints a question as one JSON line and reads the answer as another, in
// which prompt_response repeats the question's id and selected holds the chosen key. The answer
// "yes" to "p1" thus ends as "chose yes for p1".
TEST_F(CommandHookFixture, InteractivePromptRoundTrip) {
    writeScript("ask.sh", R"(#!/bin/bash
read -r input
echo '{"prompt":"p1","message":"Deploy now?","options":[{"key":"yes","label":"Yes","description":"go"},{"key":"no","label":"No"}]}'
read -r answer
key=$(printf '%s' "$answer" | jq -r .selected)
id=$(printf '%s' "$answer" | jq -r .prompt_response)
jq -cn --arg m "chose $key for $id" '{systemMessage:$m}'
)");
    std::vector<HookPromptRequest> asked;
    // Capturing by reference works because run() doesn't return before the hook has ended, so the
    // list outlives each question.
    HookPromptCallback prompt = [&](HookPromptRequest request) -> QCoro::Task<std::optional<QString>> {
        asked.push_back(request);
        co_return QString("yes");
    };
    const auto r = run(commandHook("./ask.sh"), preToolUse(), prompt);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].prompt, "p1");
    EXPECT_EQ(asked[0].message, "Deploy now?");
    EXPECT_EQ(asked[0].source, "command:./ask.sh");
    ASSERT_EQ(asked[0].options.size(), 2u);
    EXPECT_EQ(asked[0].options[0].description, "go");
    EXPECT_EQ(r.outcome, HookOutcome::success);
    EXPECT_EQ(r.systemMessage, "chose yes for p1");  // the prompt line did not spoil the JSON

    // A dismissed question closes the hook's input.
    HookPromptCallback dismiss = [](HookPromptRequest) -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };
    // With its input closed, read fails and the script takes the else branch. The hook itself goes
    // on and its plain output is still collected.
    writeScript("ask2.sh", R"(#!/bin/bash
read -r input
echo '{"prompt":"p2","message":"?","options":[]}'
if read -r answer; then echo "got $answer"; else echo "no answer"; fi
)");
    EXPECT_EQ(run(commandHook("./ask2.sh"), preToolUse(), dismiss).output, "no answer");
}

// A first line of {"async":true} releases the caller while the process goes on. Its later JSON
// line waits in the registry under the session id of the input.
TEST_F(CommandHookFixture, FirstLineDetachDeliversItsMessageToTheNextTurnOnce) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = run(commandHook("echo '{\"async\":true}'; sleep 0.4; echo '{\"systemMessage\":\"lint finished\"}'"));
    EXPECT_EQ(r.outcome, HookOutcome::asyncDetached);
    // The script sleeps for 400 ms after its first line, so returning sooner shows that run() did
    // not wait for it to end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
    EXPECT_TRUE(drainAsyncHookResponses("session-1").empty());  // still running

    // The exit code is empty while the hook runs. The list is checked first because indexing an
    // empty one would be undefined.
    ASSERT_TRUE(spinUntil([] { return !pendingAsyncHooks().empty() && pendingAsyncHooks()[0]->exitCode; }, 5000));
    // Draining another session must neither return nor remove this record, which the next drain
    // still finds.
    EXPECT_TRUE(drainAsyncHookResponses("other-session").empty());
    const auto messages = drainAsyncHookResponses("session-1");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].content, "<system-reminder>\nlint finished\n</system-reminder>");
    EXPECT_TRUE(messages[0].isMeta);
    // A drain takes the record out, so a message can't reach two turns.
    EXPECT_TRUE(drainAsyncHookResponses("session-1").empty());
}

TEST_F(CommandHookFixture, DetachedHooksAreGuardedByTheirTimeLimit) {
    // First-line detach with its own limit: killed, and a killed hook says nothing.
    auto r = run(commandHook("echo '{\"async\":true,\"asyncTimeout\":300}'; sleep 0.1; echo '{\"systemMessage\":\"x\"}'; sleep 20"));
    EXPECT_EQ(r.outcome, HookOutcome::asyncDetached);
    ASSERT_TRUE(spinUntil([] { return !pendingAsyncHooks().empty() && pendingAsyncHooks()[0]->killed; }));
    // A killed hook has no exit code of its own and is recorded with -1.
    EXPECT_EQ(pendingAsyncHooks()[0]->exitCode, -1);
    EXPECT_TRUE(drainAsyncHookResponses("session-1").empty());
    // The drain removed the record although it gave no message, so a killed hook doesn't linger in
    // the registry.
    EXPECT_TRUE(pendingAsyncHooks().empty());

    // Configuration-level detach with asyncRewake: exit code 2 wakes the conversation.
    std::vector<std::pair<QString, QString>> notified;
    // The sink may be called without a session; that is stored as an empty string, which the
    // comparison with "session-1" below would catch.
    installTaskNotificationSink(
        [&](const std::optional<QString> &session, const QString &text) { notified.emplace_back(session.value_or(QString()), text); });
    // Detached by configuration, the hook needs no marker line. It reads its input to the end
    // first, which again relies on the pipe being closed.
    r = run(commandHook("cat > /dev/null; echo ' tests failed ' >&2; exit 2", {{"asyncRewake", true}}));
    EXPECT_EQ(r.outcome, HookOutcome::asyncDetached);
    ASSERT_TRUE(spinUntil([&] { return !notified.empty(); }, 5000));
    EXPECT_EQ(notified[0].first, "session-1");
    // The text opens with "Stop hook" although the event here is PreToolUse. The spaces around the
    // hook's stderr are trimmed.
    EXPECT_EQ(notified[0].second,
              "<system-reminder>\nStop hook blocking error from command \"cat > /dev/null; echo ' tests failed ' >&2; exit 2\": "
              "tests failed\n</system-reminder>");

    // Configuration-level async: the JSON line becomes the next turn's message.
    r = run(commandHook("cat > /dev/null; echo '{\"async\":false,\"systemMessage\":\"ignored\"}'", {{"async", true}}));
    r = run(commandHook("cat > /dev/null; echo '{\"systemMessage\":\"done\"}'", {{"async", true}}));
    EXPECT_EQ(r.outcome, HookOutcome::asyncDetached);
    // Both hooks must have ended before the drain: a running one stays in the registry and its
    // message would be missing here.
    ASSERT_TRUE(spinUntil([] {
        const auto all = pendingAsyncHooks();
        return std::all_of(all.begin(), all.end(), [](const auto &p) { return p->exitCode.has_value(); });
    }, 5000));
    const auto messages = drainAsyncHookResponses("session-1");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].content, "<system-reminder>\ndone\n</system-reminder>");
}

TEST_F(CommandHookFixture, FailuresBeforeTheStart) {
    // The command itself would succeed, so the error can come only from the plugin folder. It is
    // cloned to get a configuration whose pluginRoot can be set.
    auto missing = commandHook("true")->clone();
    missing->pluginRoot = dir.filePath("no-such-plugin");
    auto r = run(missing);
    EXPECT_EQ(r.error, "Plugin directory does not exist: " + dir.filePath("no-such-plugin"));

    auto services = defaultHookShellServices();
    // Replacing the lookup makes the result the same on machines with and without PowerShell.
    services.findPowerShell = [] { return std::nullopt; };
    setHookShellServices(services);
    r = run(commandHook("Get-Date", {{"shell", "powershell"}}));
    EXPECT_EQ(r.outcome, HookOutcome::nonBlockingError);
    EXPECT_EQ(r.error, "Hook \"Get-Date\" has shell: 'powershell' but no PowerShell executable (pwsh or powershell) was found "
                       "on PATH. Install PowerShell, or remove \"shell\": \"powershell\" to use bash.");

    // A configuration of another type comes back as an error result, not an exception, and "?"
    // takes the place of the command in the hook's name.
    r = run(HookConfig::fromJson(Json::parse(R"({"type":"http","url":"http://x"})")));
    EXPECT_EQ(r.hookName, "command:?");
    EXPECT_EQ(r.error, "CommandHookExecutor received non-command config: HttpHookConfig");
}

TEST_F(CommandHookFixture, HookVariablesAndEnvironmentFile) {
    auto services = defaultHookShellServices();
    // The file name is built from the key and index the executor passes in, so "sessionstart-0.sh"
    // below proves both: the event's name in lower case and the index 0 from run().
    services.hookEnvFilePath = [this](QString key, int index) -> QCoro::Task<std::optional<QString>> {
        co_return dir.filePath(key + "-" + QString::number(index) + ".sh");
    };
    setHookShellServices(services);
    // Each variable is printed between bars, so one that is unset shows as an empty field and
    // can't be confused with its neighbour.
    auto config = commandHook("printf '%s|%s|%s|%s' \"$ZAZOVA_PROJECT_DIR\" \"$TL_PROJECT_DIR\" \"$ZAZOVA_PLUGIN_ROOT\" \"$ZAZOVA_ENV_FILE\"")->clone();
    config->pluginRoot = dir.path();
    auto start = std::make_shared<SessionStartInput>();
    start->sessionId = "s";
    auto r = run(config, start);
    EXPECT_EQ(r.output, dir.path() + "|" + dir.path() + "|" + dir.path() + "|" + dir.filePath("sessionstart-0.sh"));
    // Other events get no environment file.
    r = run(config, preToolUse());
    EXPECT_EQ(r.output, dir.path() + "|" + dir.path() + "|" + dir.path() + "|");
}

TEST_F(CommandHookFixture, EachConversationsHooksRunInThatConversationsProject) {
    QTemporaryDir other;
    // This executor asks for the project by session id on each run, in place of the single folder
    // the fixture's default uses.
    executor = std::make_shared<CommandHookExecutor>([this, &other](const QString &sessionId) -> std::optional<QString> {
        if (sessionId == QLatin1String("session-1")) return dir.path();
        if (sessionId == QLatin1String("session-2")) return other.path();
        return std::nullopt;
    });
    // The helper returns a pointer to the base type, so the input is cast back and copied to get
    // one whose session can be changed.
    auto second = std::make_shared<PreToolUseInput>(*std::static_pointer_cast<const PreToolUseInput>(preToolUse()));
    second->sessionId = "session-2";
    // Prints the working folder as well as the variable, since the two are set separately and
    // could disagree.
    const auto config = commandHook("printf '%s|%s' \"$PWD\" \"$TL_PROJECT_DIR\"");
    EXPECT_EQ(run(config, preToolUse()).output, dir.path() + "|" + dir.path());
    EXPECT_EQ(run(config, second).output, other.path() + "|" + other.path());
    auto unknown = std::make_shared<PreToolUseInput>(*second);
    unknown->sessionId = "no-project";
    EXPECT_EQ(run(config, unknown).output, QDir::currentPath() + "|") << "no project: the current folder, no variable";
}

}  // namespace TL_UNITY_ID
