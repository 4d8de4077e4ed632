/*
 * Turns care recipes between JSON and typed records. A backend or locally kept row enters through
 * a `fromSupabaseRow`, which first runs `normaliseRecipeMetaRow` so that `RecipeMeta::fromJson`
 * finds its camelCase keys, then reads the body columns by their snake_case names. On the way out,
 * `toJson` builds the nested camelCase record, which also feeds `toString` and the hashes, while
 * `rowColumns` builds the body half of a row for saving. Broken required values throw
 * ArgumentError through `fail`, whereas unknown intensities and stages read as none. The two enum
 * tables at the top are indexed by enum value.
 */
#include "services/orchard/recipe_model.h"

#include <QHash>

#include <cmath>

#include "utils/errors.h"
#include "utils/json_fields.h"

namespace tl::orchard {

using namespace json_fields;

namespace {

// Marked noreturn so that value-returning readers such as `wholeNumber` and `plantingModeOf` can
// end in a call to it without a return statement after it.
[[noreturn]] void fail(const QString &message) { throw ArgumentError(message); }

struct KindRow {
    RecipeKind kind;
    const char *dbValue;
    const char *table;
    const char *label;
    const char *emoji;
};
// `kindRow` indexes this table by the enum's integer value, so the rows must stand in the order
// RecipeKind declares them. RecipeKind::repot is 3 and must be the fourth row; a new kind needs
// its row at the matching place, or lookups return another kind's table name.
const KindRow kindRows[] = {
    {RecipeKind::soil, "soil", "orchard_soil_recipes", "配土", "🪴"},
    {RecipeKind::feeding, "feeding", "orchard_feeding_recipes", "肥水", "💧"},
    {RecipeKind::pruning, "pruning", "orchard_pruning_recipes", "修剪", "✂️"},
    {RecipeKind::repot, "repot", "orchard_repot_recipes", "换盆", "🔄"},
};
const KindRow &kindRow(RecipeKind kind) { return kindRows[int(kind)]; }

struct IntensityRow {
    PruneIntensity intensity;
    const char *name;
    const char *display;
};
// Indexed by enum value like `kindRows`, so row order must follow PruneIntensity: light is 2 and
// takes the third row.
const IntensityRow intensityRows[] = {
    {PruneIntensity::major, "major", "大剪"},
    {PruneIntensity::heavy, "heavy", "重剪"},
    {PruneIntensity::light, "light", "小修"},
};

/// The value under the first key that holds one (not missing, not null), else none.
const Json *firstPresent(const Json &row, const char *first, const char *second) {
    // A null under the first key counts as absent, so {"freq_days": null, "freqDays": 7} yields
    // the 7.
    if (const Json *value = present(row, first)) return value;
    return present(row, second);
}

/// An element's text form: text as it is, any other value as its JSON text (12 → "12").
QString textForm(const Json &value) { return value.is_string() ? fromStd(value.get<std::string>()) : fromStd(value.dump()); }

/// A list's elements as text, anything that is not a list empty.
QStringList textFormList(const Json &row, const char *key) {
    const Json *value = present(row, key);
    QStringList out;
    if (!value || !value->is_array()) return out;
    for (const Json &element : *value) out << textForm(element);
    return out;
}

/// A list of numbers truncated to integers; anything that is not a list gives `fallback`.
QList<qint64> integerList(const Json &row, const char *key, QList<qint64> fallback = {}) {
    const Json *value = present(row, key);
    if (!value || !value->is_array()) return fallback;
    QList<qint64> out;
    for (const Json &element : *value) {
        // A non-list column falls back quietly, but a list with one non-number in it is an error:
        // [10, "5", 5] rejects the whole record instead of shifting or dropping positions.
        if (!element.is_number()) fail(QStringLiteral("%1 must hold numbers").arg(QLatin1String(key)));
        // Truncation goes toward zero, so 10.9 gives 10 and -1.5 gives -1. Integers take the
        // direct path because a detour through double would lose precision above 2^53.
        out << (element.is_number_integer() ? element.get<qint64>() : qint64(std::trunc(element.get<double>())));
    }
    return out;
}

/// Each map of an element-list column read with `read`; a column that is not a list reads empty.
template <typename T, typename Read>
QList<T> elementList(const Json &row, const char *key, Read read) {
    const Json *value = present(row, key);
    QList<T> out;
    if (!value || !value->is_array()) return out;
    for (const Json &element : *value) {
        // One element that is not an object fails the read of the whole recipe. `read` may throw
        // as well, so a recipe comes back with its complete list or not at all.
        if (!element.is_object()) fail(QStringLiteral("%1 must hold objects").arg(QLatin1String(key)));
        out << read(element);
    }
    return out;
}

// Turns the none of `optionalNumber` into an error that names the key, for values with no sensible
// default such as a soil component's ratio.
double requiredNumber(const Json &row, const char *key) {
    const std::optional<double> value = optionalNumber(row, key);
    if (!value) fail(QStringLiteral("Missing required key: %1").arg(QLatin1String(key)));
    return *value;
}

// Stricter than `integerList`: 7 and 7.0 both give 7, but 7.5 and the text "7" throw instead of
// being rounded or dropped. It takes the value by pointer so the caller can pick between two keys
// first; `key` serves the error message alone.
std::optional<qint64> wholeNumber(const Json *value, const char *key) {
    if (!value) return std::nullopt;
    if (value->is_number_integer()) return value->get<qint64>();
    if (value->is_number_float() && std::trunc(value->get<double>()) == value->get<double>()) return qint64(value->get<double>());
    fail(QStringLiteral("%1 must be an integer").arg(QLatin1String(key)));
}

// Absent and unrecognised are kept apart. None means the recipe suits pot and ground alike, so an
// unknown text has to throw: reading it as none would silently widen where the recipe applies.
std::optional<PlantingMode> plantingModeOf(const Json &json) {
    const std::optional<QString> text = optionalText(json, "plantingMode");
    if (!text) return std::nullopt;
    if (const auto mode = plantingModeFromText(*text)) return mode;
    fail(QStringLiteral("Unsupported planting mode \"%1\"; supported values: pot, ground").arg(*text));
}

// Compares against the stage names by a linear, case-sensitive search. Unlike the planting mode,
// an unknown stage is no error and reads as none.
std::optional<GrowthStage> stageByName(const Json &row, const char *key) {
    const Json *value = present(row, key);
    if (!value || !value->is_string()) return std::nullopt;
    const QString text = fromStd(value->get<std::string>());
    for (GrowthStage stage : allGrowthStages())
        if (growthStageName(stage) == text) return stage;
    return std::nullopt;
}

// Missing, null and unrecognised values all end as none, so a row with an unfamiliar intensity
// still loads.
std::optional<PruneIntensity> intensityAt(const Json &row, const char *key) {
    const Json *value = present(row, key);
    return value ? tryPruneIntensityFromDbValue(*value) : std::nullopt;
}

// None becomes an explicit null, so the key stays in the output and a save clears the column
// instead of leaving it out of the payload.
Json nameOr(const std::optional<PruneIntensity> &intensity) {
    return intensity ? Json(toStd(pruneIntensityName(*intensity))) : Json();
}

// A default-constructed QDateTime is invalid, which is the state of a record whose times were not
// set yet; it is written as null.
Json timeOr(const QDateTime &time) { return time.isValid() ? Json(toStd(isoUtc(time))) : Json(); }

template <typename T, typename Write>
Json arrayOf(const QList<T> &items, Write write) {
    // Starting from an explicit array makes an empty list come out as [], where a default Json
    // would come out as null.
    Json out = Json::array();
    for (const T &item : items) out.push_back(write(item));
    return out;
}

/// "Name(key: value, …)" over a record's JSON form, the metadata in its own text form.
QString debugText(const char *name, const Json &json, const RecipeMeta *meta = nullptr) {
    QStringList fields;
    for (const auto &[key, value] : json.items()) {
        // Text values are printed without quotes and other values as JSON, so a step shows as
        // "order: 1, action: water". Passing `meta` makes the nested metadata print as
        // "RecipeMeta(…)"; without it, the same key would print as raw JSON.
        const QString text = key == "meta" && meta ? meta->toString() : value.is_string() ? fromStd(value.get<std::string>()) : fromStd(value.dump());
        fields << fromStd(key) + QStringLiteral(": ") + text;
    }
    return QLatin1String(name) + u'(' + fields.join(QStringLiteral(", ")) + u')';
}

// Hashes the serialised text, so a field takes part just by being in `toJson`. A field added to a
// struct but not to its `toJson` would still count in the defaulted operator== while leaving the
// hash unchanged.
size_t hashOf(const Json &json, size_t seed) { return qHash(QByteArray::fromStdString(json.dump()), seed); }

}  // namespace

const QList<RecipeKind> &allRecipeKinds() {
    // Built once on first use, so the returned reference stays valid for the rest of the run. The
    // list is separate from the enum and from `kindRows`, and a new kind has to be added to all
    // three.
    static const QList<RecipeKind> kinds{RecipeKind::soil, RecipeKind::feeding, RecipeKind::pruning, RecipeKind::repot};
    return kinds;
}
QString recipeKindDbValue(RecipeKind kind) { return QLatin1String(kindRow(kind).dbValue); }
QString recipeKindTable(RecipeKind kind) { return QLatin1String(kindRow(kind).table); }
// Labels and emoji are UTF-8 and need fromUtf8: read as Latin-1, the three bytes of 配 would become
// three wrong characters. The database values and table names are plain ASCII, so QLatin1String is
// enough for them.
QString recipeKindLabel(RecipeKind kind) { return QString::fromUtf8(kindRow(kind).label); }
QString recipeKindEmoji(RecipeKind kind) { return QString::fromUtf8(kindRow(kind).emoji); }

// The match is exact and case-sensitive: "soil" gives the kind, "Soil" gives none. A none argument
// passes straight through as none.
std::optional<RecipeKind> tryRecipeKindFromDbValue(const std::optional<QString> &text) {
    if (!text) return std::nullopt;
    for (const KindRow &row : kindRows)
        if (*text == QLatin1String(row.dbValue)) return row.kind;
    return std::nullopt;
}

QString pruneIntensityName(PruneIntensity intensity) { return QLatin1String(intensityRows[int(intensity)].name); }
QString pruneIntensityDisplayName(PruneIntensity intensity) { return QString::fromUtf8(intensityRows[int(intensity)].display); }

// Takes the raw JSON value so that callers can pass a column of whatever type; a value that is not
// text is none before the table is searched.
std::optional<PruneIntensity> tryPruneIntensityFromDbValue(const Json &value) {
    if (!value.is_string()) return std::nullopt;
    const std::string text = value.get<std::string>();
    for (const IntensityRow &row : intensityRows)
        if (text == row.name) return row.intensity;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Metadata

Json normaliseRecipeMetaRow(const Json &row) {
    if (!row.is_object()) fail(QStringLiteral("Expected a JSON object"));
    // Starts from the whole row, so body columns and the original snake_case keys survive beside
    // the camelCase ones. Lookups below read `row`, not `out`, so one key's result can't influence
    // another's.
    Json out = row;
    const auto copy = [&](const char *camel, const char *snake, Json fallback) {
        const Json *value = firstPresent(row, snake, camel);
        // The fallback covers null as well as a missing key: a `rating_count` of null becomes 0.
        // Other values are copied without a type check, which is left to `RecipeMeta::fromJson`.
        out[camel] = value ? *value : std::move(fallback);
    };
    // The list columns get their own loop because their elements are turned into text: [12, "a"]
    // becomes ["12", "a"]. A missing, null or non-list column becomes [], which the metadata
    // treats as no restriction.
    for (const auto &[camel, snake] : {std::pair{"applicableSpeciesIds", "applicable_species_ids"},
                                       std::pair{"applicableCultivarIds", "applicable_cultivar_ids"},
                                       std::pair{"regionCodes", "region_codes"}}) {
        const Json *value = firstPresent(row, snake, camel);
        Json list = Json::array();
        if (value && value->is_array())
            for (const Json &element : *value) list.push_back(toStd(textForm(element)));
        out[camel] = std::move(list);
    }
    // These three are spelled the same in both forms, so one name serves as both keys. A missing
    // id or title is set to null here without complaint; the required reads in
    // `RecipeMeta::fromJson` decide what happens to it.
    for (const char *key : {"id", "title", "description"}) copy(key, key, Json());
    copy("version", "version", 1);
    copy("authorId", "author_id", Json());
    copy("parentId", "parent_id", Json());
    copy("plantingMode", "planting_mode", Json());
    copy("ratingAvg", "rating_avg", Json());
    copy("completionRateAvg", "completion_rate_avg", Json());
    copy("createdAt", "created_at", Json());
    copy("updatedAt", "updated_at", Json());
    copy("isAnonymous", "is_anonymous", false);
    copy("isPublished", "is_published", false);
    copy("isVerified", "is_verified", false);
    copy("coverEmoji", "cover_emoji", "📄");
    copy("adoptionCount", "adoption_count", 0);
    copy("ratingCount", "rating_count", 0);
    return out;
}

// Reads camelCase keys only. A backend row has to go through `normaliseRecipeMetaRow` first,
// otherwise columns such as `author_id` are not seen and `created_at` counts as missing.
RecipeMeta RecipeMeta::fromJson(const Json &json) {
    RecipeMeta meta;
    meta.id = requiredText(json, "id");
    meta.authorId = optionalText(json, "authorId");
    meta.isAnonymous = flag(json, "isAnonymous");
    meta.title = requiredText(json, "title");
    meta.description = optionalText(json, "description");
    // Assigned only when present, so the struct's own default emoji stays in place otherwise.
    if (const auto emoji = optionalText(json, "coverEmoji")) meta.coverEmoji = *emoji;
    meta.applicableSpeciesIds = textList(json, "applicableSpeciesIds");
    meta.applicableCultivarIds = textList(json, "applicableCultivarIds");
    meta.regionCodes = textList(json, "regionCodes");
    meta.plantingMode = plantingModeOf(json);
    // The defaults here repeat those of `normaliseRecipeMetaRow` because record JSON may be read
    // without passing through it. Change both places together, and the member initialisers in the
    // struct too.
    meta.version = optionalInteger(json, "version").value_or(1);
    meta.parentId = optionalText(json, "parentId");
    meta.isPublished = flag(json, "isPublished");
    meta.isVerified = flag(json, "isVerified");
    meta.adoptionCount = optionalInteger(json, "adoptionCount").value_or(0);
    meta.ratingAvg = optionalNumber(json, "ratingAvg");
    meta.ratingCount = optionalInteger(json, "ratingCount").value_or(0);
    meta.completionRateAvg = optionalNumber(json, "completionRateAvg");
    // Times are brought to UTC on entry, so 08:00 at offset +08:00 is held as 00:00 UTC and the
    // record no longer depends on the zone the sender used.
    meta.createdAt = requiredTime(json, "createdAt").toUTC();
    meta.updatedAt = requiredTime(json, "updatedAt").toUTC();
    return meta;
}

// Uses the same keys `fromJson` reads. Unset times are written as null, though `fromJson` reads
// both as required, so a draft without times can be written out but not read back.
Json RecipeMeta::toJson() const {
    return Json{
        {"id", id},
        {"authorId", authorId},
        {"isAnonymous", isAnonymous},
        {"title", title},
        {"description", description},
        {"coverEmoji", coverEmoji},
        {"applicableSpeciesIds", applicableSpeciesIds},
        {"applicableCultivarIds", applicableCultivarIds},
        {"regionCodes", regionCodes},
        {"plantingMode", plantingMode ? Json(toStd(plantingModeText(*plantingMode))) : Json()},
        {"version", version},
        {"parentId", parentId},
        {"isPublished", isPublished},
        {"isVerified", isVerified},
        {"adoptionCount", adoptionCount},
        {"ratingAvg", ratingAvg},
        {"ratingCount", ratingCount},
        {"completionRateAvg", completionRateAvg},
        {"createdAt", timeOr(createdAt)},
        {"updatedAt", timeOr(updatedAt)},
    };
}

QString RecipeMeta::toString() const { return debugText("RecipeMeta", toJson()); }

// ---------------------------------------------------------------------------------------------
// Soil

SoilComponent SoilComponent::fromJson(const Json &json) {
    SoilComponent c;
    c.name = requiredText(json, "name");
    // The ratio has no default, so a component without one makes the whole soil recipe fail to
    // read. Ratios are not scaled to a common total; 3 and 1 stay 3 and 1.
    c.ratio = requiredNumber(json, "ratio");
    c.notes = optionalText(json, "notes");
    c.isAcidifier = flag(json, "isAcidifier");
    return c;
}

Json SoilComponent::toJson() const {
    return Json{{"name", name}, {"ratio", ratio}, {"notes", notes}, {"isAcidifier", isAcidifier}};
}

SoilRecipe SoilRecipe::fromSupabaseRow(const Json &row) {
    SoilRecipe r;
    // Only the metadata is read under either spelling. The body columns below are looked up in
    // snake_case alone, so a row carrying "phMin" in place of "ph_min" leaves that bound unset.
    r.meta = RecipeMeta::fromJson(normaliseRecipeMetaRow(row));
    r.components = elementList<SoilComponent>(row, "components", SoilComponent::fromJson);
    r.phMin = optionalNumber(row, "ph_min");
    r.phMax = optionalNumber(row, "ph_max");
    r.drainageLevel = optionalInteger(row, "drainage_level");
    r.organicFriendly = flag(row, "organic_friendly");
    return r;
}

// The record form, with the metadata nested. It can't be handed back to `fromSupabaseRow`, which
// expects the metadata columns at the top level of the row.
Json SoilRecipe::toJson() const {
    return Json{{"meta", meta.toJson()},
                {"components", arrayOf(components, [](const SoilComponent &c) { return c.toJson(); })},
                {"phMin", phMin},
                {"phMax", phMax},
                {"drainageLevel", drainageLevel},
                {"organicFriendly", organicFriendly}};
}

// Leaves the metadata out because the repository adds those columns itself before saving. The keys
// have to match the ones `fromSupabaseRow` reads, since the row stored from them is parsed by it
// again.
Json SoilRecipe::rowColumns() const {
    return Json{{"components", arrayOf(components, [](const SoilComponent &c) { return c.toJson(); })},
                {"ph_min", phMin},
                {"ph_max", phMax},
                {"drainage_level", drainageLevel},
                {"organic_friendly", organicFriendly}};
}

QString SoilRecipe::toString() const { return debugText("SoilRecipe", toJson(), &meta); }

// ---------------------------------------------------------------------------------------------
// Feeding

FeedingPhase FeedingPhase::fromJson(const Json &json) {
    FeedingPhase p;
    p.name = optionalText(json, "name").value_or(QString());
    // Without a list the three zeros stand in. A list that is present is kept at its own length,
    // neither padded nor cut, so code that indexes it can't count on three entries.
    p.npk = integerList(json, "npk", {0, 0, 0});
    // The error message names `freq_days` even if the bad value came from the camelCase key.
    p.freqDays = wholeNumber(firstPresent(json, "freq_days", "freqDays"), "freq_days");
    // A dose or EC written as text is dropped, not an error: older clients wrote "20".
    const auto numberOrNone = [&](const char *snake, const char *camel) -> std::optional<double> {
        // The key is chosen before the type is checked. With "dose_g" as the text "20" and "doseG"
        // as the number 20, the text wins the lookup and the result is none.
        const Json *value = firstPresent(json, snake, camel);
        return value && value->is_number() ? std::optional(value->get<double>()) : std::nullopt;
    };
    p.doseG = numberOrNone("dose_g", "doseG");
    p.ecMs = numberOrNone("ec_ms", "ecMs");
    p.notes = optionalText(json, "notes");
    return p;
}

Json FeedingPhase::toJson() const {
    return Json{{"name", name},
                {"npk", arrayOf(npk, [](qint64 v) { return Json(v); })},
                {"freqDays", freqDays},
                {"doseG", doseG},
                {"ecMs", ecMs},
                {"notes", notes}};
}

// The snake_case twin of `toJson`, for the stored column. `fromJson` accepts both spellings, so a
// field added to one writer needs adding to the other and to the reader.
Json FeedingPhase::toRowJson() const {
    return Json{{"name", name},
                {"npk", arrayOf(npk, [](qint64 v) { return Json(v); })},
                {"freq_days", freqDays},
                {"dose_g", doseG},
                {"ec_ms", ecMs},
                {"notes", notes}};
}

FeedingRecipe FeedingRecipe::fromSupabaseRow(const Json &row) {
    FeedingRecipe r;
    r.meta = RecipeMeta::fromJson(normaliseRecipeMetaRow(row));
    r.phases = elementList<FeedingPhase>(row, "phases", FeedingPhase::fromJson);
    r.foliarSpray = flag(row, "foliar_spray");
    r.organicFriendly = flag(row, "organic_friendly");
    r.totalCycleDays = optionalInteger(row, "total_cycle_days");
    return r;
}

Json FeedingRecipe::toJson() const {
    return Json{{"meta", meta.toJson()},
                {"phases", arrayOf(phases, [](const FeedingPhase &p) { return p.toJson(); })},
                {"foliarSpray", foliarSpray},
                {"organicFriendly", organicFriendly},
                {"totalCycleDays", totalCycleDays}};
}

Json FeedingRecipe::rowColumns() const {
    // Phases are written with `toRowJson` here, unlike in `toJson`; the other kinds' list elements
    // use the same keys in both forms and need no second writer.
    return Json{{"phases", arrayOf(phases, [](const FeedingPhase &p) { return p.toRowJson(); })},
                {"foliar_spray", foliarSpray},
                {"organic_friendly", organicFriendly},
                {"total_cycle_days", totalCycleDays}};
}

QString FeedingRecipe::toString() const { return debugText("FeedingRecipe", toJson(), &meta); }

// ---------------------------------------------------------------------------------------------
// Pruning

PruningSeason PruningSeason::fromJson(const Json &json) {
    PruningSeason s;
    s.name = optionalText(json, "name").value_or(QString());
    // A missing list gives no months, and entries are truncated but not checked against 1–12.
    s.months = integerList(json, "months");
    s.intensity = intensityAt(json, "intensity");
    // Elements that are not text are kept in JSON form, so a goal stored as 3 reads as "3".
    s.goals = textFormList(json, "goals");
    s.techniques = textFormList(json, "techniques");
    s.tools = textFormList(json, "tools");
    s.notes = optionalText(json, "notes");
    return s;
}

// The keys are single words, so this one form serves the record and the stored `seasons` column
// alike.
Json PruningSeason::toJson() const {
    return Json{{"name", name},
                {"months", arrayOf(months, [](qint64 v) { return Json(v); })},
                {"intensity", nameOr(intensity)},
                {"goals", goals},
                {"techniques", techniques},
                {"tools", tools},
                {"notes", notes}};
}

PruningRecipe PruningRecipe::fromSupabaseRow(const Json &row) {
    PruningRecipe r;
    r.meta = RecipeMeta::fromJson(normaliseRecipeMetaRow(row));
    r.seasons = elementList<PruningSeason>(row, "seasons", PruningSeason::fromJson);
    // An unknown stage or intensity reads as none, and `rowColumns` writes none as null, so saving
    // the record again does not bring the unfamiliar text back.
    r.targetStage = stageByName(row, "target_stage");
    r.maxIntensity = intensityAt(row, "max_intensity");
    return r;
}

Json PruningRecipe::toJson() const {
    return Json{{"meta", meta.toJson()},
                {"seasons", arrayOf(seasons, [](const PruningSeason &s) { return s.toJson(); })},
                {"targetStage", targetStage ? Json(toStd(growthStageName(*targetStage))) : Json()},
                {"maxIntensity", nameOr(maxIntensity)}};
}

Json PruningRecipe::rowColumns() const {
    return Json{{"seasons", arrayOf(seasons, [](const PruningSeason &s) { return s.toJson(); })},
                {"target_stage", targetStage ? Json(toStd(growthStageName(*targetStage))) : Json()},
                {"max_intensity", nameOr(maxIntensity)}};
}

QString PruningRecipe::toString() const { return debugText("PruningRecipe", toJson(), &meta); }

// ---------------------------------------------------------------------------------------------
// Repotting

RepotTrigger RepotTrigger::fromJson(const Json &json) {
    RepotTrigger t;
    // Kept as free text and not mapped to an enum, so a type this code doesn't know survives being
    // read and saved. A trigger with no type fails the whole recipe.
    t.type = requiredText(json, "type");
    t.value = optionalNumber(json, "value");
    t.notes = optionalText(json, "notes");
    return t;
}

Json RepotTrigger::toJson() const { return Json{{"type", type}, {"value", value}, {"notes", notes}}; }

RepotStep RepotStep::fromJson(const Json &json) {
    RepotStep s;
    // Steps keep the order of the stored list; `order` is carried along but not used for sorting,
    // and is 0 when missing.
    s.order = optionalInteger(json, "order").value_or(0);
    s.action = optionalText(json, "action").value_or(QString());
    s.notes = optionalText(json, "notes");
    return s;
}

Json RepotStep::toJson() const { return Json{{"order", order}, {"action", action}, {"notes", notes}}; }

// Cycle and pot sizes are optional and not compared with each other, so a target pot smaller than
// the current one is accepted as given.
RepotRecipe RepotRecipe::fromSupabaseRow(const Json &row) {
    RepotRecipe r;
    r.meta = RecipeMeta::fromJson(normaliseRecipeMetaRow(row));
    r.cycleMonths = optionalInteger(row, "cycle_months");
    r.fromPotDiameterCm = optionalNumber(row, "from_pot_diameter_cm");
    r.toPotDiameterCm = optionalNumber(row, "to_pot_diameter_cm");
    r.defaultSoilRecipeId = optionalText(row, "default_soil_recipe_id");
    r.triggers = elementList<RepotTrigger>(row, "triggers", RepotTrigger::fromJson);
    r.procedureSteps = elementList<RepotStep>(row, "procedure_steps", RepotStep::fromJson);
    return r;
}

Json RepotRecipe::toJson() const {
    return Json{{"meta", meta.toJson()},
                {"cycleMonths", cycleMonths},
                {"fromPotDiameterCm", fromPotDiameterCm},
                {"toPotDiameterCm", toPotDiameterCm},
                {"defaultSoilRecipeId", defaultSoilRecipeId},
                {"triggers", arrayOf(triggers, [](const RepotTrigger &t) { return t.toJson(); })},
                {"procedureSteps", arrayOf(procedureSteps, [](const RepotStep &s) { return s.toJson(); })}};
}

// Triggers and steps reuse their record form because their keys are the same in both; the scalar
// columns differ from `toJson` in spelling alone.
Json RepotRecipe::rowColumns() const {
    return Json{{"cycle_months", cycleMonths},
                {"from_pot_diameter_cm", fromPotDiameterCm},
                {"to_pot_diameter_cm", toPotDiameterCm},
                {"default_soil_recipe_id", defaultSoilRecipeId},
                {"triggers", arrayOf(triggers, [](const RepotTrigger &t) { return t.toJson(); })},
                {"procedure_steps", arrayOf(procedureSteps, [](const RepotStep &s) { return s.toJson(); })}};
}

QString RepotRecipe::toString() const { return debugText("RepotRecipe", toJson(), &meta); }

// The hashes go through the full record form, metadata included, so two recipes with the same body
// but different ids are hashed from different text. Each call serialises the whole record, which
// is worth knowing before hashing large lists repeatedly.
size_t qHash(const RecipeMeta &meta, size_t seed) { return hashOf(meta.toJson(), seed); }
size_t qHash(const SoilRecipe &recipe, size_t seed) { return hashOf(recipe.toJson(), seed); }
size_t qHash(const FeedingRecipe &recipe, size_t seed) { return hashOf(recipe.toJson(), seed); }
size_t qHash(const PruningRecipe &recipe, size_t seed) { return hashOf(recipe.toJson(), seed); }
size_t qHash(const RepotRecipe &recipe, size_t seed) { return hashOf(recipe.toJson(), seed); }

}  // namespace tl::orchard
