// The schedule tools of one domain: create, list, complete (one occurrence) and archive tasks
// through the domain's schedule repository. Arguments are taken as given, only their JSON types
// are checked.
#include "services/capability_tools/capability_tool_kit.h"
#include "services/capability_tools/capability_tools.h"
#include "services/domain_data/schedule.h"
#include "types/timestamp.h"
#include "utils/json_fields.h"

namespace tl {
namespace {

using namespace capability;

// An absent value becomes JSON null instead of a missing key, so a reader of the result finds the
// field either way. An empty string stays an empty string.
Json textOrNull(const std::optional<QString> &text) { return text ? Json(toStd(*text)) : Json(); }

// Shared by the create and list tools so that both describe a task with the same keys. Create
// passes false for withNotes and list passes true.
Json taskJson(const ScheduleTask &task, bool withNotes) {
    Json out{{"id", toStd(task.id)}, {"title", toStd(task.title)}};
    // With withNotes false the key is left out altogether; with true, a task without notes still
    // gets "notes": null.
    if (withNotes) out["notes"] = textOrNull(task.notes);
    out["dueDate"] = toStd(json_fields::isoUtc(task.dueDate));
    // Null marks a one-off task; a weekly one shows 7.
    out["repeatEveryDays"] = task.repeatEveryDays ? Json(*task.repeatEveryDays) : Json();
    out["associatedId"] = textOrNull(task.associatedId);
    return out;
}

// Holds the fields that the list and complete tools have in common. List adds notes and
// associatedId to each row itself, while complete returns the object as built here.
Json completionJson(const ScheduleCompletion &c) {
    return Json{{"id", toStd(c.id)},
                {"sourceId", toStd(c.sourceId)},
                {"occurrenceKey", toStd(c.occurrenceKey)},
                {"status", toStd(c.status)},
                {"completedAt", toStd(json_fields::isoUtc(c.completedAt))}};
}

// Lenient reader for the useMessage overrides: a missing key or a value of another type gives an
// empty string instead of an exception, so a malformed call can still be described. The
// executeData overrides read their arguments through requiredText and optionalText instead.
QString textArgument(const Json &input, const char *key) {
    const auto it = input.find(key);
    return it != input.end() && it->is_string() ? fromStd(it->get<std::string>()) : QString();
}

// Common base of the four tools. It fixes the "Schedule" label and holds the domain and repository
// that the executeData overrides work with, so a subclass supplies only its name, description,
// schema and behaviour.
class ScheduleTool : public CapabilityTool {
public:
    ScheduleTool(QString name, QString description, Json schema, QString domainId, std::shared_ptr<ScheduleRepository> schedules)
        : CapabilityTool(std::move(name), QStringLiteral("Schedule"), std::move(description), std::move(schema)),
          _domainId(std::move(domainId)), _schedules(std::move(schedules)) {}

protected:
    // Set once at construction and absent from the tools' schemas, so a call cannot choose another
    // domain through its arguments.
    QString _domainId;
    // Shared with the sibling tools, so the repository lives as long as one of them does. It must
    // not be null: the executeData overrides dereference it without a check.
    std::shared_ptr<ScheduleRepository> _schedules;
};

// Adds one task to the domain. The schema tells the model that title and dueDate are required, and
// executeData reads both through requiredText before it reaches the repository.
class CreateScheduleTaskTool : public ScheduleTool {
public:
    CreateScheduleTaskTool(const QString &domainId, std::shared_ptr<ScheduleRepository> schedules)
        : ScheduleTool(
              QStringLiteral("g_schedule_create"),
              QStringLiteral("Create a new one-off or recurring schedule task for the ") + domainId +
                  QStringLiteral(" domain. For recurring tasks, specify repeatEveryDays (e.g., 7 for weekly). Use associatedId if "
                                 "the task binds to a specific object like a tree or plant."),
              objectSchema(Json{{"title", property("string", R"(The title of the task (e.g. "Water the tree", "Clean the fridge"). Required.)")},
                                {"notes", property("string", "Optional additional details or notes.")},
                                {"dueDate", property("string", R"(The start or target due date of the task (ISO-8601 string, e.g. "2026-07-05"). Required.)")},
                                {"repeatEveryDays", property("integer", "Optional recurrence interval in days. Omit or pass null for one-off tasks.")},
                                {"associatedId", property("string", "Optional ID of the associated item (e.g. tree_id).")}},
                           {"title", "dueDate"}),
              domainId, std::move(schedules)) {}

protected:
    // Builds the short line that describes the call, for example "Water the tree, due:
    // 2026-07-05". Collecting the parts first means that a missing title or date leaves no stray
    // comma, and with neither the result is empty.
    QString useMessage(const Json &input) const override {
        QStringList parts;
        if (const QString title = textArgument(input, "title"); !title.isEmpty()) parts << title;
        if (const QString due = textArgument(input, "dueDate"); !due.isEmpty()) parts << QStringLiteral("due: ") + due;
        return parts.join(QStringLiteral(", "));
    }

    // All arguments are read and converted before the repository is called, so an exception over a
    // bad one leaves nothing stored. The input is taken by value because it has to live in the
    // coroutine across the suspension.
    QCoro::Task<Json> executeData(Json input) override {
        const QString title = requiredText(input, "title");
        const std::optional<QString> notes = optionalText(input, "notes");
        const QString due = requiredText(input, "dueDate");
        std::optional<qint64> repeat;
        // A missing key and an explicit null both leave repeat empty, which means a one-off task.
        // The schema offers the model both forms.
        if (const auto it = input.find("repeatEveryDays"); it != input.end() && !it->is_null()) {
            // The check is on the JSON type, not the numeric value: 7 passes, while 7.0 and "7"
            // are rejected. The offending value is dumped into the message so that the caller can
            // see what was sent.
            if (!it->is_number_integer())
                throw std::runtime_error(std::string("TypeError: \"repeatEveryDays\" must be an integer, not ") + it->dump());
            repeat = it->get<qint64>();
        }
        const std::optional<QString> associatedId = optionalText(input, "associatedId");
        // A date alone is midnight of that day here.
        const std::optional<Timestamp> dueDate = Timestamp::parseIso8601(due);
        if (!dueDate) throw std::runtime_error(("FormatException: Invalid date format " + due).toStdString());
        // Mind the argument order: associatedId and notes have the same optional type, so swapping
        // them would still compile and store each in the other's place.
        auto pending = _schedules->createTask(associatedId, _domainId, dueDate->toDateTime(), notes, repeat, title);
        const ScheduleTask task = co_await std::move(pending);
        // The task is described from what the repository returned, so its id is the one that the
        // complete and archive tools expect. Notes are left out here.
        co_return Json{{"success", true}, {"task", taskJson(task, false)}};
    }
};

// Returns tasks and completions in one answer. A completion belongs to the task whose id equals
// its sourceId, so the reader can join the two lists.
class ListScheduleTasksTool : public ScheduleTool {
public:
    ListScheduleTasksTool(const QString &domainId, std::shared_ptr<ScheduleRepository> schedules)
        : ScheduleTool(QStringLiteral("g_schedule_list"),
                       QStringLiteral("List all active schedule tasks and their completions for the ") + domainId +
                           QStringLiteral(" domain. Optionally filter by associatedId."),
                       objectSchema(Json{{"associatedId", property("string", "Optional ID to filter by associated item (e.g. treeId).")}}, {}),
                       domainId, std::move(schedules)) {}

    // The other three tools change stored data and leave this at the base class's answer.
    bool isReadOnlyTool() const override { return true; }
    // The card counts tasks only; completions do not add to it. The is_object test comes first
    // because value() throws on JSON that is not an object.
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool) const override {
        const Json tasks = data.is_object() ? data.value("tasks", Json::array()) : Json::array();
        // size() is also defined for objects and scalars (a plain string counts as 1), so anything
        // but an array is reported as 0.
        return foundCard(tasks.is_array() ? qint64(tasks.size()) : 0, QStringLiteral("task"));
    }

protected:
    QCoro::Task<Json> executeData(Json input) override {
        const std::optional<QString> associatedId = optionalText(input, "associatedId");
        // The same domain and filter go into both queries, so the completions cover the same
        // associated item as the tasks. The second query starts only after the first has finished.
        auto listingTasks = _schedules->tasksForDomain(_domainId, associatedId);
        const QList<ScheduleTask> tasks = co_await std::move(listingTasks);
        auto listingCompletions = _schedules->completionsForDomain(_domainId, associatedId);
        const QList<ScheduleCompletion> completions = co_await std::move(listingCompletions);
        Json taskList = Json::array(), completionList = Json::array();
        for (const ScheduleTask &task : tasks) taskList.push_back(taskJson(task, true));
        for (const ScheduleCompletion &c : completions) {
            Json row = completionJson(c);
            row["notes"] = textOrNull(c.notes);
            row["associatedId"] = textOrNull(c.associatedId);
            completionList.push_back(std::move(row));
        }
        co_return Json{{"tasks", taskList}, {"completions", completionList}};
    }
};

// Records the outcome of one occurrence, not of the whole task: sourceId names the task and
// occurrenceKey the day. A recurring task is therefore marked date by date.
class CompleteScheduleTaskTool : public ScheduleTool {
public:
    CompleteScheduleTaskTool(const QString &domainId, std::shared_ptr<ScheduleRepository> schedules)
        : ScheduleTool(
              QStringLiteral("g_schedule_complete"),
              QStringLiteral("Mark a specific occurrence of a schedule task as completed or skipped for the ") + domainId +
                  QStringLiteral(" domain. Identified by sourceId (the task ID) and occurrenceKey (the yyyy-MM-dd date string of "
                                 "that occurrence)."),
              objectSchema(
                  Json{{"sourceId", property("string", "The schedule task ID. Required.")},
                       {"occurrenceKey", property("string", "The yyyy-MM-dd date key identifying the specific occurrence. Required.")},
                       {"status", Json{{"type", "string"}, {"enum", Json::array({"done", "skipped"})}, {"description", R"(Whether the task was completed ("done") or skipped ("skipped"). Required.)"}}},
                       {"associatedId", property("string", "Optional associated item ID (e.g. treeId).")},
                       {"notes", property("string", "Optional notes about this completion.")}},
                  {"sourceId", "occurrenceKey", "status"}),
              domainId, std::move(schedules)) {}

protected:
    // The call carries no title, so the task id is the only thing that can be shown without a
    // lookup.
    QString useMessage(const Json &input) const override { return textArgument(input, "sourceId"); }

    QCoro::Task<Json> executeData(Json input) override {
        const QString sourceId = requiredText(input, "sourceId");
        const QString occurrenceKey = requiredText(input, "occurrenceKey");
        const QString status = requiredText(input, "status");
        const std::optional<QString> associatedId = optionalText(input, "associatedId");
        const std::optional<QString> notes = optionalText(input, "notes");
        // Domain, occurrence key, source id and status are four neighbouring arguments of type
        // QString. The compiler would not notice if two of them changed places.
        auto marking = _schedules->upsertCompletion(associatedId, _domainId, occurrenceKey, sourceId, status, notes);
        const ScheduleCompletion completion = co_await std::move(marking);
        co_return Json{{"success", true}, {"completion", completionJson(completion)}};
    }
};

class ArchiveScheduleTaskTool : public ScheduleTool {
public:
    ArchiveScheduleTaskTool(const QString &domainId, std::shared_ptr<ScheduleRepository> schedules)
        : ScheduleTool(QStringLiteral("g_schedule_archive"),
                       QStringLiteral("Archive (soft-delete) a schedule task for the ") + domainId +
                           QStringLiteral(" domain by its ID. WARNING: do NOT call this tool repeatedly in a loop for many rows; for "
                                          "multi-row operations, ask the user to confirm batching strategy first to avoid "
                                          "confirmation-card explosion."),
                       objectSchema(Json{{"id", property("string", "The ID of the schedule task to archive. Required.")}}, {"id"}),
                       domainId, std::move(schedules)) {}

protected:
    QString useMessage(const Json &input) const override { return textArgument(input, "id"); }

    // requiredText runs before archiveTask is entered, so a missing id throws without touching the
    // repository. There is no row to return, so success alone is reported.
    QCoro::Task<Json> executeData(Json input) override {
        auto pending = _schedules->archiveTask(requiredText(input, "id"));
        co_await std::move(pending);
        co_return Json{{"success", true}};
    }
};

}  // namespace

// Builds the full set for one domain, all of it on the same repository. The pointer is copied into
// each tool; moving it into the first would leave the others with null.
std::vector<AiToolPtr> buildScheduleTools(const QString &domainId, std::shared_ptr<ScheduleRepository> schedules) {
    return {std::make_shared<CreateScheduleTaskTool>(domainId, schedules), std::make_shared<ListScheduleTasksTool>(domainId, schedules),
            std::make_shared<CompleteScheduleTaskTool>(domainId, schedules),
            std::make_shared<ArchiveScheduleTaskTool>(domainId, schedules)};
}

}  // namespace tl
