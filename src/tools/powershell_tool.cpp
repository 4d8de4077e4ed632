#include "tools/powershell_tool.h"

#include "tasks/local_shell/local_shell_task.h"
#include "tool_registry.h"
#include "utils/errors.h"
#include "utils/shell/command_semantics.h"
#include "utils/shell/exec_shell.h"
#include "utils/shell/powershell_command_semantics.h"
#include "utils/shell/shell_discovery.h"
#include "utils/shell/shell_mode_runner.h"
#include "utils/shell/shell_provider.h"

#include <QElapsedTimer>

#include <cmath>

namespace tl {

namespace {

std::optional<QString> textField(const Json &input, const char *key) {
    const auto it = input.find(key);
    if (it == input.end() || !it->is_string()) return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

QString chopTrailingWhitespace(QString text) {
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace()) --end;
    text.truncate(end);
    return text;
}

// Nothing ran, so this is reported as a failure and never as an empty success.
Json unavailableResult(const QString &rootPath, const QString &command) {
    Json result = Json::object();
    result["cwd"] = rootPath;
    result["command"] = command;
    result["exit_code"] = 1;
    result["stdout"] = "";
    result["stderr"] = "PowerShell is not available on this system.";
    result["duration_ms"] = 0;
    result["no_output_expected"] = false;
    result["_is_error"] = true;
    return result;
}

}  // namespace

PowerShellTool::PowerShellTool(ProjectRootCallback rootPath, UserIdCallback userId, TasksProviderCallback tasks,
                               std::optional<QString> sessionId, int defaultTimeoutSeconds)
    : _rootPath(std::move(rootPath)), _userId(std::move(userId)), _tasks(std::move(tasks)), _sessionId(std::move(sessionId)),
      _defaultTimeoutSeconds(defaultTimeoutSeconds), _provider(std::make_unique<PowerShellProviderCache>()) {
    ensureLocalShellKillerRegistered();
}

PowerShellTool::~PowerShellTool() = default;

QString PowerShellTool::description() const {
    return QStringLiteral(
        "Executes a PowerShell command in the active project's root directory and returns stdout, stderr, and the exit "
        "code. Runs with `-NoProfile -NonInteractive`. Registered only on Windows with the PowerShell tool enabled.\n\n"
        "Use this for terminal operations (git, npm, docker, PS cmdlets), not file operations. PowerShell-native cmdlets "
        "signal failure via $? rather than exit codes; external executables set $LASTEXITCODE.");
}

Json PowerShellTool::parametersSchema() const {
    Json properties = Json::object();
    properties["command"] = {{"type", "string"}, {"description", "The PowerShell command to execute."}};
    properties["timeout_seconds"] = {{"type", "integer"},
                                     {"description", "Optional execution timeout. Default 60 s; max 600 s."}};
    properties["run_in_background"] = {
        {"type", "boolean"},
        {"description",
         "When true, spawn the command as a background task and return immediately with a `taskId` + `outputFile`."}};
    return Json{{"type", "object"}, {"properties", properties}, {"required", Json::array({"command"})},
                {"additionalProperties", false}};
}

std::optional<QString> PowerShellTool::searchHint() const {
    return QStringLiteral("execute a PowerShell command in the active project");
}

QCoro::Task<void> PowerShellTool::detectPowerShell() {
    auto findTask = findPowerShell();
    const std::optional<QString> found = co_await findTask;
    _found = found.has_value();
}

bool PowerShellTool::isEnabled(const CapabilityContext &) const {
    return isPowerShellToolEnabled() && _found;
}

std::optional<QString> PowerShellTool::renderToolUseMessage(const Json &input, bool verbose) const {
    const QString command = textField(input, "command").value_or(QString());
    if (command.isEmpty()) return QString();
    return verbose ? command : truncateShellCommandTitle(command);
}

std::optional<ToolCardResult> PowerShellTool::buildToolResultCard(const Json &data, bool) const {
    const QString stdoutText = textField(data, "stdout").value_or(QString());
    const QString stderrText = textField(data, "stderr").value_or(QString());
    const auto interpretation = textField(data, "return_code_interpretation");
    const auto noOutput = data.find("no_output_expected");
    const bool noOutputExpected = noOutput != data.end() && noOutput->is_boolean() && noOutput->get<bool>();
    bool isError = false;
    if (const auto flag = data.find("_is_error"); flag != data.end() && flag->is_boolean()) {
        isError = flag->get<bool>();
    } else if (const auto code = data.find("exit_code"); code != data.end() && code->is_number()) {
        isError = code->get<double>() != 0;
    }

    QString summary;
    if (stdoutText.isEmpty() && stderrText.isEmpty())
        summary = interpretation ? *interpretation : (noOutputExpected ? QStringLiteral("Done") : QStringLiteral("(No output)"));
    QStringList parts;
    if (!stdoutText.isEmpty()) parts << chopTrailingWhitespace(stdoutText);
    if (!stderrText.isEmpty()) parts << chopTrailingWhitespace(stderrText);
    const QString body = parts.join(u'\n');
    if (body.isEmpty() && summary.isEmpty()) return std::nullopt;

    ToolCardResult card;
    card.summary = summary;
    if (!body.isEmpty()) card.body = body;
    card.isError = isError;
    card.expandable = true;
    card.maxBodyHeight = 800;
    return card;
}

QCoro::Task<Json> PowerShellTool::executeData(Json input) {
    // The dispatch's signal is only current until the first suspension.
    const AbortSignalPtr signal = currentToolAbortSignal();
    const auto root = _rootPath ? _rootPath() : std::nullopt;
    if (!root || root->isEmpty()) throw StateError(QStringLiteral("project has no working directory (rootPath)"));
    const QString rootPath = *root;
    const QString command = textField(input, "command").value_or(QString());
    const auto timeoutValue = input.find("timeout_seconds");
    const int timeoutSeconds = timeoutValue != input.end() && timeoutValue->is_number()
                                   ? static_cast<int>(std::trunc(timeoutValue->get<double>()))
                                   : _defaultTimeoutSeconds;
    const auto background = input.find("run_in_background");
    const bool runInBackground = background != input.end() && background->is_boolean() && background->get<bool>();

    auto providerTask = _provider->get();
    const std::shared_ptr<ShellProvider> provider = co_await providerTask;
    if (!provider) co_return unavailableResult(rootPath, command);

    if (runInBackground) {
        const QString userId = _userId ? _userId() : QString();
        TaskRegistryPtr registry = _tasks ? _tasks() : nullptr;
        if (!registry) throw StateError(QStringLiteral("No task registry for background shell runs"));
        auto spawnTask = spawnShellTask(command, rootPath, shortCommandLabel(command), provider, registry, userId);
        const LocalShellTaskPtr task = co_await spawnTask;
        co_return asyncLaunchedResult(*task, command, rootPath);
    }

    QElapsedTimer clock;
    clock.start();
    ShellExecResult run;
    try {
        auto execTask = execShell(provider, command, rootPath, signal, std::chrono::seconds(timeoutSeconds));
        run = co_await execTask;
    } catch (const std::exception &error) {
        throw ToolArgumentError(QStringLiteral("command failed: ") + QString::fromUtf8(error.what()));
    }
    const QString stdoutText = clipShellOutput(run.stdoutText);
    const QString stderrText = clipShellOutput(run.stderrText);
    const CommandInterpretation meaning = interpretPowerShellCommandResult(command, run.exitCode);
    Json result = Json::object();
    result["cwd"] = rootPath;
    result["command"] = command;
    result["exit_code"] = run.exitCode;
    result["stdout"] = stdoutText;
    result["stderr"] = stderrText;
    result["duration_ms"] = clock.elapsed();
    result["return_code_interpretation"] =
        meaning.returnCodeInterpretation ? Json(*meaning.returnCodeInterpretation) : Json(nullptr);
    result["no_output_expected"] = stdoutText.isEmpty() && stderrText.isEmpty();
    result["_is_error"] = meaning.isError;
    co_return result;
}

}  // namespace tl
