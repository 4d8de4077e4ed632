/*
 * Turns plant records and their small vocabularies into JSON or column text and back, and derives
 * a plant's age and growth stage. Reading goes through shared helpers that treat a missing key and
 * a null alike and throw ArgumentError on a value of the wrong kind, so a record is built whole or
 * not at all. Stage and care action texts come from tables indexed by enum position. The grafting
 * column is the lenient part: text that does not read as a structured object is kept as legacy
 * text. Stage follows from age, and age from the dates, unless an override is set.
 */
#include "services/orchard/tree_entity.h"

#include <QRegularExpression>

#include <cmath>

#include "utils/errors.h"

namespace tl::orchard {
namespace {

// One growth stage with its JSON name and its database text; the two differ only for firstFruit.
struct StageRow {
    GrowthStage stage;
    const char *name;
    const char *dbValue;
};
// Rows must stay in the enum's order, because growthStageName and growthStageDbValue index by
// int(stage): firstFruit is 2, so it must be the third row. A stage added to the enum without a
// row here would index past the end. allGrowthStages and the error text in TreeEntity::fromJson
// list the stages in this order too.
constexpr StageRow stageRows[] = {
    {GrowthStage::nursery, "nursery", "nursery"},    {GrowthStage::juvenile, "juvenile", "juvenile"},
    {GrowthStage::firstFruit, "firstFruit", "first_fruit"}, {GrowthStage::peak, "peak", "peak"},
    {GrowthStage::decline, "decline", "decline"},
};

// The same layout for care actions; name and dbValue differ for pestTreatment and soilAmendment.
struct CareRow {
    CareActionType type;
    const char *name;
    const char *dbValue;
};
// Also indexed by int(type), so a new action needs its row at the same position as in
// CareActionType.
constexpr CareRow careRows[] = {
    {CareActionType::water, "water", "water"},
    {CareActionType::fertilize, "fertilize", "fertilize"},
    {CareActionType::prune, "prune", "prune"},
    {CareActionType::repot, "repot", "repot"},
    {CareActionType::harvest, "harvest", "harvest"},
    {CareActionType::pestTreatment, "pestTreatment", "pest_treatment"},
    {CareActionType::soilAmendment, "soilAmendment", "soil_amendment"},
    {CareActionType::training, "training", "training"},
    {CareActionType::inspection, "inspection", "inspection"},
};

// Being noreturn, it lets careActionFromDbValue end on this call without a return value.
[[noreturn]] void fail(const QString &message) { throw ArgumentError(message); }

// Folds a missing key and an explicit null into nullptr, so the readers below handle one kind of
// absence. The pointer refers into json and must not outlive it. A non-object throws here, which
// is how a nested record given as a list or a number is rejected.
const Json *present(const Json &json, const char *key) {
    if (!json.is_object()) fail(QStringLiteral("Expected a JSON object"));
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return nullptr;
    return &*it;
}

// A null counts as missing here too, because present does not tell the two apart.
const Json &required(const Json &json, const char *key) {
    const Json *value = present(json, key);
    if (!value) fail(QStringLiteral("Missing required key: %1").arg(QLatin1String(key)));
    return *value;
}

// The key is used only to name the field in the error text; the caller has already looked the
// value up.
QString textOf(const Json &value, const char *key) {
    if (!value.is_string()) fail(QStringLiteral("%1 must be a string").arg(QLatin1String(key)));
    return fromStd(value.get<std::string>());
}

// Integers pass as well as fractions, so 30 reads as 30.0, but the text "30" throws.
double numberOf(const Json &value, const char *key) {
    if (!value.is_number()) fail(QStringLiteral("%1 must be a number").arg(QLatin1String(key)));
    return value.get<double>();
}

// Only a JSON boolean passes; 0, 1 and the text "true" throw.
bool boolOf(const Json &value, const char *key) {
    if (!value.is_boolean()) fail(QStringLiteral("%1 must be a boolean").arg(QLatin1String(key)));
    return value.get<bool>();
}

// Qt reports unreadable text through an invalid QDateTime rather than an error, so validity has to
// be checked before the value is used.
QDateTime timeOf(const Json &value, const char *key) {
    QDateTime time = QDateTime::fromString(textOf(value, key), Qt::ISODateWithMs);
    if (!time.isValid()) fail(QStringLiteral("%1 is not an ISO-8601 date-time").arg(QLatin1String(key)));
    return time;
}

// Optional means the key may be absent or null; a value of the wrong kind still throws.
std::optional<QString> optText(const Json &json, const char *key) {
    const Json *v = present(json, key);
    return v ? std::optional(textOf(*v, key)) : std::nullopt;
}
std::optional<double> optNumber(const Json &json, const char *key) {
    const Json *v = present(json, key);
    return v ? std::optional(numberOf(*v, key)) : std::nullopt;
}
// Callers pass the field's current value as the fallback, which keeps the defaults in the struct
// declarations alone.
double numberOr(const Json &json, const char *key, double fallback) {
    const Json *v = present(json, key);
    return v ? numberOf(*v, key) : fallback;
}
// JSON numbers of integer fields are truncated toward zero.
int intOr(const Json &json, const char *key, int fallback) {
    // For example, 48.9 reads as 48 and -1.5 as -1.
    const Json *v = present(json, key);
    return v ? static_cast<int>(std::trunc(numberOf(*v, key))) : fallback;
}

// An unset time becomes an explicit null, so the key stays in the written record.
Json optTime(const std::optional<QDateTime> &time) { return time ? Json(isoDateTimeText(*time)) : Json(nullptr); }

QString optDebug(const std::optional<QString> &v) { return v ? *v : QStringLiteral("null"); }
// QString::number prints six significant digits by default, so this text suits logs and is not
// meant for reading values back.
QString optDebug(const std::optional<double> &v) { return v ? QString::number(*v) : QStringLiteral("null"); }
QString optDebug(const std::optional<QDateTime> &v) { return v ? isoDateTimeText(*v) : QStringLiteral("null"); }

}  // namespace

// Milliseconds are written even when zero, so a whole second ends in ".000". A QDateTime in local
// time gets no offset, and timeOf then reads the text back as local time.
QString isoDateTimeText(const QDateTime &time) { return time.toString(Qt::ISODateWithMs); }

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference.
const QList<PlantingMode> &allPlantingModes() {
    static const QList<PlantingMode> all{PlantingMode::pot, PlantingMode::ground};
    return all;
}
// Collected from stageRows, so the list and the texts cannot drift apart.
const QList<GrowthStage> &allGrowthStages() {
    static const QList<GrowthStage> all = [] {
        QList<GrowthStage> list;
        for (const auto &row : stageRows) list << row.stage;
        return list;
    }();
    return all;
}
const QList<CareActionType> &allCareActionTypes() {
    static const QList<CareActionType> all = [] {
        QList<CareActionType> list;
        for (const auto &row : careRows) list << row.type;
        return list;
    }();
    return all;
}

QString plantingModeText(PlantingMode mode) {
    return mode == PlantingMode::pot ? QStringLiteral("pot") : QStringLiteral("ground");
}
// The match is exact, without trimming or case folding: "Pot" gives none, which
// TreeEntity::fromJson turns into an error.
std::optional<PlantingMode> plantingModeFromText(const QString &text) {
    if (text == QLatin1String("pot")) return PlantingMode::pot;
    if (text == QLatin1String("ground")) return PlantingMode::ground;
    return std::nullopt;
}

QString growthStageName(GrowthStage stage) { return QLatin1String(stageRows[int(stage)].name); }
QString growthStageDbValue(GrowthStage stage) { return QLatin1String(stageRows[int(stage)].dbValue); }
// The current texts are tried first, then the older words. An old word does not survive a round
// trip: "sprout" reads as nursery, and growthStageDbValue then writes "nursery".
std::optional<GrowthStage> tryGrowthStageFromDbValue(const std::optional<QString> &text) {
    if (!text) return std::nullopt;
    for (const auto &row : stageRows)
        if (*text == QLatin1String(row.dbValue)) return row.stage;
    // Stage words of older rows.
    if (*text == QLatin1String("sprout") || *text == QLatin1String("seedling")) return GrowthStage::nursery;
    if (*text == QLatin1String("sapling")) return GrowthStage::juvenile;
    if (*text == QLatin1String("mature")) return GrowthStage::peak;
    if (*text == QLatin1String("veteran")) return GrowthStage::decline;
    return std::nullopt;
}

// Indexed by enum position, so the names must follow GraftingKind. They are also the "kind" texts
// stored in the grafting column; changing one would make rows already holding it read as unknown.
QString graftingKindName(GraftingKind kind) {
    static const char *names[] = {"seedling", "grafted", "cutting", "unknown"};
    return QLatin1String(names[int(kind)]);
}

QString careActionName(CareActionType type) { return QLatin1String(careRows[int(type)].name); }
QString careActionDbValue(CareActionType type) { return QLatin1String(careRows[int(type)].dbValue); }
// Each row is tried with both of its texts, so "pest_treatment" and "pestTreatment" give the same
// action. Case matters: "Water" throws.
CareActionType careActionFromDbValue(const QString &text) {
    for (const auto &row : careRows)
        if (text == QLatin1String(row.dbValue) || text == QLatin1String(row.name)) return row.type;
    fail(QStringLiteral("No CareActionType with name \"%1\"").arg(text));
}
// The two-word actions are spelled out, because raising the first letter alone would give
// "PestTreatment". The others follow from their name, as "water" becomes "Water".
QString careActionDisplayName(CareActionType type) {
    if (type == CareActionType::pestTreatment) return QStringLiteral("Pest Treatment");
    if (type == CareActionType::soilAmendment) return QStringLiteral("Soil Amendment");
    QString name = careActionName(type);
    return name.left(1).toUpper() + name.mid(1);
}

QString toString(PlantingMode mode) { return QStringLiteral("PlantingMode.") + plantingModeText(mode); }
QString toString(GrowthStage stage) { return QStringLiteral("GrowthStage.") + growthStageName(stage); }
QString toString(GraftingKind kind) { return QStringLiteral("GraftingKind.") + graftingKindName(kind); }
QString toString(CareActionType type) { return QStringLiteral("CareActionType.") + careActionName(type); }

// ---- nested records ----------------------------------------------------------------------------

SoilMixRatio SoilMixRatio::fromJson(const Json &json) {
    // Starting from a default record lets each missing part keep its own default: {"soil": 0.5}
    // reads as organic 0.4, perlite 0.3 and soil 0.5.
    SoilMixRatio r;
    r.organic = numberOr(json, "organic", r.organic);
    r.perlite = numberOr(json, "perlite", r.perlite);
    r.soil = numberOr(json, "soil", r.soil);
    return r;
}
Json SoilMixRatio::toJson() const { return Json{{"organic", organic}, {"perlite", perlite}, {"soil", soil}}; }

PotMetadata PotMetadata::fromJson(const Json &json) {
    PotMetadata p;
    if (auto material = optText(json, "material")) p.material = *material;
    p.diameterCm = numberOr(json, "diameter_cm", p.diameterCm);
    p.depthCm = numberOr(json, "depth_cm", p.depthCm);
    if (const Json *v = present(json, "has_drainage")) p.hasDrainage = boolOf(*v, "has_drainage");
    return p;
}
Json PotMetadata::toJson() const {
    return Json{{"material", material}, {"diameter_cm", diameterCm}, {"depth_cm", depthCm}, {"has_drainage", hasDrainage}};
}

CustomProfileOverrides CustomProfileOverrides::fromJson(const Json &json) {
    // There are no fallbacks here: a field without a value must stay unset, so that toJson leaves
    // its key out.
    CustomProfileOverrides o;
    o.sunlightHoursMin = optNumber(json, "sunlight_hours_min");
    o.sunlightHoursMax = optNumber(json, "sunlight_hours_max");
    o.lightIntensityStars = optNumber(json, "light_intensity_stars");
    o.wateringStars = optNumber(json, "watering_stars");
    o.careTips = optText(json, "care_tips");
    // One element that is not a number, even a null, fails the whole record. An empty list is kept
    // as a set value, distinct from no list at all.
    if (const Json *list = present(json, "stage_thresholds")) {
        if (!list->is_array()) fail(QStringLiteral("stage_thresholds must be a list"));
        QList<double> values;
        for (const Json &e : *list) values << numberOf(e, "stage_thresholds");
        o.stageThresholds = values;
    }
    return o;
}
Json CustomProfileOverrides::toJson() const {
    // Begins as an empty object because a default Json is null; a record without overrides must
    // still be written as {}.
    Json json = Json::object();
    if (sunlightHoursMin) json["sunlight_hours_min"] = *sunlightHoursMin;
    if (sunlightHoursMax) json["sunlight_hours_max"] = *sunlightHoursMax;
    if (lightIntensityStars) json["light_intensity_stars"] = *lightIntensityStars;
    if (wateringStars) json["watering_stars"] = *wateringStars;
    if (careTips) json["care_tips"] = *careTips;
    if (stageThresholds) {
        // Begins as an array for the same reason: an empty list left as null would read back as
        // unset.
        Json list = Json::array();
        for (double v : *stageThresholds) list.push_back(v);
        json["stage_thresholds"] = list;
    }
    return json;
}

// ---- grafting column ---------------------------------------------------------------------------

std::optional<GraftingInfo> GraftingInfo::decodeFromColumn(const std::optional<QString> &text) {
    // Only a missing or empty column means there is no record; a column of spaces goes on and is
    // kept as legacy text.
    if (!text || text->isEmpty()) return std::nullopt;
    // Built up front because three exits return it: text that does not open with a brace, text
    // that does not parse to an object, and an object with a value of the wrong kind. It carries
    // the column text unchanged.
    const GraftingInfo legacyOnly{GraftingKind::unknown, std::nullopt, std::nullopt, *text};
    // The leading whitespace is dropped for the brace test alone; parsing below uses the text as
    // stored. Plain notes leave at this test without being parsed.
    const QString trimmedStart = QString(*text).remove(QRegularExpression(QStringLiteral("^\\s+")));
    if (!trimmedStart.startsWith(QLatin1Char('{'))) return legacyOnly;
    auto json = parseJson(*text);
    if (!json || !json->is_object()) return legacyOnly;
    try {
        GraftingInfo info;
        // A missing or unfamiliar kind matches nothing in the loop and leaves info.kind at its
        // default, unknown, which is why the loop does not list that kind.
        const QString kind = optText(*json, "kind").value_or(QString());
        for (GraftingKind k : {GraftingKind::seedling, GraftingKind::grafted, GraftingKind::cutting})
            if (kind == graftingKindName(k)) info.kind = k;
        // A part made only of spaces counts as not given. A kept part is not trimmed, so " M9 "
        // keeps its spaces.
        auto keptUnlessBlank = [](std::optional<QString> v) {
            return v && !v->trimmed().isEmpty() ? v : std::nullopt;
        };
        info.rootstock = keptUnlessBlank(optText(*json, "rootstock"));
        info.scion = keptUnlessBlank(optText(*json, "scion"));
        info.legacy = optText(*json, "legacy");
        return info;
    } catch (const ArgumentError &) {
        // For example, {"kind": "grafted", "rootstock": 9} throws in optText because 9 is not a
        // string. The whole text then comes back as legacy with kind unknown, so nothing stored is
        // lost and the caller sees no error.
        return legacyOnly;
    }
}

// A known kind alone is enough to count as data; with kind unknown, at least one of the three
// texts must be non-empty.
bool GraftingInfo::isEmpty() const {
    auto blank = [](const std::optional<QString> &v) { return !v || v->isEmpty(); };
    return kind == GraftingKind::unknown && blank(rootstock) && blank(scion) && blank(legacy);
}

std::optional<QString> GraftingInfo::encodeToColumn() const {
    if (isEmpty()) return std::nullopt;
    Json json{{"kind", graftingKindName(kind)}};
    // Empty parts are left out rather than written as "". A grafted tree with only the rootstock
    // M9 gives {"kind":"grafted","rootstock":"M9"}.
    if (rootstock && !rootstock->isEmpty()) json["rootstock"] = *rootstock;
    if (scion && !scion->isEmpty()) json["scion"] = *scion;
    return fromStd(json.dump());
}

QString GraftingInfo::displayLabel() const {
    switch (kind) {
    case GraftingKind::seedling: return QStringLiteral("实生");
    case GraftingKind::cutting: return QStringLiteral("扦插");
    case GraftingKind::grafted: {
        // Rootstock M9 and scion Fuji give "嫁接 · M9/Fuji"; a single part appears without the
        // slash, and with no parts only "嫁接" remains.
        QStringList parts;
        if (rootstock && !rootstock->isEmpty()) parts << *rootstock;
        if (scion && !scion->isEmpty()) parts << *scion;
        return parts.isEmpty() ? QStringLiteral("嫁接") : QStringLiteral("嫁接 · ") + parts.join(QLatin1Char('/'));
    }
    // Leaves the switch for the legacy text below. Listing this kind instead of using a default
    // label lets a compiler warn when a new kind is not handled.
    case GraftingKind::unknown: break;
    }
    return legacy && !legacy->isEmpty() ? *legacy : QStringLiteral("不确定");
}

// ---- tree --------------------------------------------------------------------------------------

TreeEntity TreeEntity::fromJson(const Json &json) {
    // Starts with the struct's defaults, which the numberOr and intOr calls below pass back as
    // fallbacks. A tree can be read only when id, user_id, plant_date, created_at and updated_at
    // are all present.
    TreeEntity t;
    t.id = textOf(required(json, "id"), "id");
    t.userId = textOf(required(json, "user_id"), "user_id");
    t.plantDate = timeOf(required(json, "plant_date"), "plant_date");
    t.nodeCount = intOr(json, "node_count", t.nodeCount);
    t.branchAngle = numberOr(json, "branch_angle", t.branchAngle);
    t.canopyRadiusCm = numberOr(json, "canopy_radius_cm", t.canopyRadiusCm);
    t.trunkDiameterMm = numberOr(json, "trunk_diameter_mm", t.trunkDiameterMm);
    t.heightCm = numberOr(json, "height_cm", t.heightCm);
    // A missing or null ratio stays unset, while {} gives a ratio filled with defaults. The pot
    // below behaves the same way.
    if (const Json *v = present(json, "soil_mix_ratio")) t.soilMixRatio = SoilMixRatio::fromJson(*v);
    t.wateringIntervalHours = intOr(json, "watering_interval_hours", t.wateringIntervalHours);
    t.lightRequirementLux = intOr(json, "light_requirement_lux", t.lightRequirementLux);
    if (const Json *v = present(json, "pot_metadata")) t.potMetadata = PotMetadata::fromJson(*v);
    if (const Json *v = present(json, "purchase_date")) t.purchaseDate = timeOf(*v, "purchase_date");
    t.nurseryAgeYears = optNumber(json, "nursery_age_years");
    // Kept as raw text and decoded on demand by graftingInfoStructured, so malformed text in this
    // column cannot fail the whole tree.
    t.graftingInfo = optText(json, "grafting_info");
    if (auto mode = optText(json, "planting_mode")) {
        auto parsed = plantingModeFromText(*mode);
        if (!parsed) fail(QStringLiteral("Invalid planting_mode \"%1\"; supported values: pot, ground").arg(*mode));
        t.plantingMode = *parsed;
    }
    // Matched against the JSON name, so "firstFruit" passes and "first_fruit" throws. The loop
    // runs through every row even after a match, because names must be complete for the error
    // text.
    if (auto stage = optText(json, "growth_stage_override")) {
        QStringList names;
        for (const auto &row : stageRows) {
            names << QLatin1String(row.name);
            if (*stage == QLatin1String(row.name)) t.growthStageOverride = row.stage;
        }
        if (!t.growthStageOverride)
            fail(QStringLiteral("Invalid growth_stage_override \"%1\"; supported values: %2").arg(*stage, names.join(QStringLiteral(", "))));
    }
    t.speciesId = optText(json, "species_id");
    t.cultivarId = optText(json, "cultivar_id");
    t.cultivarName = optText(json, "cultivar_name");
    if (const Json *v = present(json, "custom_profile_overrides"))
        t.customProfileOverrides = CustomProfileOverrides::fromJson(*v);
    t.description = optText(json, "description");
    t.locationName = optText(json, "location_name");
    t.locationLat = optNumber(json, "location_lat");
    t.locationLon = optNumber(json, "location_lon");
    t.createdAt = timeOf(required(json, "created_at"), "created_at");
    t.updatedAt = timeOf(required(json, "updated_at"), "updated_at");
    return t;
}

Json TreeEntity::toJson() const {
    Json json = Json::object();
    json["id"] = id;
    json["user_id"] = userId;
    json["plant_date"] = isoDateTimeText(plantDate);
    json["node_count"] = nodeCount;
    json["branch_angle"] = branchAngle;
    json["canopy_radius_cm"] = canopyRadiusCm;
    json["trunk_diameter_mm"] = trunkDiameterMm;
    json["height_cm"] = heightCm;
    // Wrapping the null in Json gives both arms of the conditional one type and keeps the key in
    // the output.
    json["soil_mix_ratio"] = soilMixRatio ? soilMixRatio->toJson() : Json(nullptr);
    json["watering_interval_hours"] = wateringIntervalHours;
    json["light_requirement_lux"] = lightRequirementLux;
    json["pot_metadata"] = potMetadata ? potMetadata->toJson() : Json(nullptr);
    json["purchase_date"] = optTime(purchaseDate);
    // Optional texts and numbers are assigned directly through the Json conversion for
    // std::optional; records, the stage and the purchase date are converted by hand.
    json["nursery_age_years"] = nurseryAgeYears;
    json["grafting_info"] = graftingInfo;
    json["planting_mode"] = plantingModeText(plantingMode);
    // Must be the JSON name, the only form fromJson accepts for this key.
    json["growth_stage_override"] = growthStageOverride ? Json(growthStageName(*growthStageOverride)) : Json(nullptr);
    json["species_id"] = speciesId;
    json["cultivar_id"] = cultivarId;
    json["cultivar_name"] = cultivarName;
    json["custom_profile_overrides"] = customProfileOverrides.toJson();
    json["description"] = description;
    json["location_name"] = locationName;
    json["location_lat"] = locationLat;
    json["location_lon"] = locationLon;
    json["created_at"] = isoDateTimeText(createdAt);
    json["updated_at"] = isoDateTimeText(updatedAt);
    return json;
}

QString TreeEntity::toString() const {
    // Generic, so one lambda serves both optional records; each only needs a toJson.
    auto nested = [](const auto &v) { return v ? fromStd(v->toJson().dump()) : QStringLiteral("null"); };
    // Kept in declaration order by hand: a field added to the struct needs a line here as well as
    // in fromJson and toJson. The free toString functions are qualified because this member hides
    // them.
    const std::pair<const char *, QString> fields[] = {
        {"id", id},
        {"userId", userId},
        {"plantDate", isoDateTimeText(plantDate)},
        {"nodeCount", QString::number(nodeCount)},
        {"branchAngle", QString::number(branchAngle)},
        {"canopyRadiusCm", QString::number(canopyRadiusCm)},
        {"trunkDiameterMm", QString::number(trunkDiameterMm)},
        {"heightCm", QString::number(heightCm)},
        {"soilMixRatio", nested(soilMixRatio)},
        {"wateringIntervalHours", QString::number(wateringIntervalHours)},
        {"lightRequirementLux", QString::number(lightRequirementLux)},
        {"potMetadata", nested(potMetadata)},
        {"purchaseDate", optDebug(purchaseDate)},
        {"nurseryAgeYears", optDebug(nurseryAgeYears)},
        {"graftingInfo", optDebug(graftingInfo)},
        {"plantingMode", tl::orchard::toString(plantingMode)},
        {"growthStageOverride", growthStageOverride ? tl::orchard::toString(*growthStageOverride) : QStringLiteral("null")},
        {"speciesId", optDebug(speciesId)},
        {"cultivarId", optDebug(cultivarId)},
        {"cultivarName", optDebug(cultivarName)},
        {"customProfileOverrides", fromStd(customProfileOverrides.toJson().dump())},
        {"description", optDebug(description)},
        {"locationName", optDebug(locationName)},
        {"locationLat", optDebug(locationLat)},
        {"locationLon", optDebug(locationLon)},
        {"createdAt", isoDateTimeText(createdAt)},
        {"updatedAt", isoDateTimeText(updatedAt)},
    };
    QStringList parts;
    for (const auto &[name, value] : fields) parts << QLatin1String(name) + QStringLiteral(": ") + value;
    return QStringLiteral("TreeEntity(") + parts.join(QStringLiteral(", ")) + QLatin1Char(')');
}

double TreeEntity::effectiveAgeYears(const QDateTime &now) const {
    // A purchase date takes over as the start because nurseryAgeYears is the age reached by then.
    const QDateTime start = purchaseDate.value_or(plantDate);
    // Divides by the milliseconds in a day: 36 hours count as 1 day, and a start 12 hours ahead
    // counts as 0.
    const qint64 wholeDays = start.msecsTo(now) / 86'400'000;  // truncated toward zero
    // For example, 731 days since purchase and a nursery age of 1.5 give 731 / 365.25 + 1.5, about
    // 3.5 years, which is firstFruit below.
    return double(wholeDays) / 365.25 + nurseryAgeYears.value_or(0);
}

GrowthStage TreeEntity::resolvedGrowthStage(const QDateTime &now) const {
    if (growthStageOverride) return *growthStageOverride;
    const double age = effectiveAgeYears(now);
    // Each upper bound is exclusive and the tests must run upward: 182 days (0.498) is still
    // nursery, 183 days (0.501) is juvenile, and an age of exactly 2 is firstFruit. A start in the
    // future gives a negative age and so nursery.
    if (age < 0.5) return GrowthStage::nursery;
    if (age < 2) return GrowthStage::juvenile;
    if (age < 4) return GrowthStage::firstFruit;
    if (age < 15) return GrowthStage::peak;
    return GrowthStage::decline;
}

}  // namespace tl::orchard
