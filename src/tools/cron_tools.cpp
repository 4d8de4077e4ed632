/*
 * Creates, cancels and lists scheduled prompts in one job store that the tools reach through their
 * dependencies. Creating a job validates the expression, its next run, the prompt and the job
 * count, then stores the job and starts the scheduler. The execution does not repeat those checks,
 * so validateInput has to run first. The id returned on creation is the one the delete tool looks
 * up, and the cards are built from the JSON that the executions return.
 */
#include "tools/cron_tools.h"

#include <QDateTime>

#include "services/cron/cron_scheduler.h"
#include "services/cron/cron_store.h"
#include "utils/cron.h"

namespace tl {
namespace {

// The refusal text in validateInput spells this number out, so change both. The test there is "at
// least", so with 49 jobs stored a 50th is accepted, and with 50 the next is refused.
constexpr int kMaxCronJobs = 50;

// A value of another type reads as absent, so it meets the same "is required" refusal as a missing
// one.
std::optional<QString> cronInputText(const Json &input, const char *key) {
    auto it = input.find(key);
    if (it == input.end() || !it->is_string()) return std::nullopt;
    return fromStd(it->get<std::string>());
}

}  // namespace

CronCreateTool::CronCreateTool(CronToolDeps deps) : _deps(std::move(deps)) {
    // validateInput and executeData call the clock without a check, so it must be set from here
    // on. A clock passed in is kept.
    if (!_deps.clock) _deps.clock = [] { return QDateTime::currentMSecsSinceEpoch(); };
}

QString CronCreateTool::description() const {
    return QStringLiteral(
        "Schedule a prompt to be enqueued at a future time. Use for both recurring schedules and one-shot reminders.\n\n"
        "Uses standard 5-field cron in the user's local timezone: minute hour day-of-month month day-of-week "
        "(M H DoM Mon DoW).\n\n"
        "Use recurring=false for one-shot reminders (\"remind me at X\"): it fires once at the next match and is then "
        "deleted. recurring=true (default) fires on every match.\n\n"
        "Set durable=true to persist the task across app restarts; durable=false (default) is in-memory only and dies "
        "when the app exits.");
}

Json CronCreateTool::parametersSchema() const {
    // Only cron and prompt are required; the defaults described for recurring and durable are
    // applied in executeData and have to match it.
    return Json{
        {"type", "object"},
        {"properties",
         {{"cron",
           {{"type", "string"},
            {"description", "Standard 5-field cron expression in local time: \"M H DoM Mon DoW\" (e.g. \"*/5 * * * *\" = "
                            "every 5 minutes, \"30 14 28 2 *\" = Feb 28 at 2:30pm)."}}},
          {"prompt", {{"type", "string"}, {"description", "The prompt to enqueue at each fire time."}}},
          {"recurring",
           {{"type", "boolean"},
            {"description", "true (default) = fire on every cron match until deleted. false = fire once at the next match, "
                            "then auto-delete."}}},
          {"durable",
           {{"type", "boolean"},
            {"description", "true = persist to scheduled_tasks.json and survive restarts. false (default) = in-memory only, "
                            "dies when the app exits. Use true only when the user asks the task to survive across sessions."}}}}},
        {"required", {"cron", "prompt"}},
        {"additionalProperties", false}};
}

std::optional<QString> CronCreateTool::renderToolUseMessage(const Json &input, bool) const {
    QString text = cronInputText(input, "cron").value_or(QString());
    const QString prompt = cronInputText(input, "prompt").value_or(QString());
    // Only the prompt is shortened: 75 characters become the first 60 plus "…", while the cron
    // expression stays whole.
    if (!prompt.isEmpty()) text += QStringLiteral(": ") + (prompt.size() > 60 ? prompt.left(60) + QStringLiteral("…") : prompt);
    return text;
}

std::optional<QString> CronCreateTool::getActivityDescription(const Json &input) const {
    if (auto cron = cronInputText(input, "cron")) return QStringLiteral("Scheduling cron ") + *cron;
    return std::nullopt;
}

std::optional<QString> CronCreateTool::toAutoClassifierInput(const Json &input) const {
    // Only a missing key gives nullopt. A cron value that is not a string still yields text, with
    // nothing before the colon, so the prompt reaches the classifier.
    if (!input.contains("cron")) return std::nullopt;
    return cronInputText(input, "cron").value_or(QString()) + QStringLiteral(": ") + cronInputText(input, "prompt").value_or(QString());
}

std::optional<ToolCardResult> CronCreateTool::buildToolResultCard(const Json &data, bool) const {
    ToolCardResult card;
    // Reads durable from the result and not from the request, so the card tells what was stored.
    card.summary = QStringLiteral("Scheduled ") + jsonString(data, "id") + QStringLiteral(" (") + jsonString(data, "humanSchedule") +
                   QStringLiteral(")") +
                   (jsonBool(data, "durable") ? QStringLiteral(", persists across restarts") : QStringLiteral(" (session-only)"));
    return card;
}

QCoro::Task<ToolValidation> CronCreateTool::validateInput(const Json &input) {
    const auto cron = cronInputText(input, "cron");
    // The checks run from the expression to the store, and the first failure decides the code.
    // Blank text is caught before parsing so that it is reported as missing, not as invalid.
    if (!cron || cron->trimmed().isEmpty()) co_return ToolValidation::invalid(QStringLiteral("`cron` is required"), 1);
    if (!parseCronExpression(*cron))
        co_return ToolValidation::invalid(QStringLiteral("Invalid cron expression '%1'. Expected 5 fields: M H DoM Mon DoW.").arg(*cron), 2);
    // "Within a year": the search bound, plus a check of the found time itself.
    const qint64 now = _deps.clock();
    const auto next = nextCronRunMs(*cron, now);
    // A schedule can parse and still have no usable date: "0 0 30 2 *" asks for 30 February and
    // ends here. "0 0 29 2 *" passes only when the next leap day is near enough. The 366 days let
    // a yearly date through even when a leap day lies in between.
    if (!next || *next > QDateTime::fromMSecsSinceEpoch(now).addDays(366).toMSecsSinceEpoch())
        co_return ToolValidation::invalid(
            QStringLiteral("Cron expression '%1' does not match any calendar date in the next year.").arg(*cron), 3);
    const auto prompt = cronInputText(input, "prompt");
    if (!prompt || prompt->trimmed().isEmpty()) co_return ToolValidation::invalid(QStringLiteral("`prompt` is required"), 4);
    if (_deps.store()->length() >= kMaxCronJobs)
        co_return ToolValidation::invalid(QStringLiteral("Too many scheduled jobs (max 50). Cancel one first."), 5);
    co_return ToolValidation::valid();
}

QCoro::Task<Json> CronCreateTool::executeData(Json input) {
    const QString cron = cronInputText(input, "cron").value_or(QString()).trimmed();
    const QString prompt = cronInputText(input, "prompt").value_or(QString()).trimmed();
    const bool recurring = jsonBool(input, "recurring", true);
    auto store = _deps.store();
    // Without persistence in the store a durable request quietly becomes a session-only job; the
    // returned durable value shows it.
    const bool durable = jsonBool(input, "durable", false) && store->hasPersistence();
    auto add = store->add(cron, prompt, _deps.clock(), recurring, durable, _deps.conversationId);
    const CronTask task = co_await add;
    // The job is stored before the scheduler is started. Both the callback and the scheduler it
    // returns may be null, and the job is then stored without a start. This runs on each creation,
    // so start() has to accept a scheduler that is already running.
    if (_deps.scheduler)
        if (CronScheduler *scheduler = _deps.scheduler()) scheduler->start();
    // Built from the stored task and not from the input, so it carries the new id and the values
    // the store kept.
    co_return Json{{"id", task.id}, {"cron", task.cron}, {"humanSchedule", cronToHuman(task.cron)}, {"recurring", task.recurring},
                   {"durable", task.durable}};
}

Json CronDeleteTool::parametersSchema() const {
    return Json{{"type", "object"},
                {"properties", {{"id", {{"type", "string"}, {"description", "Job ID returned by CronCreate."}}}}},
                {"required", {"id"}},
                {"additionalProperties", false}};
}

std::optional<QString> CronDeleteTool::renderToolUseMessage(const Json &input, bool) const {
    return cronInputText(input, "id").value_or(QString());
}

std::optional<QString> CronDeleteTool::toAutoClassifierInput(const Json &input) const {
    // Unlike the create tool, a missing id gives empty text and not nullopt.
    return cronInputText(input, "id").value_or(QString());
}

std::optional<ToolCardResult> CronDeleteTool::buildToolResultCard(const Json &data, bool) const {
    ToolCardResult card;
    card.summary = QStringLiteral("Cancelled ") + jsonString(data, "id");
    return card;
}

QCoro::Task<ToolValidation> CronDeleteTool::validateInput(const Json &input) {
    const auto id = cronInputText(input, "id");
    if (!id || id->trimmed().isEmpty()) co_return ToolValidation::invalid(QStringLiteral("`id` is required"), 1);
    // The blank test trims, but the lookup uses the id exactly as given, as does executeData.
    if (!_deps.store()->find(*id)) co_return ToolValidation::invalid(QStringLiteral("No scheduled job with id '%1'").arg(*id), 2);
    co_return ToolValidation::valid();
}

QCoro::Task<Json> CronDeleteTool::executeData(Json input) {
    const QString id = cronInputText(input, "id").value_or(QString());
    auto removal = _deps.store()->remove(id);
    // The store's answer is passed on because a one-shot job may fire and be deleted after
    // validateInput has found it.
    const bool removed = co_await removal;
    co_return Json{{"id", id}, {"removed", removed}};
}

QCoro::Task<Json> CronListTool::executeData(Json) {
    // Starts as an array so that an empty store gives "jobs": [] and not null.
    Json jobs = Json::array();
    for (const CronTask &task : _deps.store()->list())
        jobs.push_back(Json{{"id", task.id}, {"cron", task.cron}, {"humanSchedule", cronToHuman(task.cron)}, {"prompt", task.prompt},
                            {"recurring", task.recurring}, {"durable", task.durable}});
    co_return Json{{"jobs", jobs}};
}

std::optional<ToolCardResult> CronListTool::buildToolResultCard(const Json &data, bool) const {
    ToolCardResult card;
    // A missing or wrongly typed list counts as zero, so the card then says that there are no
    // jobs; one entry gives "Found 1 job".
    const size_t count = data.contains("jobs") && data["jobs"].is_array() ? data["jobs"].size() : 0;
    if (count == 0) card.summary = QStringLiteral("(No scheduled jobs)");
    else card.summary = QStringLiteral("Found %1 %2").arg(count).arg(count == 1 ? QStringLiteral("job") : QStringLiteral("jobs"));
    return card;
}

}  // namespace tl
