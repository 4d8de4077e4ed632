/*
 * Lets the assistant append care logs and read them back through two tools. Input JSON is checked
 * field by field, turned into a CareLogEntity or a query, and answered with JSON that carries the
 * action as its database text. Two shared helpers support batch input: one stores a single log
 * from an item, the other runs a function over a list and reports failed items in its result
 * instead of stopping. The spec objects at the end tie each tool's functions together.
 */
#include "services/orchard/care_log_tools.h"

#include <QSet>

#include <cmath>

#include "services/orchard/tree_tools.h"
#include "utils/errors.h"
#include "utils/json_fields.h"

namespace tl::orchard {
namespace {

// A JSON null counts as not given. The contains check has to come first, because operator[] on a
// const Json must not be used with a missing key.
bool given(const Json &input, const char *key) { return input.contains(key) && !input[key].is_null(); }

// A missing callback, no id and an empty id all end in the same StateError, so the caller gets a
// non-empty id or an exception.
QString requireUser(const std::function<std::optional<QString>()> &currentUserId) {
    const std::optional<QString> user = currentUserId ? currentUserId() : std::nullopt;
    if (!user || user->isEmpty()) throw StateError(QStringLiteral("No authenticated user — cannot execute AI tools."));
    return *user;
}

// When the action was carried out: now (UTC) unless the model gave a time.
QDateTime performedAtArg(const Json &input) {
    return given(input, "performed_at") ? parseToolDate(input["performed_at"], "performed_at") : QDateTime::currentDateTimeUtc();
}

// Gives an empty object, not null, when nothing was passed, because a log's metrics are always an
// object.
Json metricsArg(const Json &input) {
    if (!given(input, "metrics")) return Json::object();
    if (!input["metrics"].is_object()) throw ToolArgumentError(QStringLiteral("metrics must be an object"));
    return input["metrics"];
}

QString newId() { return json_fields::newUuid(); }

Json logResult(const CareLogEntity &log) {
    return Json{{"log_id", log.id}, {"action", careActionDbValue(log.actionType)}, {"performed_at", isoDateTimeText(log.performedAt)}};
}

}  // namespace

// Built from the list of action types, so a type added there appears in the tool schema without an
// edit here.
Json careActionEnum() {
    Json values = Json::array();
    for (CareActionType type : allCareActionTypes()) values.push_back(careActionDbValue(type));
    return values;
}

// careLogs is held by reference across the await, so it must outlive the task; the other arguments
// are the coroutine's own copies. The tree is not looked up here, so the caller must pass the id
// of an existing one. Bad input throws before anything is written.
QCoro::Task<Json> persistInitialCareLog(const CareLogRepository &careLogs, Json item, QString treeId, QString userId) {
    const std::optional<QString> action = textArgument(item, "action_type");
    if (!action) throw ToolArgumentError(QStringLiteral("action_type is required"));
    CareLogEntity log;
    log.actionType = careActionFromDbValue(*action);
    log.performedAt = performedAtArg(item);
    log.metrics = metricsArg(item);
    // A prune's intensity is read back by the tree pages; a word they do not know is dropped.
    static const QSet<QString> intensities{QStringLiteral("major"), QStringLiteral("heavy"), QStringLiteral("light")};
    // The is_string test must precede get<std::string>(), which throws on other types; a number is
    // therefore left as it is. Metrics of {"intensity": "medium", "tool": "saw"} are stored as
    // {"tool": "saw"}, and the log itself is kept.
    if (log.actionType == CareActionType::prune && log.metrics.contains("intensity") && log.metrics["intensity"].is_string() &&
        !intensities.contains(fromStd(log.metrics["intensity"].get<std::string>())))
        log.metrics.erase("intensity");
    log.id = newId();
    log.treeId = treeId;
    log.userId = userId;
    log.notes = textArgument(item, "notes");
    log.createdAt = QDateTime::currentDateTimeUtc();
    co_return logResult(co_await careLogs.createLog(log));
}

// Items run one after another, each awaited before the next starts. An exception is recorded under
// the item's index and the loop goes on, so items stored earlier stay stored. For [A, 7, B], where
// A and B are stored, "created" holds indexes 0 and 2, "failed" holds index 1, and the counts are
// 2 and 1. An empty array, or input that is no array, gives nullopt instead of a result with zero
// counts.
QCoro::Task<std::optional<Json>> persistEachItem(Json items, std::function<QCoro::Task<Json>(Json item)> persist) {
    if (!items.is_array() || items.empty()) co_return std::nullopt;
    Json created = Json::array(), failed = Json::array();
    for (size_t i = 0; i < items.size(); ++i) {
        // The reference stays valid across the await because items is the coroutine's own copy and
        // the loop does not change it.
        const Json &item = items[i];
        if (!item.is_object()) {
            failed.push_back(Json{{"index", i}, {"error", "item is not an object"}});
            continue;
        }
        try {
            Json entry{{"index", i}};
            const Json stored = co_await persist(item);
            // The stored fields are copied in beside the index, so persist should not return a key
            // named "index": it would replace the position.
            for (auto it = stored.begin(); it != stored.end(); ++it) entry[it.key()] = it.value();
            created.push_back(std::move(entry));
        } catch (const std::exception &error) {
            failed.push_back(Json{{"index", i}, {"input", item}, {"error", QString::fromUtf8(error.what())}});
        }
    }
    // A braced list is evaluated from left to right, so created.size() is read before created is
    // moved away. Keep the counts ahead of the move.
    Json result{{"created_count", created.size()}, {"failed_count", failed.size()}, {"created", std::move(created)}};
    if (!failed.empty()) result["failed"] = std::move(failed);
    co_return result;
}

// ---- orchard_log_care ---------------------------------------------------------------------------

static QString logCareActionDescription() {
    return QStringLiteral(
        "Append a new care-log entry (water/prune/fertilize/repot/…) for a specific tree. Emit ONE call per distinct action. If "
        "the user mentions multiple actions in one sentence (e.g. watered AND pruned), emit multiple parallel tool_calls. For FRESH "
        "tree registration with historical events, prefer passing them as `initial_care_logs` on `orchard_register_tree` — it "
        "avoids a round-trip to look up tree_id. Get the tree_id from orchard_query_trees first.");
}

// The outer object is closed to further keys, while metrics stays open because the measured values
// differ from action to action.
static Json logCareActionSchema() {
    return Json{
        {"type", "object"},
        {"properties",
         {{"tree_id", {{"type", "string"}}},
          {"action_type",
           {{"type", "string"}, {"enum", careActionEnum()}, {"description", "The care action performed. snake_case values match DB enum."}}},
          {"notes", {{"type", "string"}, {"description", "Free-text observations or protocol notes."}}},
          {"performed_at",
           {{"type", "string"}, {"format", "date-time"}, {"description", "ISO timestamp when action was performed. Defaults to now."}}},
          {"metrics",
           {{"type", "object"},
            {"additionalProperties", true},
            {"description",
             "Optional structured metrics. Conventions the UI reads back: repot → {\"pot_diameter_cm\": 15, \"pot_material\": "
             "\"terracotta\", \"soil_mix\": {\"organic\":0.4,\"perlite\":0.3,\"soil\":0.3}}; prune → {\"intensity\": "
             "\"major\"|\"heavy\"|\"light\"}; water → {\"water_ml\": 500}; fertilize → {\"fertilizer\": \"NPK 10-10-10\", \"dose\": "
             "\"...\"}; pest_treatment → {\"pest_name\": \"...\", \"agent\": \"...\"} — but for real pest incidents prefer "
             "`orchard_log_pest`."}}}}},
        {"required", {"tree_id", "action_type"}},
        {"additionalProperties", false}};
}

// Missing or empty values are left out: action "water" on tree "t1" gives "water, tree: t1", and
// input with neither gives an empty string, not nullopt.
static std::optional<QString> logCareActionUseMessage(const Json &input) {
    QStringList parts;
    if (const auto action = textArgument(input, "action_type"); action && !action->isEmpty()) parts << *action;
    if (const auto tree = textArgument(input, "tree_id"); tree && !tree->isEmpty()) parts << QStringLiteral("tree: ") + *tree;
    return parts.join(QStringLiteral(", "));
}

static QCoro::Task<Json> runLogCareAction(LogCareActionDeps deps, Json input) {
    const std::optional<QString> treeId = textArgument(input, "tree_id");
    const std::optional<QString> action = textArgument(input, "action_type");
    if (!treeId || !action) throw ToolArgumentError(QStringLiteral("tree_id and action_type are required"));
    // createLog does not look the tree up and would store a log for an unknown id, so the check
    // has to happen before the write.
    if (!co_await deps.trees->getTreeById(*treeId))
        throw ToolArgumentError(QStringLiteral("tree_id \"%1\" not found — query trees first to get a valid id").arg(*treeId));
    CareLogEntity log;
    log.actionType = careActionFromDbValue(*action);
    log.performedAt = performedAtArg(input);
    log.metrics = metricsArg(input);
    log.id = newId();
    log.treeId = *treeId;
    // Throws when nobody is signed in, still ahead of the write, so no log without an owner is
    // stored.
    log.userId = requireUser(deps.currentUserId);
    log.notes = textArgument(input, "notes");
    log.createdAt = QDateTime::currentDateTimeUtc();
    const CareLogEntity stored = co_await deps.careLogs->createLog(log);
    co_return Json{{"log_id", stored.id},
                   {"tree_id", stored.treeId},
                   {"action", careActionDbValue(stored.actionType)},
                   {"performed_at", isoDateTimeText(stored.performedAt)}};
}

// ---- orchard_query_care_logs --------------------------------------------------------------------

static QString queryCareLogsDescription() {
    return QStringLiteral(
        "Fetch recent care-log entries for a tree, or across all trees. Use to answer questions like \"when did I last "
        "fertilize?\" or to summarize recent activity. Entries come newest first; each names its tree by tree_display_ref when "
        "the tree still exists.");
}

static Json queryCareLogsSchema() {
    return Json{{"type", "object"},
                {"properties",
                 {{"tree_id", {{"type", "string"}, {"description", "If provided, only logs for this tree."}}},
                  {"limit", {{"type", "integer"}, {"default", 20}}}}}};
}

static std::optional<QString> queryCareLogsUseMessage(const Json &input) {
    QStringList parts;
    if (const auto tree = textArgument(input, "tree_id"); tree && !tree->isEmpty()) parts << QStringLiteral("tree: \"%1\"").arg(*tree);
    if (input.contains("limit")) {
        const Json &limit = input["limit"];
        // dump() would put quotes around a string, so text is unwrapped first; 5 and "5" both show
        // as "limit: 5".
        parts << QStringLiteral("limit: ") + (limit.is_string() ? fromStd(limit.get<std::string>()) : fromStd(limit.dump()));
    }
    return parts.join(QStringLiteral(", "));
}

static std::optional<ToolCardResult> queryCareLogsCard(const Json &data) {
    return foundCard(data, "log", "logs");
}

static QCoro::Task<Json> runQueryCareLogs(QueryCareLogsDeps deps, Json input) {
    const std::optional<QString> treeId = textArgument(input, "tree_id");
    // A fraction is cut towards zero, so 5.9 becomes 5. A missing limit, or one that is not a JSON
    // number, falls back to 20.
    const int limit = input.contains("limit") && input["limit"].is_number() ? int(std::trunc(input["limit"].get<double>())) : 20;
    QList<CareLogEntity> logs;
    if (treeId) logs = co_await deps.careLogs->getLogsForTree(*treeId);
    else logs = co_await deps.careLogs->getRecentLogs(limit);
    // getLogsForTree takes no limit, so its result is cut here; the logs come newest first, so the
    // oldest ones go. A limit of -3 counts as 0 and gives an empty list.
    if (logs.size() > std::max(limit, 0)) logs.resize(std::max(limit, 0));

    // Each tree is named once; a tree or species that cannot be read only leaves its name out.
    QHash<QString, QString> refs;
    // Ids are collected without duplicates: logs of trees A, B, A lead to two tree lookups, not
    // three.
    QStringList treeIds;
    for (const CareLogEntity &log : logs)
        if (!treeIds.contains(log.treeId)) treeIds << log.treeId;
    if (!treeIds.isEmpty()) {
        // The species are read once for all trees, and only when there is a log to name.
        const QList<SpeciesEntity> species = co_await listSpeciesOrEmpty(*deps.species);
        for (const QString &id : treeIds) {
            // The try block sits inside the loop so that one failing lookup does not cost the
            // remaining trees their names.
            try {
                if (const std::optional<TreeEntity> tree = co_await deps.trees->getTreeById(id))
                    refs.insert(id, buildTreeDisplayRef(*tree, findSpeciesInList(species, tree->speciesId)));
            } catch (const std::exception &) {
            }
        }
    }
    Json list = Json::array();
    for (const CareLogEntity &log : logs) {
        Json entry{{"id", log.id}, {"tree_id", log.treeId}};
        // Without a name the key is left out rather than set to null; tree_id still identifies the
        // tree.
        if (refs.contains(log.treeId)) entry["tree_display_ref"] = refs.value(log.treeId);
        entry["action"] = careActionDbValue(log.actionType);
        entry["notes"] = log.notes ? Json(*log.notes) : Json(nullptr);
        entry["metrics"] = log.metrics;
        entry["performed_at"] = isoDateTimeText(log.performedAt);
        list.push_back(std::move(entry));
    }
    // The count is read before the list is moved, again thanks to left-to-right evaluation. It
    // covers the entries returned, not all that are stored: 50 logs with limit 20 give 20.
    co_return Json{{"count", list.size()}, {"logs", std::move(list)}};
}

std::vector<AiToolPtr> buildCareLogTools(std::shared_ptr<const CareLogRepository> careLogs, std::shared_ptr<const TreeRepository> trees,
                                         std::shared_ptr<const SpeciesRepository> species,
                                         std::function<std::optional<QString>()> currentUserId) {
    // Both tools share the same repositories. Only the logging tool needs the user callback, since
    // getRecentLogs takes the user from the care log repository itself.
    return {std::make_shared<LogCareActionTool>(careLogs, trees, std::move(currentUserId)),
            std::make_shared<QueryCareLogsTool>(careLogs, trees, std::move(species))};
}

// ---- The tools as declared ----

const OrchardToolSpec<LogCareActionDeps> kLogCareActionSpec{
    .name = "orchard_log_care",
    .description = logCareActionDescription,
    .schema = logCareActionSchema,
    .run = runLogCareAction,
    .useMessage = logCareActionUseMessage,
};

// runQueryCareLogs writes nothing, which readOnly declares; adding a write there would make the
// flag untrue.
const OrchardToolSpec<QueryCareLogsDeps> kQueryCareLogsSpec{
    .name = "orchard_query_care_logs",
    .description = queryCareLogsDescription,
    .schema = queryCareLogsSchema,
    .run = runQueryCareLogs,
    .readOnly = true,
    .useMessage = queryCareLogsUseMessage,
    .resultCard = queryCareLogsCard,
};

}  // namespace tl::orchard
