/*
 * Converts the insights records to JSON and back, under two reading policies. Session statistics
 * are read leniently: a missing or odd value becomes zero, empty or none, and only a missing
 * session id rejects the record. Facets are read strictly: a text or a counts object of the wrong
 * kind throws, while a missing or null one takes its default. Both share the ordered counter,
 * whose own reader is lenient, so single counts inside a facet never throw. Each writer and its
 * reader must use the same key names, because a mismatch would read as a default.
 */
#include "services/insights/insights_types.h"

#include <cmath>

#include "utils/errors.h"

namespace tl {

namespace {

// Truncates toward zero, so 3.9 gives 3 and -3.9 gives -3. Booleans, texts, null and non-finite
// numbers all give 0, so a caller that must tell "0" from "not a number" has to check the kind
// first.
qint64 insightsInt(const Json &v) {
    if (v.is_number_integer()) return v.get<qint64>();
    if (v.is_number_float() && std::isfinite(v.get<double>())) return qint64(std::trunc(v.get<double>()));
    return 0;
}

// Needs an object, because value() throws on any other kind; fromJson checks that before it calls
// here. Null and non-text values read as none.
std::optional<QString> insightsOptText(const Json &obj, const char *key) {
    const Json v = obj.value(key, Json());
    if (v.is_string()) return fromStd(v.get<std::string>());
    return std::nullopt;
}

// None is written as JSON null, which insightsOptText reads back as none, so an absent text and an
// empty one stay distinct in the cache.
Json insightsOptJson(const std::optional<QString> &v) { return v ? Json(toStd(*v)) : Json(); }

Json insightsTextList(const QStringList &list) {
    Json out = Json::array();
    for (const QString &s : list) out.push_back(toStd(s));
    return out;
}

/// A facet text: missing or null takes the default, anything but a text throws.
QString facetText(const Json &obj, const char *key, const QString &fallback) {
    if (!obj.contains(key) || obj[key].is_null()) return fallback;
    if (!obj[key].is_string()) throw ArgumentError(QStringLiteral("facet \"%1\" is not a text").arg(QLatin1String(key)));
    return fromStd(obj[key].get<std::string>());
}

// Only the container's kind is strict. The counts inside go through strIntMap, so {"a": "x"} keeps
// the name "a" with count 0 instead of throwing.
InsightCounts facetCounts(const Json &obj, const char *key) {
    if (!obj.contains(key) || obj[key].is_null()) return {};
    if (!obj[key].is_object()) throw ArgumentError(QStringLiteral("facet \"%1\" is not an object").arg(QLatin1String(key)));
    return InsightCounts::strIntMap(obj[key]);
}

}  // namespace

// Searches linearly so that the entries keep the order of first appearance: adding Read, Bash,
// Read gives Read 2, Bash 1. Adding 0 for a new name still creates an entry, which then counts in
// size() and isEmpty().
void InsightCounts::add(const QString &key, qint64 n) {
    for (auto &e : _entries)
        if (e.first == key) {
            e.second += n;
            return;
        }
    _entries.emplace_back(key, n);
}

// An unknown name reads as 0 and is not inserted, so asking for a value never changes the entries
// or their order.
qint64 InsightCounts::value(const QString &key) const {
    for (const auto &e : _entries)
        if (e.first == key) return e.second;
    return 0;
}

Json InsightCounts::toJson() const {
    Json out = Json::object();
    for (const auto &[k, v] : _entries) out[toStd(k)] = v;
    return out;
}

// For example {"Bash": 2.9, "Read": "x"} gives Bash 2 and Read 0: an unusable count keeps its
// name.
InsightCounts InsightCounts::strIntMap(const Json &value) {
    InsightCounts out;
    if (!value.is_object()) return out;
    for (auto it = value.begin(); it != value.end(); ++it) out.add(fromStd(it.key()), insightsInt(it.value()));
    return out;
}

// A key renamed here but not in fromJson would raise no error; the field would come back as zero,
// empty or none.
Json SessionMeta::toJson() const {
    Json j = Json::object();
    j["session_id"] = toStd(sessionId);
    j["user_message_count"] = userMessageCount;
    j["duration_minutes"] = durationMinutes;
    j["start_time"] = toStd(startTime);
    j["end_time"] = toStd(endTime);
    j["input_tokens"] = inputTokens;
    j["output_tokens"] = outputTokens;
    j["tool_counts"] = toolCounts.toJson();
    j["languages"] = languages.toJson();
    j["git_commits"] = gitCommits;
    j["git_pushes"] = gitPushes;
    j["project_path"] = insightsOptJson(projectPath);
    j["summary"] = insightsOptJson(summary);
    j["first_prompt"] = insightsOptJson(firstPrompt);
    j["user_interruptions"] = userInterruptions;
    j["tool_errors"] = toolErrors;
    j["tool_error_categories"] = toolErrorCategories.toJson();
    j["user_response_times"] = Json(userResponseTimes);
    j["uses_task_agent"] = usesTaskAgent;
    j["uses_mcp"] = usesMcp;
    j["uses_web_fetch"] = usesWebFetch;
    j["lines_added"] = linesAdded;
    j["lines_removed"] = linesRemoved;
    j["files_modified"] = insightsTextList(filesModified);
    j["message_hours"] = Json(messageHours);
    j["user_message_timestamps"] = insightsTextList(userMessageTimestamps);
    return j;
}

std::optional<SessionMeta> SessionMeta::fromJson(const Json &j) {
    // The kind and the presence of the key are checked before j["session_id"], because indexing a
    // const object by a missing key is undefined.
    if (!j.is_object() || !j.contains("session_id") || !j["session_id"].is_string()) return std::nullopt;
    SessionMeta m;
    m.sessionId = fromStd(j["session_id"].get<std::string>());
    auto num = [&j](const char *key) { return insightsInt(j.value(key, Json())); };
    // Only a JSON true counts; 1 or "true" reads as false.
    auto flag = [&j](const char *key) {
        const Json v = j.value(key, Json());
        return v.is_boolean() && v.get<bool>();
    };
    // Elements that are not texts are skipped, so the list can come back shorter than the stored
    // array.
    auto texts = [&j](const char *key) {
        QStringList out;
        const Json v = j.value(key, Json());
        if (v.is_array())
            for (const Json &e : v)
                if (e.is_string()) out << fromStd(e.get<std::string>());
        return out;
    };
    m.userMessageCount = num("user_message_count");
    m.durationMinutes = num("duration_minutes");
    m.startTime = insightsOptText(j, "start_time").value_or(QString());
    m.endTime = insightsOptText(j, "end_time").value_or(QString());
    m.inputTokens = num("input_tokens");
    m.outputTokens = num("output_tokens");
    m.toolCounts = InsightCounts::strIntMap(j.value("tool_counts", Json()));
    m.languages = InsightCounts::strIntMap(j.value("languages", Json()));
    m.gitCommits = num("git_commits");
    m.gitPushes = num("git_pushes");
    m.projectPath = insightsOptText(j, "project_path");
    m.summary = insightsOptText(j, "summary");
    m.firstPrompt = insightsOptText(j, "first_prompt");
    m.userInterruptions = num("user_interruptions");
    m.toolErrors = num("tool_errors");
    m.toolErrorCategories = InsightCounts::strIntMap(j.value("tool_error_categories", Json()));
    // Non-numbers are dropped here because insightsInt would turn them into a 0 that looks like a
    // measured time: [12, null, 7.8] gives 12 and 7.
    if (const Json v = j.value("user_response_times", Json()); v.is_array())
        for (const Json &e : v)
            if (e.is_number()) m.userResponseTimes.push_back(insightsInt(e));
    m.usesTaskAgent = flag("uses_task_agent");
    m.usesMcp = flag("uses_mcp");
    m.usesWebFetch = flag("uses_web_fetch");
    m.linesAdded = num("lines_added");
    m.linesRemoved = num("lines_removed");
    m.filesModified = texts("files_modified");
    // The same filter keeps a broken element from showing up as a real hour 0.
    if (const Json v = j.value("message_hours", Json()); v.is_array())
        for (const Json &e : v)
            if (e.is_number()) m.messageHours.push_back(int(insightsInt(e)));
    m.userMessageTimestamps = texts("user_message_timestamps");
    return m;
}

Json SessionFacets::toJson() const {
    Json j = Json::object();
    j["session_id"] = toStd(sessionId);
    j["underlying_goal"] = toStd(underlyingGoal);
    j["goal_categories"] = goalCategories.toJson();
    j["outcome"] = toStd(outcome);
    j["user_satisfaction_counts"] = userSatisfactionCounts.toJson();
    j["helpfulness"] = toStd(helpfulness);
    j["session_type"] = toStd(sessionType);
    j["friction_counts"] = frictionCounts.toJson();
    j["friction_detail"] = toStd(frictionDetail);
    j["primary_success"] = toStd(primarySuccess);
    j["brief_summary"] = toStd(briefSummary);
    return j;
}

// The first field of the wrong kind throws, so a caller gets either a full record or none at all.
SessionFacets SessionFacets::fromJson(const Json &j) {
    if (!j.is_object()) throw ArgumentError(QStringLiteral("facets are not an object"));
    SessionFacets f;
    f.sessionId = facetText(j, "session_id", QString());
    f.underlyingGoal = facetText(j, "underlying_goal", QString());
    f.goalCategories = facetCounts(j, "goal_categories");
    // The fallback is the member's own initial value, so the default is defined only in the
    // struct: a missing "outcome" stays "unclear_from_transcript". An empty text that is present
    // is kept as empty.
    f.outcome = facetText(j, "outcome", f.outcome);
    f.userSatisfactionCounts = facetCounts(j, "user_satisfaction_counts");
    f.helpfulness = facetText(j, "helpfulness", f.helpfulness);
    f.sessionType = facetText(j, "session_type", f.sessionType);
    f.frictionCounts = facetCounts(j, "friction_counts");
    f.frictionDetail = facetText(j, "friction_detail", QString());
    f.primarySuccess = facetText(j, "primary_success", f.primarySuccess);
    f.briefSummary = facetText(j, "brief_summary", QString());
    return f;
}

// The first entry with the id wins, even when its value is none. The caller gets a copy of the
// answer.
std::optional<Json> InsightResults::section(const QString &id) const {
    for (const auto &[key, value] : sections)
        if (key == id) return value;
    return std::nullopt;
}

}  // namespace tl
