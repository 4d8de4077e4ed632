#include "tools/todo_tools.h"

#include "feature_flags.h"
#include "services/todos/todo_controller.h"
#include "tool_registry.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hooks_outside_loop.h"

namespace tl {
namespace {

const char *const kVerificationNote =
    "NOTE: You just closed out 3+ tasks and none of them was a verification step. Before writing your final summary, "
    "spawn the verification agent (subagent_type=\"verification\"). You cannot self-assign PARTIAL by listing caveats in "
    "your summary \xe2\x80\x94 only the verifier issues a verdict.";

QString todoInputText(const Json &input, const char *key) {
    auto it = input.find(key);
    return it != input.end() && it->is_string() ? fromStd(it->get<std::string>()) : QString();
}

bool todoHasBlankText(const Json &input, const char *key) {
    auto it = input.find(key);
    return it == input.end() || !it->is_string() || fromStd(it->get<std::string>()).trimmed().isEmpty();
}

QString hashedIds(const QStringList &ids) {
    QStringList out;
    for (const QString &id : ids) out << QStringLiteral("#") + id;
    return out.join(QStringLiteral(", "));
}

QStringList jsonTexts(const Json &value) {
    QStringList out;
    if (!value.is_array()) return out;
    for (const auto &e : value)
        if (e.is_string()) out << fromStd(e.get<std::string>());
    return out;
}

// Runs the task hooks of the event; the blocking messages, each with its prefix.
QCoro::Task<QStringList> runTaskHooks(TodoToolDeps deps, HookEvent event, QString taskId, QString subject, QString description) {
    QStringList out;
    if (!deps.hookDispatcher || !deps.bundleFor) co_return out;
    const QString session = deps.conversationId ? deps.conversationId() : QString();
    const HookEventBundle bundle = deps.bundleFor(event, session);
    if (bundle.isEmpty()) co_return out;
    std::shared_ptr<TaskHookInput> input;
    if (event == HookEvent::taskCreated) input = std::make_shared<TaskCreatedInput>();
    else input = std::make_shared<TaskCompletedInput>();
    input->sessionId = session;
    input->transcriptPath = transcriptPathFor(session);
    input->taskId = taskId;
    input->taskSubject = subject;
    input->taskDescription = description;
    auto dispatch = deps.hookDispatcher->dispatch(input, {}, QString(), bundle.plugin, bundle.user);
    const AggregatedHookResult result = co_await dispatch;
    const QString prefix = event == HookEvent::taskCreated ? QStringLiteral("TaskCreated hook feedback:\n")
                                                           : QStringLiteral("TaskCompleted hook feedback:\n");
    for (const QString &message : result.blockingErrors) out << prefix + message;
    co_return out;
}

}  // namespace

// ---- TaskCreate ----

QString TaskCreateTool::description() const {
    const bool swarms = isAgentSwarmsEnabled();
    QString text = QStringLiteral(
        "Use this tool to create a structured task list for your current coding session. This helps you track progress, "
        "organize complex tasks, and demonstrate thoroughness to the user.\nIt also helps the user understand the progress "
        "of the task and overall progress of their requests.\n\n"
        "## When to Use This Tool\n\nUse this tool proactively in these scenarios:\n\n"
        "- Complex multi-step tasks - When a task requires 3 or more distinct steps or actions\n"
        "- Non-trivial and complex tasks - Tasks that require careful planning or multiple operations");
    if (swarms) text += QStringLiteral(" and potentially assigned to teammates");
    text += QStringLiteral(
        "\n- Plan mode - When using plan mode, create a task list to track the work\n"
        "- User explicitly requests todo list - When the user directly asks you to use the todo list\n"
        "- User provides multiple tasks - When users provide a list of things to be done (numbered or comma-separated)\n"
        "- After receiving new instructions - Immediately capture user requirements as tasks\n"
        "- When you start working on a task - Mark it as in_progress BEFORE beginning work\n"
        "- After completing a task - Mark it as completed and add any new follow-up tasks discovered during implementation\n\n"
        "## When NOT to Use This Tool\n\nSkip using this tool when:\n"
        "- There is only a single, straightforward task\n"
        "- The task is trivial and tracking it provides no organizational benefit\n"
        "- The task can be completed in less than 3 trivial steps\n"
        "- The task is purely conversational or informational\n\n"
        "NOTE that you should not use this tool if there is only one trivial task to do. In this case you are better off "
        "just doing the task directly.\n\n"
        "## Task Fields\n\n"
        "- **subject**: A brief, actionable title in imperative form (e.g., \"Fix authentication bug in login flow\")\n"
        "- **description**: Detailed description of what needs to be done\n"
        "- **activeForm** (optional): Present continuous form shown while the task is in progress (e.g., \"Fixing "
        "authentication bug\")\n\n"
        "All tasks are created with status `pending`.\n\n"
        "## Tips\n\n"
        "- Create tasks with clear, specific subjects that describe the outcome\n"
        "- After creating tasks, use TaskUpdate to set up dependencies (blocks/blockedBy) if needed\n");
    if (swarms)
        text += QStringLiteral(
            "- Include enough detail in the description for another agent to understand and complete the task\n"
            "- New tasks are created with no owner; use TaskUpdate with the `owner` parameter to assign them\n");
    text += QStringLiteral("- Check TaskList first to avoid creating duplicate tasks\n");
    return text;
}

Json TaskCreateTool::parametersSchema() const {
    return Json{{"type", "object"},
                {"properties",
                 {{"subject", {{"type", "string"}, {"description", "Short title (1 sentence)."}}},
                  {"description", {{"type", "string"}, {"description", "Full description of the work."}}},
                  {"activeForm", {{"type", "string"}, {"description", "Present-tense verb phrase (e.g. \"Drafting recipe\")."}}},
                  {"metadata", {{"type", "object"}, {"description", "Free-form key/value attachments."}}}}},
                {"required", {"subject", "description"}},
                {"additionalProperties", false}};
}

QCoro::Task<ToolValidation> TaskCreateTool::validateInput(const Json &input) {
    if (todoHasBlankText(input, "subject")) co_return ToolValidation::invalid(QStringLiteral("`subject` is required"), 1);
    if (todoHasBlankText(input, "description")) co_return ToolValidation::invalid(QStringLiteral("`description` is required"), 2);
    co_return ToolValidation::valid();
}

std::optional<QString> TaskCreateTool::toAutoClassifierInput(const Json &input) const { return todoInputText(input, "subject"); }

QCoro::Task<Json> TaskCreateTool::executeData(Json input) {
    auto todos = _deps.todos();
    const QString subject = todoInputText(input, "subject").trimmed();
    const QString description = todoInputText(input, "description").trimmed();
    std::optional<QString> activeForm;
    if (auto it = input.find("activeForm"); it != input.end() && it->is_string()) activeForm = fromStd(it->get<std::string>()).trimmed();
    Json metadata = Json::object();
    if (auto it = input.find("metadata"); it != input.end() && it->is_object()) metadata = *it;
    auto create = todos->create(subject, description, activeForm, metadata);
    const TodoEntry entry = co_await create;
    auto hooks = runTaskHooks(_deps, HookEvent::taskCreated, entry.id, entry.subject, entry.description);
    const QStringList blocking = co_await hooks;
    if (!blocking.isEmpty()) {
        auto removal = todos->remove(entry.id);
        co_await removal;
        throw ToolExecutionError(name(), blocking.join(QStringLiteral("\n")));
    }
    co_return Json{{"task", {{"id", entry.id}, {"subject", entry.subject}}}};
}

QString TaskCreateTool::formatToolResult(const Json &data) const {
    const Json task = data.contains("task") && data["task"].is_object() ? data["task"] : Json::object();
    return QStringLiteral("Task #") + jsonString(task, "id") + QStringLiteral(" created successfully: ") + jsonString(task, "subject");
}

// ---- TaskGet ----

QString TaskGetTool::description() const {
    return QStringLiteral(
        "Use this tool to retrieve a task by its ID from the task list.\n\n"
        "## When to Use This Tool\n\n"
        "- When you need the full description and context before starting work on a task\n"
        "- To understand task dependencies (what it blocks, what blocks it)\n"
        "- After being assigned a task, to get complete requirements\n\n"
        "## Output\n\nReturns full task details:\n"
        "- **subject**: Task title\n- **description**: Detailed requirements and context\n"
        "- **status**: 'pending', 'in_progress', or 'completed'\n"
        "- **blocks**: Tasks waiting on this one to complete\n- **blockedBy**: Tasks that must complete before this one can start\n\n"
        "## Tips\n\n"
        "- After fetching a task, verify its blockedBy list is empty before beginning work.\n"
        "- Use TaskList to see all tasks in summary form.\n");
}

Json TaskGetTool::parametersSchema() const {
    return Json{{"type", "object"},
                {"properties", {{"taskId", {{"type", "string"}}}}},
                {"required", {"taskId"}},
                {"additionalProperties", false}};
}

std::optional<QString> TaskGetTool::toAutoClassifierInput(const Json &input) const { return todoInputText(input, "taskId"); }

QCoro::Task<Json> TaskGetTool::executeData(Json input) {
    const QString id = todoInputText(input, "taskId");
    if (id.isEmpty()) throw ToolArgumentError(QStringLiteral("taskId is required"));
    const auto entry = _todos()->get(id);
    if (!entry) co_return Json{{"task", nullptr}};
    Json task = Json::object();
    task["id"] = entry->id;
    task["subject"] = entry->subject;
    task["description"] = entry->description;
    if (entry->activeForm) task["activeForm"] = *entry->activeForm;
    task["status"] = todoStatusWire(entry->status);
    if (entry->owner) task["owner"] = *entry->owner;
    task["blocks"] = entry->blocks;
    task["blockedBy"] = entry->blockedBy;
    if (entry->metadata.is_object() && !entry->metadata.empty()) task["metadata"] = entry->metadata;
    co_return Json{{"task", task}};
}

QString TaskGetTool::formatToolResult(const Json &data) const {
    if (!data.contains("task") || !data["task"].is_object()) return QStringLiteral("Task not found");
    const Json &task = data["task"];
    QStringList lines;
    lines << QStringLiteral("Task #") + jsonString(task, "id") + QStringLiteral(": ") + jsonString(task, "subject");
    lines << QStringLiteral("Status: ") + jsonString(task, "status");
    lines << QStringLiteral("Description: ") + jsonString(task, "description");
    const QStringList blockedBy = jsonTexts(task.value("blockedBy", Json::array()));
    if (!blockedBy.isEmpty()) lines << QStringLiteral("Blocked by: ") + hashedIds(blockedBy);
    const QStringList blocks = jsonTexts(task.value("blocks", Json::array()));
    if (!blocks.isEmpty()) lines << QStringLiteral("Blocks: ") + hashedIds(blocks);
    return lines.join(QStringLiteral("\n"));
}

// ---- TaskList ----

QString TaskListTool::description() const {
    const bool swarms = isAgentSwarmsEnabled();
    QString text = QStringLiteral(
        "Use this tool to list all tasks in the task list.\n\n"
        "## When to Use This Tool\n\n"
        "- To see what tasks are available to work on (status: 'pending', no owner, not blocked by other tasks)\n"
        "- To check overall progress on the project\n"
        "- To find tasks that are blocked and need dependencies resolved\n");
    if (swarms) text += QStringLiteral("- Before assigning tasks to teammates, to see what's available\n");
    text += QStringLiteral(
        "- After completing a task, to check for newly unblocked work or claim the next available task\n"
        "- **Prefer earliest-created tasks** when multiple tasks are available, as earlier tasks often set up context for "
        "later ones\n\n"
        "## Output\n\nReturns a summary of each task:\n"
        "- **id**: Task identifier (use with TaskGet, TaskUpdate)\n- **subject**: Brief description of the task\n"
        "- **status**: 'pending', 'in_progress', or 'completed'\n"
        "- **owner**: Agent ID if assigned, empty if available\n"
        "- **blockedBy**: List of open task IDs that must be resolved first (tasks with blockedBy cannot be claimed until "
        "dependencies resolve)\n\n"
        "Use TaskGet with a specific task ID to view full details including description.\n");
    if (swarms)
        text += QStringLiteral(
            "\n## Teammate Workflow\n\nWhen working as a teammate:\n"
            "1. After completing your current task, call TaskList to find available work\n"
            "2. Look for tasks with status 'pending', no owner, and empty blockedBy\n"
            "3. **Prefer tasks in ID order** (earliest-created first) when multiple tasks are available\n"
            "4. Claim an available task using TaskUpdate (set `owner` to your name), or wait for leader assignment\n"
            "5. If blocked, focus on unblocking tasks or notify your team lead\n");
    return text;
}

Json TaskListTool::parametersSchema() const {
    return Json{{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", false}};
}

QCoro::Task<Json> TaskListTool::executeData(Json) {
    auto todos = _todos();
    Json tasks = Json::array();
    for (const TodoEntry &entry : todos->list(false)) {
        Json task = Json::object();
        task["id"] = entry.id;
        task["subject"] = entry.subject;
        task["status"] = todoStatusWire(entry.status);
        if (entry.owner) task["owner"] = *entry.owner;
        task["blockedBy"] = todos->unresolvedBlockedBy(entry);
        tasks.push_back(task);
    }
    co_return Json{{"tasks", tasks}};
}

QString TaskListTool::formatToolResult(const Json &data) const {
    if (!data.contains("tasks") || !data["tasks"].is_array() || data["tasks"].empty()) return QStringLiteral("No tasks found");
    QStringList lines;
    for (const auto &task : data["tasks"]) {
        QString line = QStringLiteral("#") + jsonString(task, "id") + QStringLiteral(" [") + jsonString(task, "status") +
                       QStringLiteral("] ") + jsonString(task, "subject");
        if (auto owner = jsonOptString(task, "owner")) line += QStringLiteral(" (") + *owner + QStringLiteral(")");
        const QStringList open = jsonTexts(task.value("blockedBy", Json::array()));
        if (!open.isEmpty()) line += QStringLiteral(" [blocked by ") + hashedIds(open) + QStringLiteral("]");
        lines << line;
    }
    return lines.join(QStringLiteral("\n"));
}

// ---- TaskUpdate ----

QString TaskUpdateTool::description() const {
    return QStringLiteral(
        "Use this tool to update a task in the task list.\n\n"
        "## When to Use This Tool\n\n"
        "**Mark tasks as resolved:**\n"
        "- When you have completed the work described in a task\n"
        "- When a task is no longer needed or has been superseded\n"
        "- IMPORTANT: Always mark your assigned tasks as resolved when you finish them\n"
        "- After resolving, call TaskList to find your next task\n\n"
        "- ONLY mark a task as completed when you have FULLY accomplished it\n"
        "- If you encounter errors, blockers, or cannot finish, keep the task as in_progress\n"
        "- When blocked, create a new task describing what needs to be resolved\n"
        "- Never mark a task as completed if:\n"
        "  - Tests are failing\n  - Implementation is partial\n  - You encountered unresolved errors\n"
        "  - You couldn't find necessary files or dependencies\n\n"
        "**Delete tasks:**\n"
        "- When a task is no longer relevant or was created in error\n"
        "- Setting status to `deleted` permanently removes the task\n\n"
        "**Update task details:**\n"
        "- When requirements change or become clearer\n"
        "- When establishing dependencies between tasks\n\n"
        "## Fields You Can Update\n\n"
        "- **status**: The task status (see Status Workflow below)\n"
        "- **subject**: Change the task title (imperative form)\n"
        "- **description**: Change the task description\n"
        "- **activeForm**: Present continuous form shown while in progress\n"
        "- **owner**: Change the task owner (agent name)\n"
        "- **metadata**: Merge metadata keys into the task (set a key to null to delete it)\n"
        "- **addBlocks**: Mark tasks that cannot start until this one completes\n"
        "- **addBlockedBy**: Mark tasks that must complete before this one can start\n\n"
        "## Status Workflow\n\nStatus progresses: `pending` → `in_progress` → `completed`\n\n"
        "Use `deleted` to permanently remove a task.\n\n"
        "## Staleness\n\n"
        "Make sure to read a task's latest state using `TaskGet` before updating it.\n\n"
        "## Examples\n\n"
        "Mark task as in progress when starting work:\n```json\n{\"taskId\": \"o7k2m9q4a\", \"status\": \"in_progress\"}\n```\n\n"
        "Mark task as completed after finishing work:\n```json\n{\"taskId\": \"o7k2m9q4a\", \"status\": \"completed\"}\n```\n\n"
        "Delete a task:\n```json\n{\"taskId\": \"o7k2m9q4a\", \"status\": \"deleted\"}\n```\n\n"
        "Claim a task by setting owner:\n```json\n{\"taskId\": \"o7k2m9q4a\", \"owner\": \"my-name\"}\n```\n\n"
        "Set up task dependencies:\n```json\n{\"taskId\": \"op3n8v1c5\", \"addBlockedBy\": [\"o7k2m9q4a\"]}\n```\n");
}

Json TaskUpdateTool::parametersSchema() const {
    const Json text = {{"type", "string"}};
    const Json ids = {{"type", "array"}, {"items", {{"type", "string"}}}};
    return Json{{"type", "object"},
                {"properties",
                 {{"taskId", text},
                  {"subject", text},
                  {"description", text},
                  {"activeForm", text},
                  {"owner", text},
                  {"status", {{"type", "string"}, {"enum", {"pending", "in_progress", "completed", "deleted"}}}},
                  {"addBlocks", ids},
                  {"addBlockedBy", ids},
                  {"metadata", {{"type", "object"}, {"description", "Merged into existing metadata. Use null values to remove keys."}}}}},
                {"required", {"taskId"}},
                {"additionalProperties", false}};
}

QCoro::Task<ToolValidation> TaskUpdateTool::validateInput(const Json &input) {
    if (auto it = input.find("status"); it != input.end()) {
        static const QStringList allowed = {QStringLiteral("pending"), QStringLiteral("in_progress"), QStringLiteral("completed"),
                                            QStringLiteral("deleted")};
        if (!it->is_string() || !allowed.contains(fromStd(it->get<std::string>()))) {
            const QString shown = it->is_string() ? fromStd(it->get<std::string>()) : fromStd(it->dump());
            co_return ToolValidation::invalid(QStringLiteral("Invalid `status` \"%1\". Must be one of: pending, in_progress, completed, deleted.").arg(shown), 1);
        }
    }
    for (const char *key : {"subject", "description", "activeForm", "owner"}) {
        auto it = input.find(key);
        if (it != input.end() && !it->is_string())
            co_return ToolValidation::invalid(QStringLiteral("`%1` must be a string").arg(QLatin1String(key)), 2);
    }
    for (const char *key : {"addBlocks", "addBlockedBy"}) {
        auto it = input.find(key);
        if (it != input.end() && !it->is_array())
            co_return ToolValidation::invalid(QStringLiteral("`%1` must be an array of strings").arg(QLatin1String(key)), 3);
    }
    if (auto it = input.find("metadata"); it != input.end() && !it->is_object())
        co_return ToolValidation::invalid(QStringLiteral("`metadata` must be an object"), 4);
    co_return ToolValidation::valid();
}

std::optional<QString> TaskUpdateTool::toAutoClassifierInput(const Json &input) const {
    QStringList parts;
    for (const char *key : {"taskId", "status", "subject"})
        if (auto it = input.find(key); it != input.end() && it->is_string()) parts << fromStd(it->get<std::string>());
    if (parts.isEmpty()) return std::nullopt;
    return parts.join(QLatin1Char(' '));
}

QCoro::Task<Json> TaskUpdateTool::executeData(Json input) {
    const QString id = todoInputText(input, "taskId");
    if (id.isEmpty()) throw ToolArgumentError(QStringLiteral("taskId is required"));
    // The calling agent is known only up to the first suspension.
    const bool mainAgent = !currentToolAgentId().has_value();
    auto todos = _deps.todos();
    const auto current = todos->get(id);
    const auto failure = [&](const QString &error) {
        return Json{{"success", false}, {"taskId", id}, {"updatedFields", Json::array()}, {"error", error}};
    };
    if (!current) co_return failure(QStringLiteral("Task not found"));
    if (todoInputText(input, "status") == u"completed" && current->status != TodoStatus::completed) {
        auto hooks = runTaskHooks(_deps, HookEvent::taskCompleted, id, current->subject, current->description);
        const QStringList blocking = co_await hooks;
        if (!blocking.isEmpty()) co_return failure(blocking.join(QStringLiteral("\n")));
    }
    auto update = todos->update(id, input);
    const TodoUpdateResult result = co_await update;
    if (!result.found) co_return failure(QStringLiteral("Task not found"));
    if (result.deleted) {
        if (result.deleteFailed) co_return failure(QStringLiteral("Failed to delete task"));
        Json out{{"success", true}, {"taskId", id}, {"updatedFields", result.updatedFields}};
        if (result.statusChange) out["statusChange"] = Json{{"from", result.statusChange->from}, {"to", result.statusChange->to}};
        co_return out;
    }
    Json out{{"success", true}, {"taskId", id}, {"updatedFields", result.updatedFields}};
    if (result.statusChange) out["statusChange"] = Json{{"from", result.statusChange->from}, {"to", result.statusChange->to}};
    bool nudge = false;
    if (isFeatureEnabled(QStringLiteral("verification_agent")) && mainAgent && result.statusChange &&
        result.statusChange->to == u"completed") {
        const auto all = todos->list(true);
        nudge = all.size() >= 3;
        for (const auto &entry : all) {
            if (entry.status != TodoStatus::completed || entry.subject.contains(QStringLiteral("verif"), Qt::CaseInsensitive)) {
                nudge = false;
                break;
            }
        }
    }
    out["verificationNudgeNeeded"] = nudge;
    co_return out;
}

QString TaskUpdateTool::formatToolResult(const Json &data) const {
    const QString id = jsonString(data, "taskId");
    if (!jsonBool(data, "success")) {
        if (auto error = jsonOptString(data, "error")) return *error;
        return QStringLiteral("Task #") + id + QStringLiteral(" not found");
    }
    QString text = QStringLiteral("Updated task #") + id + QStringLiteral(" ") +
                   jsonTexts(data.value("updatedFields", Json::array())).join(QStringLiteral(", "));
    if (jsonBool(data, "verificationNudgeNeeded")) text += QStringLiteral("\n\n") + QString::fromUtf8(kVerificationNote);
    return text;
}

}  // namespace tl
