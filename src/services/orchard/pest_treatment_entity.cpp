/*
 * Converts backend rows of treatment plans, pest reports and seasonal alerts into entities, and
 * entities into camelCase JSON for output. Each row reader fills a fresh value column by column,
 * so a failure part way hands the caller nothing half read. A plan goes one level deeper: the
 * shape of its content is checked first, and the agent, step and frequency readers then take their
 * objects from it. Absent optional fields stay none or take a default, so a sparse row can still
 * load. Text forms are built from the same JSON as the output.
 */
#include "services/orchard/pest_treatment_entity.h"

#include "utils/errors.h"
#include "utils/json_fields.h"

namespace tl::orchard {

using namespace json_fields;
using pest_rows::lenientTextList;
using pest_rows::timeJson;
using pest_rows::wholeNumber;

namespace {

// Keeps a missing number apart from zero: an agent with no safety interval stays none, while a
// stored 0 comes out as 0.
std::optional<int> optInt(const Json &row, const char *key) {
    const auto value = optionalInteger(row, key);
    return value ? std::optional(int(*value)) : std::nullopt;
}

// A list of objects under the content key; null counts as missing, another kind fails.
const Json *contentList(const Json &content, const char *key) {
    const Json *list = present(content, key);
    if (list && !list->is_array()) throw ArgumentError(QStringLiteral("content.%1 must be a list").arg(QLatin1String(key)));
    // Checks each item before any is read, so the entity readers below can take every item as an
    // object. One bad item fails the whole list instead of being skipped.
    if (list)
        for (const Json &item : *list)
            if (!item.is_object()) throw ArgumentError(QStringLiteral("content.%1 must hold objects").arg(QLatin1String(key)));
    // The pointer refers into the given content and is valid only while that object lives
    // unchanged. Null means there is no list, which callers treat as nothing to add.
    return list;
}

// Works for any element type with a toJson method. Order is kept, and an empty list becomes []
// rather than null.
Json listJson(const auto &items) {
    Json out = Json::array();
    for (const auto &item : items) out.push_back(item.toJson());
    return out;
}

}  // namespace

// Tolerates a sparse agent: no name gives an empty text and no type gives "chemical", the same
// default as the struct, so the two should change together.
TreatmentAgent TreatmentAgent::fromContent(const Json &item) {
    TreatmentAgent a;
    a.name = optionalText(item, "name").value_or(QString());
    a.type = optionalText(item, "type").value_or(QStringLiteral("chemical"));
    a.dose = optionalText(item, "dose");
    a.safetyIntervalDays = optInt(item, "safety_interval_days");
    a.notes = optionalText(item, "notes");
    return a;
}

Json TreatmentAgent::toJson() const {
    return Json{{"name", name}, {"type", type}, {"dose", dose}, {"safetyIntervalDays", safetyIntervalDays}, {"notes", notes}};
}

TreatmentStep TreatmentStep::fromContent(const Json &item) {
    TreatmentStep s;
    // A step without a number gets 0, so several steps can share an order. The position in the
    // list, not this number, holds their sequence.
    s.order = int(wholeNumber(item, "order", 0));
    s.action = optionalText(item, "action").value_or(QString());
    s.notes = optionalText(item, "notes");
    return s;
}

Json TreatmentStep::toJson() const { return Json{{"order", order}, {"action", action}, {"notes", notes}}; }

// Both texts are optional, so an empty object gives a frequency that is present but has neither
// part. That differs from a plan whose frequency is none.
TreatmentFrequency TreatmentFrequency::fromContent(const Json &item) {
    return TreatmentFrequency{optionalText(item, "initial"), optionalText(item, "follow_up")};
}

Json TreatmentFrequency::toJson() const { return Json{{"initial", initial}, {"followUp", followUp}}; }

// Reads a plan from its row. The id, title and two timestamps have no fallback here; other columns
// may be absent. Enum columns and content fields each have their own rule for odd values, noted
// where they are read.
PestTreatmentEntity PestTreatmentEntity::fromSupabaseRow(const Json &row) {
    PestTreatmentEntity t;
    t.id = requiredText(row, "id");
    t.authorId = optionalText(row, "author_id");
    t.isAnonymous = flag(row, "is_anonymous");
    t.title = requiredText(row, "title");
    t.description = optionalText(row, "description");
    // Assigned only when the row has one, so the struct's default emoji survives a missing column.
    if (auto e = optionalText(row, "cover_emoji")) t.coverEmoji = *e;
    t.targetPestIds = lenientTextList(row, "target_pest_ids");
    t.applicableSpeciesIds = lenientTextList(row, "applicable_species_ids");
    t.applicableCultivarIds = lenientTextList(row, "applicable_cultivar_ids");
    t.regionCodes = lenientTextList(row, "region_codes");
    if (auto mode = optionalText(row, "planting_mode")) t.plantingMode = plantingModeFromText(*mode);
    // When the text maps to no known mode, the plan is read as prevention, and likewise as
    // integrated for the approach below. The entity then no longer shows that the stored text was
    // different.
    t.treatmentMode = tryTreatmentModeFromDbValue(optionalText(row, "treatment_mode")).value_or(TreatmentMode::prevention);
    t.approach = tryTreatmentApproachFromDbValue(optionalText(row, "approach")).value_or(TreatmentApproach::integrated);
    t.organicFriendly = flag(row, "organic_friendly");

    const Json *stored = present(row, "content");
    if (stored && !stored->is_object()) throw ArgumentError(QStringLiteral("content must be an object"));
    // A missing content becomes an empty object, which leaves the agents, steps and cautions
    // empty. This local copy must outlive the loops below, because contentList returns pointers
    // into it.
    const Json content = stored ? *stored : Json::object();
    if (const Json *agents = contentList(content, "agents"))
        for (const Json &item : *agents) t.agents << TreatmentAgent::fromContent(item);
    if (const Json *steps = contentList(content, "steps"))
        for (const Json &item : *steps) t.steps << TreatmentStep::fromContent(item);
    // A frequency of another kind is ignored, unlike agents and steps, where it fails the row. The
    // contains test has to come first: content is const, so operator[] cannot add a missing key.
    if (content.contains("frequency") && content["frequency"].is_object())
        t.frequency = TreatmentFrequency::fromContent(content["frequency"]);
    if (const Json *cautions = present(content, "cautions")) {
        // Rejects another kind here, before the lenient reader sees it, so a single text in place
        // of a list is an error and not an empty result.
        if (!cautions->is_array()) throw ArgumentError(QStringLiteral("content.cautions must be a list"));
        t.cautions = lenientTextList(content, "cautions");
    }

    // A plan without a version counts as the first one, 1, whereas the counters below start from
    // 0.
    t.version = int(wholeNumber(row, "version", 1));
    t.parentId = optionalText(row, "parent_id");
    t.isPublished = flag(row, "is_published");
    t.isVerified = flag(row, "is_verified");
    t.adoptionCount = int(wholeNumber(row, "adoption_count", 0));
    // Stays none when there is no average, so an unrated plan can be told from one rated 0. The
    // same holds for the effectiveness average.
    t.ratingAvg = optionalNumber(row, "rating_avg");
    t.ratingCount = int(wholeNumber(row, "rating_count", 0));
    t.effectivenessAvg = optionalNumber(row, "effectiveness_avg");
    t.createdAt = requiredTime(row, "created_at");
    t.updatedAt = requiredTime(row, "updated_at");
    return t;
}

// Flattens the plan: agents, steps, frequency and cautions sit beside the other keys, not under
// content. With the camelCase names, this means the result cannot be read back by fromSupabaseRow.
Json PestTreatmentEntity::toJson() const {
    return Json{{"id", id},
                {"authorId", authorId},
                {"isAnonymous", isAnonymous},
                {"title", title},
                {"description", description},
                {"coverEmoji", coverEmoji},
                {"targetPestIds", targetPestIds},
                {"applicableSpeciesIds", applicableSpeciesIds},
                {"applicableCultivarIds", applicableCultivarIds},
                {"regionCodes", regionCodes},
                {"plantingMode", plantingMode ? Json(plantingModeText(*plantingMode)) : Json(nullptr)},
                {"treatmentMode", dbValue(treatmentMode)},
                {"approach", dbValue(approach)},
                {"organicFriendly", organicFriendly},
                {"agents", listJson(agents)},
                {"steps", listJson(steps)},
                {"frequency", frequency ? frequency->toJson() : Json(nullptr)},
                {"cautions", cautions},
                {"version", version},
                {"parentId", parentId},
                {"isPublished", isPublished},
                {"isVerified", isVerified},
                {"adoptionCount", adoptionCount},
                {"ratingAvg", ratingAvg},
                {"ratingCount", ratingCount},
                {"effectivenessAvg", effectivenessAvg},
                {"createdAt", isoDateTimeText(createdAt)},
                {"updatedAt", isoDateTimeText(updatedAt)}};
}

QString PestTreatmentEntity::toString() const { return pest_rows::describe("PestTreatmentEntity", toJson()); }

// Reads a report, whose id, user, tree and pest are all required. The treatment fields and the
// resolution time are optional, since a report can exist before either is known.
PestReportEntity PestReportEntity::fromSupabaseRow(const Json &row) {
    PestReportEntity r;
    r.id = requiredText(row, "id");
    r.userId = requiredText(row, "user_id");
    r.treeId = requiredText(row, "tree_id");
    r.pestId = requiredText(row, "pest_id");
    r.reportedAt = requiredTime(row, "reported_at");
    r.severity = int(wholeNumber(row, "severity", 3));
    r.affectedParts = lenientTextList(row, "affected_parts");
    r.photoIds = lenientTextList(row, "photo_ids");
    r.notes = optionalText(row, "notes");
    r.treatmentId = optionalText(row, "treatment_id");
    r.treatmentStartedAt = optionalTime(row, "treatment_started_at");
    // The optional text is handed over as it is, so the converter decides what a missing outcome
    // means; no default is chosen here.
    r.outcome = pestOutcomeFromText(optionalText(row, "outcome"));
    r.resolvedAt = optionalTime(row, "resolved_at");
    r.createdAt = requiredTime(row, "created_at");
    r.updatedAt = requiredTime(row, "updated_at");
    return r;
}

// Required times are formatted directly, while the optional ones go through timeJson, which
// accepts none. A time that becomes optional has to switch to the second form.
Json PestReportEntity::toJson() const {
    return Json{{"id", id},
                {"userId", userId},
                {"treeId", treeId},
                {"pestId", pestId},
                {"reportedAt", isoDateTimeText(reportedAt)},
                {"severity", severity},
                {"affectedParts", affectedParts},
                {"photoIds", photoIds},
                {"notes", notes},
                {"treatmentId", treatmentId},
                {"treatmentStartedAt", timeJson(treatmentStartedAt)},
                {"outcome", dbValue(outcome)},
                {"resolvedAt", timeJson(resolvedAt)},
                {"createdAt", isoDateTimeText(createdAt)},
                {"updatedAt", isoDateTimeText(updatedAt)}};
}

QString PestReportEntity::toString() const { return pest_rows::describe("PestReportEntity", toJson()); }

// Reads an alert, with 3 as the severity when the row gives none, as for reports. The dismissal
// time stays none when the row has none.
PestAlertEntity PestAlertEntity::fromSupabaseRow(const Json &row) {
    PestAlertEntity a;
    a.id = requiredText(row, "id");
    a.userId = requiredText(row, "user_id");
    a.treeId = requiredText(row, "tree_id");
    a.pestId = requiredText(row, "pest_id");
    a.severity = int(wholeNumber(row, "severity", 3));
    a.reason = optionalText(row, "reason");
    a.recommendedTreatmentIds = lenientTextList(row, "recommended_treatment_ids");
    a.triggeredAt = requiredTime(row, "triggered_at");
    a.dismissedAt = optionalTime(row, "dismissed_at");
    return a;
}

Json PestAlertEntity::toJson() const {
    return Json{{"id", id},
                {"userId", userId},
                {"treeId", treeId},
                {"pestId", pestId},
                {"severity", severity},
                {"reason", reason},
                {"recommendedTreatmentIds", recommendedTreatmentIds},
                {"triggeredAt", isoDateTimeText(triggeredAt)},
                {"dismissedAt", timeJson(dismissedAt)}};
}

QString PestAlertEntity::toString() const { return pest_rows::describe("PestAlertEntity", toJson()); }

}  // namespace tl::orchard
