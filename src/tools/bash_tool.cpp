/*
 * Carries one shell command from its JSON arguments to a result object, and from there to the card
 * shown for the call. executeData resolves the project folder, then either spawns a background
 * task and answers at once, or hands over to runForeground, which waits until the command ends, is
 * stopped or is moved to the background. Both paths take their shell from the same cached provider
 * and register tasks through tasks(). buildToolResultCard later reads the keys that runForeground
 * writes, such as stdout, stderr and no_output_expected, so the two have to change together.
 */
#include "tools/bash_tool.h"

#include "utils/permissions/bash_command_helpers.h"
#include "utils/permissions/bash_read_only_validation.h"

#include "tasks/local_shell/local_shell_task.h"
#include "tool_registry.h"
#include "utils/ecma_regex.h"
#include "utils/errors.h"
#include "utils/fs_paths.h"
#include "utils/host_platform.h"
#include "utils/permissions/sed_edit_parser.h"
#include "utils/shell/command_semantics.h"
#include "utils/shell/exec_shell.h"
#include "utils/shell/shell_mode_runner.h"
#include "utils/shell/shell_provider.h"

#include <QElapsedTimer>

#include <cmath>

namespace tl {

namespace {

const QString kReadOnlyRefusal = QStringLiteral(
    "read-only bash mode: only read-only shell commands are permitted (ls, find, grep, cat, stat, wc, head, tail, and "
    "similar). Unquoted globs (*, ?) and $ expansions are not allowed — pass the directory instead of a glob, or use the "
    "Glob/Grep/Read tools.");

// The static is created on first use and lives as long as the process, so tools without a registry
// of their own share one list of tasks.
TaskRegistryPtr fallbackRegistry() {
    static const TaskRegistryPtr registry = std::make_shared<TaskRegistry>();
    return registry;
}

// A missing key and a value of another type both give nullopt: {"command": 5} is treated exactly
// like a call without a command.
std::optional<QString> textField(const Json &input, const char *key) {
    const auto it = input.find(key);
    if (it == input.end() || !it->is_string()) return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

std::optional<double> numberField(const Json &input, const char *key) {
    const auto it = input.find(key);
    if (it == input.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

bool boolField(const Json &input, const char *key) {
    const auto it = input.find(key);
    return it != input.end() && it->is_boolean() && it->get<bool>();
}

// Drops the fraction just as validateShellToolInput does, so 90.9 runs with 90 seconds. The range
// of 1 to 600 is checked there and not again here.
int timeoutSecondsOf(const Json &input, int fallback) {
    const auto value = numberField(input, "timeout_seconds");
    return value ? static_cast<int>(std::trunc(*value)) : fallback;
}

// Cuts only at the end, because trimmed() would also remove the indentation of the first output
// line.
QString chopTrailingWhitespace(QString text) {
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace()) --end;
    text.truncate(end);
    return text;
}

/// The label of a command whose first line is a "#" comment (a "#!" line is not one).
std::optional<QString> commentLabel(const QString &command) {
    const QString first = command.section(u'\n', 0, 0).trimmed();
    if (!first.startsWith(u'#') || first.startsWith(QStringLiteral("#!"))) return std::nullopt;
    // Skips the whole run of hashes, so "### Build docs" gives "Build docs". A line of hashes
    // alone leaves nothing and counts as no label.
    qsizetype i = 0;
    while (i < first.size() && first.at(i) == u'#') ++i;
    const QString label = first.mid(i).trimmed();
    if (label.isEmpty()) return std::nullopt;
    return label;
}

}  // namespace

// A time-out that is not a number reads as absent and passes; timeoutSecondsOf then uses the
// default for it as well.
ToolValidation validateShellToolInput(const Json &input) {
    const auto command = textField(input, "command");
    if (!command || command->trimmed().isEmpty())
        return ToolValidation::invalid(QStringLiteral("command must be a non-empty string"), 100);
    if (const auto value = numberField(input, "timeout_seconds")) {
        // The fraction goes before the range test, so the checked value is the one that will be
        // used: 600.9 becomes 600 and passes, 0.5 becomes 0 and is refused.
        const double seconds = std::trunc(*value);
        if (seconds < 1 || seconds > 600)
            return ToolValidation::invalid(QStringLiteral("timeout_seconds must be between 1 and 600"), 101);
    }
    return ToolValidation::valid();
}

QString truncateShellCommandTitle(const QString &command) {
    const QStringList lines = command.split(u'\n');
    // Empty parts count as lines, so "a\nb\n" splits into three and is shown as "a\nb…". The
    // length test comes next and returns first, so a text cut both ways gets a single "…"; the
    // mark is added after the 160 kept characters.
    const QString kept = lines.size() > 2 ? lines.mid(0, 2).join(u'\n') : command;
    if (kept.size() > 160) return kept.left(160) + QStringLiteral("…");
    if (lines.size() > 2) return kept + QStringLiteral("…");
    return command;
}

QString formatShellTimeoutDuration(int seconds) {
    if (seconds < 60) return QString::number(seconds) + u's';
    // The seconds are written even when they are zero: 600 gives "10m 0s".
    return QString::number(seconds / 60) + QStringLiteral("m ") + QString::number(seconds % 60) + u's';
}

BashTool::BashTool(ProjectRootCallback rootPath, UserIdCallback userId, BashToolOptions options)
    : _rootPath(std::move(rootPath)), _userId(std::move(userId)), _options(std::move(options)),
      _provider(std::make_unique<BashProviderCache>()) {
    // Done in the constructor so that it has happened before this tool can start a task.
    ensureLocalShellKillerRegistered();
}

// Defined here and not in the header, where BashProviderCache is only forward-declared: unique_ptr
// needs the complete type to delete it.
BashTool::~BashTool() = default;

QString BashTool::description() const {
    // The limits in this text are plain words. The 120-second default repeats
    // kDefaultTimeoutSeconds and the 600-second maximum repeats the check in
    // validateShellToolInput, so a change to either has to be made here and in the schema too.
    return QStringLiteral(
        "Executes a given shell command and returns its output. Desktop-only: mobile/web builds never expose this tool.\n\n"
        "The working directory persists between commands, but shell state does not.\n\n"
        "Each command runs with the active project's rootPath as its working directory, has a 120-second default "
        "timeout (override via `timeout_seconds`, max 600s), captures up to 200 KiB of stdout + stderr (output past the "
        "cap is truncated with a notice), and triggers the host-side permission gate (classifier + ask card).\n\n"
        "IMPORTANT: Avoid using this tool to run `find`, `grep`, `cat`, `head`, `tail`, `sed`, `awk`, or `echo` "
        "commands, unless explicitly instructed or after you have verified that a dedicated tool cannot accomplish your "
        "task. Instead, use the appropriate dedicated tool as this will provide a much better experience for the user "
        "and is easier to review and permit:\n"
        " - File search: Use Glob (NOT find or ls)\n"
        " - Content search: Use Grep (NOT grep or rg)\n"
        " - Read files: Use Read (NOT cat/head/tail)\n"
        " - Edit files: Use Edit (NOT sed/awk)\n"
        " - Write files: Use Write (NOT echo >/cat <<EOF)\n"
        " - Communication: Output text directly (NOT echo/printf)\n\n"
        "# Instructions\n"
        " - Before creating new directories or files, first run `ls` to verify that the parent directory exists.\n"
        " - Always quote file paths that contain spaces with double quotes.\n"
        " - Try to maintain your current working directory by using absolute paths and avoiding `cd`, unless the user "
        "explicitly asks for it.\n"
        " - You may specify a timeout in seconds via `timeout_seconds` (up to 600 seconds / 10 minutes). The default is "
        "120 seconds (2 minutes).\n"
        " - Use `run_in_background` for commands whose result you do not need right away. You will be notified when the "
        "command finishes; you do not need to check its output right away. Do not append '&' to the command.\n"
        " - When issuing multiple commands: if they are independent, make several Bash calls in one message (for example "
        "\"git status\" and \"git diff\"); if they depend on each other, chain them in one call with '&&'; use ';' only "
        "when earlier failures do not matter. Never separate commands with newlines (newlines inside quoted strings are "
        "fine).\n"
        " - For git: prefer creating a new commit to amending one; before destructive operations (git reset --hard, git "
        "push --force, git checkout --) consider safer alternatives; never skip hooks (--no-verify) or bypass signing "
        "(--no-gpg-sign, -c commit.gpgsign=false) unless the user explicitly asks; if a hook fails, investigate it.\n"
        " - Avoid unnecessary `sleep` commands: do not sleep between commands that can run at once; use "
        "`run_in_background` for long-running commands; do not retry failing commands in a sleep loop; do not poll a "
        "background task (you will be notified); to wait for an external process use a check command (e.g. `gh run "
        "view`) rather than sleeping first; keep any sleep to 1-5 seconds.");
}

Json BashTool::parametersSchema() const {
    Json properties = Json::object();
    properties["command"] = {{"type", "string"},
                             {"description",
                              "The shell command to execute. Use POSIX (bash) semantics; on Windows this runs in Git Bash, "
                              "never cmd."}};
    properties["description"] = {
        {"type", "string"},
        {"description",
         "Clear, concise description of what this command does in active voice. Never use words like \"complex\" or "
         "\"risk\" in the description.\n"
         "For simple commands keep it brief (5-10 words): ls → \"List files in current directory\", git status → \"Show "
         "working tree status\".\n"
         "For commands that are harder to parse at a glance (piped commands, obscure flags) add enough context: curl -s "
         "url | jq '.data[]' → \"Fetch JSON from URL and extract data array elements\"."}};
    properties["timeout_seconds"] = {{"type", "integer"},
                                     {"description", "Optional execution timeout. Default 120 s; max 600 s."}};
    properties["run_in_background"] = {
        {"type", "boolean"},
        {"description",
         "When true, spawn the command as a `local_bash` task and return immediately with a `taskId` + `outputFile`. You "
         "will be notified via a <task-notification> synthetic user message when the command terminates. Use for "
         "long-running monitors / dev servers / build watches."}};
    // executeData also reads "_tool_use_id", which is deliberately absent from these properties as
    // far as the model can tell: the schema admits only the four arguments above.
    return Json{{"type", "object"}, {"properties", properties}, {"required", Json::array({"command"})},
                {"additionalProperties", false}};
}

std::optional<QString> BashTool::searchHint() const {
    return QStringLiteral("execute a shell command in the active project");
}

bool BashTool::isEnabled(const CapabilityContext &) const {
    // The desktop platforms are the only ones this build runs on.
    return true;
}

// An empty or missing command is not read-only, and neither is one whose verdict is anything but
// an outright allow. The project root is the folder the check judges paths against; without one it
// gets an empty string.
bool BashTool::isReadOnly(const Json &input) const {
    const QString command = textField(input, "command").value_or(QString());
    if (command.isEmpty()) return false;
    const QString cwd = _rootPath ? _rootPath().value_or(QString()) : QString();
    return checkReadOnlyConstraints(command, commandHasAnyCdFromString(command, cwd), cwd).verdict ==
           ReadOnlyVerdict::allow;
}

QCoro::Task<ToolValidation> ShellCommandTool::validateInput(const Json &input) {
    co_return validateShellToolInput(input);
}

std::optional<QString> ShellCommandTool::toAutoClassifierInput(const Json &input) const {
    return textField(input, "command");
}

// The title is picked in a fixed order. A sed edit shows its file even in verbose mode; otherwise
// verbose shows the whole command, and the short form prefers a leading comment line to the
// shortened command. A missing command gives an empty title, not nullopt.
std::optional<QString> BashTool::renderToolUseMessage(const Json &input, bool verbose) const {
    const QString command = textField(input, "command").value_or(QString());
    if (command.isEmpty()) return QString();
    // An in-place sed substitution reads as an edit of its file.
    if (const std::optional<SedEditInfo> sed = parseSedEditCommand(command)) {
        if (verbose) return sed->filePath;
        return FsPaths::getDisplayPath(sed->filePath, _options.displaySearchDirs ? _options.displaySearchDirs() : QStringList());
    }
    if (!verbose) {
        if (const auto label = commentLabel(command))
            return label->size() <= 160 ? *label : label->left(160) + QStringLiteral("…");
        return truncateShellCommandTitle(command);
    }
    return command;
}

// Rebuilds the card from the result JSON alone. Output comes first, then errors, then the folder
// warning; the info line appears only when none of these exists, so an interpretation of the exit
// code is not shown beside output.
std::optional<ToolCardResult> BashTool::buildToolResultCard(const Json &data, bool) const {
    const QString stdoutText = textField(data, "stdout").value_or(QString());
    QString stderrText = textField(data, "stderr").value_or(QString());
    const auto interpretation = textField(data, "return_code_interpretation");
    const bool noOutputExpected = boolField(data, "no_output_expected");
    const bool background = textField(data, "status") == QStringLiteral("async_launched");

    // The lazy match ends at the nearest closing tag, so with two blocks the text between them is
    // kept.
    static const EcmaRegex sandboxBlock(QStringLiteral("<sandbox_violations>[\\s\\S]*?</sandbox_violations>"));
    if (sandboxBlock.test(stderrText)) stderrText = sandboxBlock.replaceAll(stderrText, QString()).trimmed();
    std::optional<QString> warning;
    // The notice has to be the last line of the text. That is why the sandbox blocks are removed
    // and the rest trimmed first: a block behind the notice would otherwise hide it.
    static const EcmaRegex cwdReset(QStringLiteral("(?:^|\\n)(Shell cwd was reset to .+)$"));
    if (const QRegularExpressionMatch match = cwdReset.match(stderrText); match.hasMatch()) {
        warning = match.captured(1);
        // Cuts the whole match and not just the captured group, so the line break before the
        // notice goes too: "oops\nShell cwd was reset to /p" leaves "oops" as the error text.
        stderrText = (stderrText.left(match.capturedStart(0)) + stderrText.mid(match.capturedEnd(0))).trimmed();
    }

    std::vector<ResultSegment> segments;
    if (!stdoutText.isEmpty()) segments.push_back({chopTrailingWhitespace(stdoutText), ResultSegmentKind::stdout_});
    if (!stderrText.trimmed().isEmpty()) segments.push_back({stderrText.trimmed(), ResultSegmentKind::stderr_});
    if (warning) segments.push_back({*warning, ResultSegmentKind::warning});
    if (segments.empty()) {
        QString info;
        // The first reason that applies wins. runForeground sets no_output_expected when a
        // finished command printed nothing, so a silent run reads "Done" unless an interpretation
        // text is present.
        if (background) info = QStringLiteral("Running in the background");
        else if (interpretation) info = *interpretation;
        else if (noOutputExpected) info = QStringLiteral("Done");
        else info = QStringLiteral("(No output)");
        segments.push_back({info, ResultSegmentKind::info});
    }
    ToolCardResult card;
    card.segments = std::move(segments);
    card.cwd = textField(data, "cwd");
    return card;
}

// The provider is asked on each call, not once at construction. An unset callback and a null
// registry both lead to the process-wide one, so callers need no null check.
TaskRegistryPtr BashTool::tasks() const {
    if (_options.tasksProvider) {
        if (auto registry = _options.tasksProvider()) return registry;
    }
    return fallbackRegistry();
}

QCoro::Task<Json> BashTool::executeData(Json input) {
    // The dispatch's signals are only current until the first suspension.
    AbortSignalPtr signal = currentToolCallAbortSignal();
    // The signal of the call itself is preferred, and the other one serves only when that is
    // missing. It has to be fetched before the first co_await below.
    if (!signal) signal = currentToolAbortSignal();

    const QString command = textField(input, "command").value_or(QString());
    // Checked before anything is started, for background runs as well as foreground ones.
    if (_options.readOnlyMode && !isReadOnly(input)) throw ToolArgumentError(kReadOnlyRefusal);
    // A missing callback, no value and an empty path all end in the same refusal, so no command
    // runs in an arbitrary folder.
    const auto root = _rootPath ? _rootPath() : std::nullopt;
    if (!root || root->isEmpty()) throw ToolArgumentError(QStringLiteral("project has no working directory (rootPath)"));
    const QString rootPath = *root;

    const auto description = textField(input, "description");
    // A blank description counts as none; both paths then fall back to shortCommandLabel(command).
    const std::optional<QString> label =
        description && !description->trimmed().isEmpty() ? std::optional<QString>(description->trimmed()) : std::nullopt;

    // A background run takes neither timeout_seconds nor the abort signal, so neither of them is
    // handed to the spawned task. The user id is fetched first: the callback throws when nobody is
    // signed in, and then nothing is spawned.
    if (boolField(input, "run_in_background")) {
        // A failure to find bash here reaches the registry as an execution error.
        const QString userId = _userId ? _userId() : QString();
        auto providerTask = _provider->get();
        const std::shared_ptr<ShellProvider> provider = co_await providerTask;
        auto spawnTask = spawnShellTask(command, rootPath, label.value_or(shortCommandLabel(command)), provider, tasks(), userId);
        const LocalShellTaskPtr task = co_await spawnTask;
        co_return asyncLaunchedResult(*task, command, rootPath);
    }

    const int timeoutSeconds = timeoutSecondsOf(input, kDefaultTimeoutSeconds);
    auto runTask = runForeground(command, rootPath, timeoutSeconds, textField(input, "_tool_use_id"), label, signal);
    Json result = co_await runTask;
    co_return result;
}

// Waits for the command and turns its outcome into a result: moved to the background, aborted,
// timed out or finished. The parameters are taken by value because a coroutine can outlive its
// caller's arguments once it suspends; references could dangle.
QCoro::Task<Json> BashTool::runForeground(QString command, QString rootPath, int timeoutSeconds,
                                          std::optional<QString> toolUseId, std::optional<QString> label,
                                          AbortSignalPtr signal) {
    QElapsedTimer clock;
    // Started before the shell is looked up, so duration_ms includes that wait.
    clock.start();
    ShellExecResult run;
    try {
        auto providerTask = _provider->get();
        const std::shared_ptr<ShellProvider> provider = co_await providerTask;
        ExecShellOptions options;
        if (toolUseId && !toolUseId->isEmpty()) options.runId = toolUseId;
        auto execTask = execShell(provider, command, rootPath, signal, std::chrono::seconds(timeoutSeconds), options);
        run = co_await execTask;
    } catch (const ToolArgumentError &) {
        // Handlers are tried in order. An error already meant for the model passes unchanged, a
        // StateError keeps its bare message, and other standard exceptions get the "command
        // failed: " prefix. Moving the general handler up would swallow the specific ones.
        throw;
    } catch (const StateError &error) {
        throw ToolArgumentError(error.message());
    } catch (const std::exception &error) {
        throw ToolArgumentError(QStringLiteral("command failed: ") + QString::fromUtf8(error.what()));
    }

    if (run.backgrounded && run.process) {
        // The process is still running, so it is adopted with its existing output file instead of
        // being started again. This has to come before the result is built below, since there is
        // no final exit code yet.
        auto adoptTask = adoptShellTask(command, run.cwdPath.value_or(QString()), label.value_or(shortCommandLabel(command)),
                                        run.outputPath.value_or(QString()), run.process, tasks(), toolUseId);
        const LocalShellTaskPtr task = co_await adoptTask;
        // Starts from the same result as a background spawn, then adds what tells the two apart.
        Json result = asyncLaunchedResult(*task, command, rootPath);
        result["backgroundedByUser"] = true;
        result["message"] = QStringLiteral("Command was manually backgrounded by user with ID: ") + task->id +
                            QStringLiteral(". Output is being written to: ") + task->outputFile;
        co_return result;
    }

    const QString stdoutText = clipShellOutput(run.stdoutText);
    Json result = Json::object();
    result["cwd"] = rootPath;
    result["command"] = command;
    // An abort wins when both flags are set. Either way the result is marked as an error without
    // consulting interpretCommandResult.
    if (run.aborted || run.timedOut) {
        QString stderrText;
        QString interpretation;
        if (run.aborted) {
            stderrText = QStringLiteral("Command was aborted before completion");
            interpretation = QStringLiteral("Interrupted by the user before completion");
        } else {
            stderrText = QStringLiteral("Command timed out after ") + formatShellTimeoutDuration(timeoutSeconds);
            const QString own = run.stderrText.trimmed();
            // The command's own errors follow the notice: after 90 seconds with "retrying" on
            // stderr, the text is "Command timed out after 1m 30s retrying", while the
            // interpretation says "90s".
            if (!own.isEmpty()) stderrText += u' ' + own;
            interpretation = QStringLiteral("Command timed out after ") + QString::number(timeoutSeconds) + u's';
        }
        // A time-out reports a fixed code whatever the process returned; an abort keeps the code
        // of the run.
        result["exit_code"] = run.aborted ? run.exitCode : 143;
        result["stdout"] = stdoutText;
        result["stderr"] = stderrText;
        result["duration_ms"] = clock.elapsed();
        result["return_code_interpretation"] = interpretation;
        // Looks at stdout alone, because stderr holds at least the notice on this path.
        result["no_output_expected"] = stdoutText.isEmpty();
        result["_is_error"] = true;
        co_return result;
    }

    const QString stderrText = clipShellOutput(run.stderrText);
    // Gets the full output, not the clipped copies. Whether a nonzero exit code is an error is
    // decided there for the command in question, so _is_error must not be derived from exit_code
    // alone.
    const CommandInterpretation meaning = interpretCommandResult(command, run.exitCode, run.stdoutText, run.stderrText);
    result["exit_code"] = run.exitCode;
    result["stdout"] = stdoutText;
    result["stderr"] = stderrText;
    result["duration_ms"] = clock.elapsed();
    result["return_code_interpretation"] = meaning.returnCodeInterpretation;
    result["no_output_expected"] = stdoutText.isEmpty() && stderrText.isEmpty();
    result["_is_error"] = meaning.isError;
    co_return result;
}

}  // namespace tl
