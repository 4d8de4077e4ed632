/*
 * Lets the model read, stop and message background tasks, finding each by id in the registry that
 * a getter hands over anew for every call. executeData checks the arguments, looks the task up and
 * returns a Json object; buildToolResultCard turns such an object into a card, so the keys written
 * by one must match those read by the other. Missing arguments are thrown as ToolArgumentError,
 * while outcomes such as an unknown task come back as data. Reading output has a second source,
 * the task's file on disk, for a task that the registry does not give.
 */
#include "tools/agent_tool/task_tools.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <qcoro/qcorotimer.h>

#include "services/agents/fork_subagent.h"
#include "tasks/local_agent/local_agent_task.h"
#include "tasks/local_shell/local_shell_task.h"
#include "tools/agent_tool/agent_name_registry.h"
#include "utils/file_tools_sandbox.h"
#include "utils/json_parse.h"

namespace tl {

namespace {

// How far before its end the reading of a long output file starts. The header states the same
// number for tailOf, so the two change together.
constexpr qint64 kTailBytes = 8192;

// Treats a value of the wrong type like a missing one: {"task_id": 7} gives none. An empty string
// still counts as a value, which is why callers that need an id or a message test isEmpty()
// afterwards.
std::optional<QString> taskToolString(const Json &input, const char *key) {
    auto it = input.find(key);
    if (it == input.end() || !it->is_string()) return std::nullopt;
    return it->get<QString>();
}

// Writes the four fields common to all tasks, then those of the concrete state, which dynamic_cast
// picks; any other kind of task keeps just the four. TaskOutputTool::buildToolResultCard reads
// these keys back.
Json renderTask(const TaskStateBase &task) {
    Json out = Json::object();
    out["task_id"] = task.id;
    out["task_type"] = taskTypeName(task.type);
    out["status"] = taskStatusName(task.status);
    out["description"] = task.description;
    if (const auto *agent = dynamic_cast<const LocalAgentTaskState *>(&task)) {
        // An agent without a result gets an explicit null, whereas error, exitCode and output are
        // left out when there is nothing to report.
        out["result"] = agent->result ? Json(agent->result->text) : Json(nullptr);
        out["prompt"] = agent->prompt;
        if (agent->error) out["error"] = *agent->error;
    } else if (const auto *shell = dynamic_cast<const LocalShellTaskState *>(&task)) {
        out["command"] = shell->command;
        if (shell->result) out["exitCode"] = shell->result->code;
        // Read from the file at the time of the call, so a running command shows what it has
        // written so far.
        if (auto tail = TaskOutputTool::tailOf(shell->outputFile)) out["output"] = *tail;
    }
    return out;
}

// The null task makes the card say that no output is available, because the card tests for an
// object before it looks at the status.
Json notReady() { return Json{{"retrieval_status", "not_ready"}, {"task", nullptr}}; }

}  // namespace

// ---- TaskOutput ----

TaskOutputTool::TaskOutputTool(TaskRegistryGetter tasks, std::function<QString()> userId)
    : _tasks(std::move(tasks)), _userId(std::move(userId)) {}

QString TaskOutputTool::description() const {
    return QStringLiteral(
        "Retrieve current output / final result of a background task (local_bash or local_agent). When `block:true` (default), "
        "polls until the task hits a terminal state or [timeout] elapses.");
}

// The default and the maximum wait are only words to the model here. executeData applies them, so
// 30000 and 600000 have to change in both places.
Json TaskOutputTool::parametersSchema() const {
    return Json{{"type", "object"},
                {"properties",
                 {{"task_id", {{"type", "string"}}},
                  {"block", {{"type", "boolean"}, {"description", "When true, wait for terminal state (or timeout)."}}},
                  {"timeout", {{"type", "integer"}, {"description", "Max wait in ms; default 30000, max 600000."}}}}},
                {"required", Json::array({"task_id"})},
                {"additionalProperties", false}};
}

// Labels the call only for an explicit false. A missing or non-boolean `block` means waiting, as
// it does in executeData, and gives an empty text.
std::optional<QString> TaskOutputTool::renderToolUseMessage(const Json &input, bool) const {
    auto it = input.find("block");
    return it != input.end() && it->is_boolean() && !it->get<bool>() ? QStringLiteral("non-blocking") : QString();
}

std::optional<QString> TaskOutputTool::toAutoClassifierInput(const Json &input) const {
    return taskToolString(input, "task_id").value_or(QString());
}

// Gives none rather than an empty text, so that renderTask can leave out the key and diskFallback
// can answer "not_ready".
std::optional<QString> TaskOutputTool::tailOf(const QString &path) {
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) return std::nullopt;
    const qint64 size = file.size();
    if (size <= 0) return std::nullopt;
    // A file of 10000 bytes is read from offset 1808; one of 8192 bytes or fewer is read from its
    // start without a seek.
    if (size > kTailBytes && !file.seek(size - kTailBytes)) return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (bytes.isEmpty()) return std::nullopt;
    return QString::fromLocal8Bit(bytes);
}

// Answers from the file named after the id in the user's tasks folder. The type of the task is not
// known here, so the file is first searched as an agent transcript with one JSON message per line,
// and taken as shell output when no assistant text turns up.
Json TaskOutputTool::diskFallback(const QString &taskId) const {
    const QString userId = _userId ? _userId() : QString();
    // The id comes from the model: it names a file only when it is one this system makes.
    if (userId.isEmpty() || !isValidTaskId(taskId)) return notReady();
    const QString path = QDir(FileToolsSandbox::tasksPath(userId)).filePath(taskId + QStringLiteral(".out"));
    if (!QFileInfo::exists(path)) return notReady();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return notReady();
    // Stateless makes an incomplete character at the end of the data count as an error too.
    // decode() converts lazily, so its result has to be stored in a QString before hasError() is
    // asked.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(file.readAll());
    if (decoder.hasError()) return notReady();
    std::optional<QString> result;
    // Later text overwrites earlier text, so the result is the last non-blank text block of the
    // assistant: "Looking" followed by "Done" gives "Done".
    for (const QString &line : text.split(u'\n')) {
        if (line.trimmed().isEmpty()) continue;
        // A line that does not parse or makes no message is skipped alone. One bad line therefore
        // does not lose the rest, and plain shell output runs through to the tail below.
        try {
            const Json object = parseJsonOrThrow(line);
            if (!object.is_object()) continue;
            const MessagePtr message = Message::fromJson(object);
            const auto *assistant = message ? message->as<AssistantMessage>() : nullptr;
            if (!assistant) continue;
            for (const ContentBlock &block : assistant->contentBlocks)
                if (const auto *textBlock = block.as<TextBlock>(); textBlock && !textBlock->text.trimmed().isEmpty())
                    result = textBlock->text.trimmed();
        } catch (...) {
        }
    }
    if (result) {
        return Json{{"retrieval_status", "success"},
                    {"task", {{"task_id", taskId}, {"task_type", "local_agent"}, {"status", "completed"}, {"result", *result}}}};
    }
    // This answer carries no status; the card for local_bash does not read one.
    const auto tail = tailOf(path);
    if (!tail) return notReady();
    return Json{{"retrieval_status", "success"}, {"task", {{"task_id", taskId}, {"task_type", "local_bash"}, {"output", *tail}}}};
}

// Looks the task up, waits if asked to, and renders the state it then finds. The disk is tried
// only when the registry has no such task, or no longer has it after the wait.
QCoro::Task<Json> TaskOutputTool::executeData(Json input) {
    const QString taskId = taskToolString(input, "task_id").value_or(QString());
    if (taskId.isEmpty()) throw ToolArgumentError(QStringLiteral("task_id is required"));
    bool block = true;
    if (auto it = input.find("block"); it != input.end() && it->is_boolean()) block = it->get<bool>();
    qint64 timeout = 30000;
    if (auto it = input.find("timeout"); it != input.end() && it->is_number()) timeout = qint64(it->get<double>());
    // A wait of -5 becomes 0 and one of 900000 becomes 600000. With 0 the loop below is not
    // entered, so the call is a single look even if `block` is true.
    timeout = std::clamp<qint64>(timeout, 0, 600000);

    const TaskRegistryPtr registry = _tasks ? _tasks() : nullptr;
    TaskStatePtr task = registry ? registry->get(taskId) : nullptr;
    if (task && block && !isTerminalTaskStatus(task->status) && timeout > 0) {
        const qint64 deadline = QDateTime::currentMSecsSinceEpoch() + timeout;
        // The coroutine is suspended while it sleeps, so the event loop keeps running. The
        // deadline is tested before each sleep of 100 ms, so a timeout of 250 ends after about 300
        // ms.
        while (QDateTime::currentMSecsSinceEpoch() < deadline) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(100));
            // Fetched again in each round, so the loop also notices that the task has left the
            // registry; the null then leads to the disk fallback.
            task = registry->get(taskId);
            if (!task || isTerminalTaskStatus(task->status)) break;
        }
    }
    if (task) {
        // "timeout" stands for every task that has not ended, so a non-blocking look at a running
        // task reports it as well, along with what the task has so far.
        co_return Json{{"retrieval_status", isTerminalTaskStatus(task->status) ? "success" : "timeout"}, {"task", renderTask(*task)}};
    }
    co_return diskFallback(taskId);
}

// The task type is tested before the status, so a shell task shows its output even while it runs.
// An agent task shows its result only after a successful retrieval.
std::optional<ToolCardResult> TaskOutputTool::buildToolResultCard(const Json &data, bool) const {
    ToolCardResult card;
    const auto task = data.find("task");
    if (task == data.end() || !task->is_object()) {
        card.summary = QStringLiteral("No task output available");
        return card;
    }
    if (task->value("task_type", std::string()) == "local_bash") {
        std::vector<ResultSegment> segments;
        // Only trailing white space is cut, which keeps the indentation of the first line: "
        // a\n\n" becomes "  a".
        QString output = taskToolString(*task, "output").value_or(QString());
        while (!output.isEmpty() && output.back().isSpace()) output.chop(1);
        if (!output.trimmed().isEmpty()) segments.push_back(ResultSegment{output, ResultSegmentKind::stdout_});
        if (segments.empty()) segments.push_back(ResultSegment{QStringLiteral("(No output)"), ResultSegmentKind::info});
        card.segments = segments;
        return card;
    }
    const std::string retrieval = data.value("retrieval_status", std::string());
    if (retrieval != "success") {
        card.summary = retrieval == "timeout" || task->value("status", std::string()) == "running" ? QStringLiteral("Task is still running…")
                                                                                                  : QStringLiteral("Task not ready");
        return card;
    }
    const QString result = taskToolString(*task, "result").value_or(QString());
    const QString description = taskToolString(*task, "description").value_or(QString());
    if (!result.isEmpty()) {
        card.summary = description + QStringLiteral(" (") + QString::number(result.split(u'\n').size()) + QStringLiteral(" lines)");
        card.body = result;
    } else {
        // Reached when the task has ended without result text, so the card still has something to
        // show.
        card.summary = description.isEmpty() ? QStringLiteral("Done") : description;
    }
    return card;
}

// ---- TaskStop ----

TaskStopTool::TaskStopTool(TaskRegistryGetter tasks) : _tasks(std::move(tasks)) {}

QString TaskStopTool::description() const {
    return QStringLiteral(
        "Stop a running background task by its id. Takes a task_id parameter identifying the task to stop; returns a success "
        "or failure status. Use when you need to terminate a long-running task.");
}

// Neither id is marked as required because either one will do; executeData raises the error when
// it gets no usable id.
Json TaskStopTool::parametersSchema() const {
    return Json{{"type", "object"}, {"properties", {{"task_id", {{"type", "string"}}}, {"shell_id", {{"type", "string"}}}}}};
}

std::optional<QString> TaskStopTool::toAutoClassifierInput(const Json &input) const {
    if (auto id = taskToolString(input, "task_id")) return id;
    return taskToolString(input, "shell_id").value_or(QString());
}

QCoro::Task<Json> TaskStopTool::executeData(Json input) {
    QString id;
    // The presence of task_id decides, not its type: {"task_id": null, "shell_id": "x"} is an
    // error and does not fall back to shell_id.
    if (input.contains("task_id")) id = taskToolString(input, "task_id").value_or(QString());
    else id = taskToolString(input, "shell_id").value_or(QString());
    if (id.isEmpty()) throw ToolArgumentError(QStringLiteral("Missing required parameter: task_id"));
    const TaskRegistryPtr registry = _tasks ? _tasks() : nullptr;
    const TaskStatePtr task = registry ? registry->get(id) : nullptr;
    if (!task) co_return Json{{"success", false}, {"error", "not_found"}, {"task_id", id}};
    const auto *shell = dynamic_cast<const LocalShellTaskState *>(task.get());
    // Taken before the stop. The shared pointer in `task` keeps the state alive across the
    // co_await, so its type can still be read for the final answer.
    const QString command = shell ? shell->command : task->description;
    try {
        // A failure of the awaited task is thrown at the co_await, which therefore has to stay
        // inside the try. Only StopTaskError becomes data; other exceptions pass on to the caller.
        auto stopping = stopTask(id, registry);
        co_await std::move(stopping);
    } catch (const StopTaskError &error) {
        co_return Json{{"success", false}, {"error", stopTaskErrorCodeName(error.code)}, {"task_id", id}, {"message", error.message()}};
    }
    co_return Json{{"success", true}, {"task_id", id}, {"task_type", taskTypeName(task->type)}, {"command", command}, {"message", "Task stopped"}};
}

std::optional<ToolCardResult> TaskStopTool::buildToolResultCard(const Json &data, bool verbose) const {
    ToolCardResult card;
    if (data.value("success", false)) {
        const QString command = taskToolString(data, "command").value_or(QString());
        QString shortened = command;
        if (!verbose) {
            // Cuts to two lines first and to 160 characters after that. "a\nb\nc" becomes "a\nb"
            // and, being different from the command, gets the ellipsis.
            const QStringList lines = shortened.split(u'\n');
            if (lines.size() > 2) shortened = lines.mid(0, 2).join(u'\n');
            if (shortened.size() > 160) shortened = shortened.left(160);
            shortened = shortened.trimmed();
        }
        card.summary = shortened + (shortened != command ? QStringLiteral("… · stopped") : QStringLiteral(" · stopped"));
    } else {
        card.summary = QStringLiteral("Task not found: ") + taskToolString(data, "task_id").value_or(QString());
    }
    return card;
}

// ---- SendMessage ----

SendMessageTool::SendMessageTool(TaskRegistryGetter tasks, std::shared_ptr<AgentNameRegistry> names)
    : _tasks(std::move(tasks)), _names(std::move(names)) {}

QString SendMessageTool::description() const {
    return QStringLiteral(
        "Send a follow-up message to a running subagent. The message is queued and delivered at the next tool-round boundary. "
        "Pass `to` as the subagent name (if set on Agent spawn) OR its agentId.");
}

Json SendMessageTool::parametersSchema() const {
    return Json{{"type", "object"},
                {"properties",
                 {{"to", {{"type", "string"}, {"description", "Subagent name or agentId."}}},
                  {"summary", {{"type", "string"}, {"description", "Short 5-10 word UI preview of the message."}}},
                  {"message", {{"type", "string"}, {"description", "Message body — delivered to the subagent as a user-role chat message."}}}}},
                {"required", Json::array({"to", "message"})},
                {"additionalProperties", false}};
}

std::optional<QString> SendMessageTool::renderToolUseMessage(const Json &input, bool) const {
    const QString to = taskToolString(input, "to").value_or(QString());
    QString summary = taskToolString(input, "summary").value_or(QString());
    // A summary of 45 characters keeps its first 40 and gains an ellipsis; one of exactly 40 stays
    // whole.
    if (summary.size() > 40) summary = summary.left(40) + QStringLiteral("…");
    if (to.isEmpty() && summary.isEmpty()) return QString();
    QString text = QStringLiteral("to: ") + to;
    if (!summary.isEmpty()) text += QStringLiteral(", msg: ") + summary;
    return text;
}

// None without a message; a missing recipient only leaves its place in the text empty.
std::optional<QString> SendMessageTool::toAutoClassifierInput(const Json &input) const {
    const auto message = taskToolString(input, "message");
    if (!message) return std::nullopt;
    return QStringLiteral("to ") + taskToolString(input, "to").value_or(QString()) + QStringLiteral(": ") + *message;
}

std::optional<ToolCardResult> SendMessageTool::buildToolResultCard(const Json &data, bool) const {
    ToolCardResult card;
    card.summary = data.value("success", false) ? QStringLiteral("Sent") : QStringLiteral("Failed");
    return card;
}

// Delivers in one of two ways, chosen by the agent's status: a message for an agent that has not
// ended is queued, and an ended agent is resumed with the message. Both need the agent's task to
// be in the registry still.
QCoro::Task<Json> SendMessageTool::executeData(Json input) {
    const QString to = taskToolString(input, "to").value_or(QString());
    const QString message = taskToolString(input, "message").value_or(QString());
    if (to.isEmpty()) throw ToolArgumentError(QStringLiteral("`to` is required"));
    if (message.isEmpty()) throw ToolArgumentError(QStringLiteral("`message` is required"));
    // Only echoed in the result; the agent itself is given the message alone.
    const Json summary = input.contains("summary") && input["summary"].is_string() ? input["summary"] : Json(nullptr);
    // `to` is tried as a name first and is used as the id itself when no name matches, so a name
    // wins over an equal id.
    const QString agentId = (_names ? _names->resolve(to) : std::nullopt).value_or(to);
    const TaskRegistryPtr registry = _tasks ? _tasks() : nullptr;
    // The cast gives null for a shell task, so its id ends in the same "to_not_found" as an
    // unknown one.
    const auto task = registry ? std::dynamic_pointer_cast<const LocalAgentTaskState>(registry->get(agentId)) : nullptr;
    if (!task) {
        co_return Json{{"success", false},
                       {"error", "to_not_found"},
                       {"to", to},
                       {"hint", "Only running local_agent subagents are addressable in this batch. In-process teammates / UDS / bridges are stubs."}};
    }
    // No co_await lies between the lookup and the queueing. A wait added there would let the
    // status go stale and would need a fresh lookup.
    if (!isTerminalTaskStatus(task->status)) {
        queuePendingMessage(agentId, message, registry);
        co_return Json{{"success", true}, {"to", to}, {"agentId", agentId}, {"summary", summary}, {"message_length", message.size()}};
    }
    // An ended agent needs the dependencies registered for its id to run again; without them the
    // call fails and reports the status the agent ended with.
    const std::optional<AgentResumeDeps> deps = _names ? _names->resumeDeps(agentId) : std::nullopt;
    if (!deps) {
        co_return Json{{"success", false},
                       {"error", "resume_unavailable"},
                       {"to", to},
                       {"status", taskStatusName(task->status)},
                       {"hint", "Agent terminated and no resume wiring is registered (it was not spawned via the Agent tool)."}};
    }
    // A missing event sink is no failure: the agent is then resumed with an empty one.
    const AgentEventSink sink = deps->eventSink ? deps->eventSink() : AgentEventSink();
    resumeAgentBackground(agentId, sink, message, deps->runnerFactory, registry);  // not awaited: it reports through its task
    // `resumed` tells that the new run was started, not that it has finished.
    co_return Json{{"success", true}, {"to", to}, {"agentId", agentId}, {"resumed", true}, {"summary", summary}, {"message_length", message.size()}};
}

}  // namespace tl
