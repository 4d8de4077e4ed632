/*
 * Turns the JSON arguments of a tool call into one stored pest incident. runLogPestReport checks
 * the arguments, the session and the tree, in that order, and hands a PestIncident to
 * persistPestIncident. That looks the name up in the dictionary and writes a pest report, or a
 * care log when no pest matches. Missing arguments are thrown as ToolArgumentError and a missing
 * session as StateError, while an unknown tree comes back as an ordinary result with ok set to
 * false.
 */
#include "services/orchard/pest_tools.h"

#include <algorithm>
#include <cmath>

#include "services/orchard/tree_tools.h"
#include "utils/errors.h"
#include "utils/json_fields.h"
#include "utils/log.h"

namespace tl::orchard {
namespace {

// The first ten characters of the time's ISO-8601 text, in the time's own zone.
QString dateOf(const QDateTime &time) { return isoDateTimeText(time).left(10); }

}  // namespace

// Reads leniently: a severity or parts list of the wrong kind is ignored rather than refused.
// treeId and userId are not filled here; the caller must set both before the incident is stored.
PestIncident pestIncidentFromArguments(const Json &arguments) {
    PestIncident incident;
    incident.pestName = textArgument(arguments, "pest_name").value_or(QString());
    if (arguments.contains("reported_at") && !arguments["reported_at"].is_null())
        incident.reportedAt = parseToolDate(arguments["reported_at"], "reported_at");
    // Fractions are cut off, so 3.9 becomes 3, and text such as "4" leaves the severity unset. The
    // range is not checked here but in persistPestIncident.
    if (arguments.contains("severity") && arguments["severity"].is_number())
        incident.severity = int(std::trunc(arguments["severity"].get<double>()));
    // Elements that are not text are dropped: ["leaf", 2] leaves only leaf.
    if (arguments.contains("affected_parts") && arguments["affected_parts"].is_array())
        for (const Json &part : arguments["affected_parts"])
            if (part.is_string()) incident.affectedParts << fromStd(part.get<std::string>());
    incident.outcome = pestOutcomeFromText(textArgument(arguments, "outcome"));
    incident.notes = textArgument(arguments, "notes");
    return incident;
}

// Tries the three names first and the aliases only when no name matched. A blank name, no match
// and a failed lookup all give none. The repository is held by reference and must live until the
// task ends.
QCoro::Task<std::optional<PestEntity>> resolvePestByName(const PestRepository &pests, QString name) {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) co_return std::nullopt;
    try {
        // listPests sorts verified pests first, so the first hit is a verified one whenever any
        // verified name matches.
        const QList<PestEntity> byName = co_await pests.listPests(trimmed, 20);
        if (!byName.isEmpty()) co_return byName.first();
        const QString wanted = trimmed.toLower();
        // Both sides are lower-cased here, so "greenfly" finds the alias "Greenfly". The search
        // covers the first 200 pests in the order of listPests, and the first alias containing the
        // text wins.
        for (const PestEntity &pest : co_await pests.listPests(std::nullopt, 200))
            for (const QString &alias : pest.aliases)
                if (alias.toLower().contains(wanted)) co_return pest;
    } catch (const std::exception &error) {
        // An unreadable dictionary is no reason to lose the incident: it becomes a care log.
        logLine(QStringLiteral("[orchard] pest lookup failed: %1").arg(QString::fromUtf8(error.what())));
    }
    co_return std::nullopt;
}

// Builds the note of a care log that stands in for a report. The name "aphid" with the note
// "sprayed" and an ongoing outcome gives "aphid（未匹配病虫害字典） · sprayed", where the bracket says that
// the pest dictionary had no match. Ongoing is the default outcome and is left out; any other is
// put between the two.
QString composePestFallbackNotes(const QString &name, const std::optional<QString> &notes, PestOutcome outcome) {
    QStringList parts{name.trimmed() + QStringLiteral("（未匹配病虫害字典）")};
    if (outcome != PestOutcome::ongoing) parts << QStringLiteral("outcome=") + label(outcome);
    if (notes && !notes->isEmpty()) parts << *notes;
    return parts.join(QStringLiteral(" · "));
}

// Writes exactly one record, either a report or a care log, and its result names which one in
// "kind". Exceptions from either write go on to the caller: a report that could not be stored does
// not turn into a care log.
QCoro::Task<Json> persistPestIncident(const PestRepository &pests, const CareLogRepository &careLogs, PestIncident incident) {
    const QString name = incident.pestName.trimmed();
    if (name.isEmpty()) throw ToolArgumentError(QStringLiteral("pest_name is required"));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QDateTime reportedAt = incident.reportedAt.value_or(now);
    // No severity becomes 3, and values outside the scale move to its nearest end: 0 becomes 1 and
    // 9 becomes 5.
    const int severity = std::clamp(incident.severity.value_or(3), 1, 5);

    if (const std::optional<PestEntity> pest = co_await resolvePestByName(pests, name)) {
        PestReportEntity report;
        report.userId = incident.userId;
        report.treeId = incident.treeId;
        report.pestId = pest->id;
        report.reportedAt = reportedAt;
        report.severity = severity;
        report.affectedParts = incident.affectedParts;
        report.notes = incident.notes;
        report.outcome = incident.outcome;
        if (incident.outcome == PestOutcome::resolved) report.resolvedAt = reportedAt;
        report.createdAt = report.updatedAt = now;
        // The result is built from the stored report, since createReport is what assigns the id
        // and reduces the time to a date.
        const PestReportEntity stored = co_await pests.createReport(report);
        co_return Json{{"kind", "pest_report"},
                       {"report_id", stored.id},
                       {"pest", {{"id", pest->id}, {"canonical_name", pest->canonicalName}}},
                       {"pest_name_input", name},
                       {"outcome", dbValue(stored.outcome)},
                       {"reported_at", dateOf(stored.reportedAt)}};
    }

    // What a report holds in its own columns goes into the metrics here, so the typed name and the
    // severity stay readable as data next to the composed note.
    Json metrics{{"fallback_pest_name", name}, {"severity", severity}};
    if (!incident.affectedParts.isEmpty()) metrics["affected_parts"] = incident.affectedParts;
    metrics["outcome"] = dbValue(incident.outcome);
    CareLogEntity log;
    log.id = json_fields::newUuid();
    log.treeId = incident.treeId;
    log.userId = incident.userId;
    log.actionType = CareActionType::pestTreatment;
    log.notes = composePestFallbackNotes(name, incident.notes, incident.outcome);
    log.metrics = std::move(metrics);
    // The log is dated to the incident, not to its recording, so one reported for last week
    // appears under last week.
    log.performedAt = reportedAt;
    log.createdAt = now;
    const CareLogEntity stored = co_await careLogs.createLog(std::move(log));
    co_return Json{{"kind", "care_log_fallback"},
                   {"log_id", stored.id},
                   {"pest_name_input", name},
                   {"outcome", dbValue(incident.outcome)},
                   {"reported_at", dateOf(stored.performedAt)},
                   {"reason", "pest_not_in_dictionary"}};
}

// ---- orchard_log_pest ---------------------------------------------------------------------------

static QString logPestReportDescription() {
    return QStringLiteral(
        "Record a pest or disease incident on a specific tree. The server matches `pest_name` against the public pest dictionary; "
        "unmatched names degrade to a `pest_treatment` care-log so the information is never lost. Prefer this over "
        "`orchard_log_care(action_type=pest_treatment)` when the user names an actual pest / disease.");
}

static Json logPestReportSchema() {
    Json outcomes = Json::array();
    // Takes the allowed values from the enumeration, written by the same dbValue as the stored
    // rows, so a new outcome appears in the schema by itself.
    for (PestOutcome o : allPestOutcomes()) outcomes.push_back(dbValue(o));
    // The JSON library turns a brace list made up of text-and-value pairs into an object and any
    // other list into an array. That is why the two names under "required" come out as an array.
    return Json{
        {"type", "object"},
        {"properties",
         {{"tree_id", {{"type", "string"}}},
          {"pest_name",
           {{"type", "string"},
            {"description",
             "Free-form pest name. Matched case-insensitively against canonical_name / display_name_zh / display_name_en / "
             "aliases. Prefer the most common Chinese name, e.g. \"蚜虫\" / \"aphid\"."}}},
          {"reported_at",
           {{"type", "string"},
            {"format", "date"},
            {"description", "When the incident occurred. Approximate dates are fine. Defaults to today."}}},
          {"severity",
           {{"type", "integer"}, {"minimum", 1}, {"maximum", 5}, {"description", "1 = minor, 3 = typical default, 5 = severe."}}},
          {"affected_parts",
           {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "Free-form list, e.g. [\"leaf\", \"stem\"]."}}},
          {"outcome",
           {{"type", "string"},
            {"enum", outcomes},
            {"description",
             "Defaults to \"ongoing\". Use \"resolved\" when the user says it's already treated, \"partial\" when improving but not "
             "fully resolved, \"failed\" when treatment didn't work."}}},
          {"notes", {{"type", "string"}}}}},
        {"required", {"tree_id", "pest_name"}},
        {"additionalProperties", false}};
}

// Both arguments are optional here, as the input has not been checked: pest "aphid" on tree t1
// gives "aphid, tree: t1", and neither gives an empty text rather than none.
static std::optional<QString> logPestReportUseMessage(const Json &input) {
    QStringList parts;
    if (const auto pest = textArgument(input, "pest_name"); pest && !pest->isEmpty()) parts << *pest;
    if (const auto tree = textArgument(input, "tree_id"); tree && !tree->isEmpty()) parts << QStringLiteral("tree: ") + *tree;
    return parts.join(QStringLiteral(", "));
}

// Dependencies and input are taken by value because the coroutine still needs them after a
// suspension, when the caller's own copies may be gone.
static QCoro::Task<Json> runLogPestReport(LogPestReportDeps deps, Json input) {
    const std::optional<QString> treeId = textArgument(input, "tree_id");
    if (!treeId) throw ToolArgumentError(QStringLiteral("tree_id is required"));
    PestIncident incident = pestIncidentFromArguments(input);
    // Checked before the session and the tree, so that a call without a pest name fails without
    // any lookup.
    if (incident.pestName.trimmed().isEmpty()) throw ToolArgumentError(QStringLiteral("pest_name is required"));
    incident.treeId = *treeId;

    const std::optional<QString> userId = deps.currentUserId ? deps.currentUserId() : std::nullopt;
    if (!userId) throw StateError(QStringLiteral("Not authenticated"));
    incident.userId = *userId;
    // A report on a tree that is not (or no longer) the user's would be lost from every view.
    if (!co_await deps.trees->getTreeById(*treeId)) co_return Json{{"ok", false}, {"error", "Tree not found"}, {"tree_id", *treeId}};
    // Both repositories are passed on by reference; awaiting here keeps this coroutine and its
    // deps alive until the write is done.
    co_return co_await persistPestIncident(*deps.pests, *deps.careLogs, std::move(incident));
}

// ---- The tools as declared ----

const OrchardToolSpec<LogPestReportDeps> kLogPestReportSpec{
    .name = "orchard_log_pest",
    .description = logPestReportDescription,
    .schema = logPestReportSchema,
    .run = runLogPestReport,
    .useMessage = logPestReportUseMessage,
};

}  // namespace tl::orchard
