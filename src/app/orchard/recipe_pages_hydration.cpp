/*
 * Turns a JSON object with snake_case keys into one of four recipe records, and a record into its
 * standard text. recipeFromJson picks the builder for the kind; the builders read through realOf,
 * intOf, textOf, boolOf and objectsOf, which give none, false or an empty list for a missing or
 * null key and throw on a wrong type. renderFromJson runs the whole path from JSON to text.
 */
#include "app/orchard/recipe_pages_hydration.h"

#include "services/orchard/recipe_text.h"
#include "utils/errors.h"

namespace tl::orchard {
namespace {

// Marked noreturn because callers go on to read the value without an else. The message reads like
// "ratio must be a number".
[[noreturn]] void wrongType(const char *key, const char *expected) {
    throw ArgumentError(QStringLiteral("%1 must be %2").arg(QString::fromLatin1(key), QString::fromLatin1(expected)));
}

// contains comes first because reading an absent key through a const object is undefined in the
// JSON library.
bool missing(const Json &json, const char *key) { return !json.contains(key) || json[key].is_null(); }

std::optional<double> realOf(const Json &json, const char *key) {
    if (missing(json, key)) return std::nullopt;
    if (!json[key].is_number()) wrongType(key, "a number");
    return json[key].get<double>();
}

std::optional<qint64> intOf(const Json &json, const char *key) {
    if (missing(json, key)) return std::nullopt;
    const Json &v = json[key];
    if (!v.is_number()) wrongType(key, "a number");
    // A real taken as an integer is truncated toward zero.
    return v.is_number_float() ? qint64(v.get<double>()) : v.get<qint64>();
}

std::optional<QString> textOf(const Json &json, const char *key) {
    if (missing(json, key)) return std::nullopt;
    if (!json[key].is_string()) wrongType(key, "a text");
    return fromStd(json[key].get<std::string>());
}

bool boolOf(const Json &json, const char *key) {
    if (missing(json, key)) return false;
    if (!json[key].is_boolean()) wrongType(key, "a bool");
    return json[key].get<bool>();
}

/// The elements of a list of objects; none when missing.
QList<Json> objectsOf(const Json &json, const char *key) {
    QList<Json> out;
    if (missing(json, key)) return out;
    if (!json[key].is_array()) wrongType(key, "a list");
    for (const Json &element : json[key]) {
        // One element of another type fails the list; it is not skipped.
        if (!element.is_object()) wrongType(key, "a list of objects");
        out << element;
    }
    return out;
}

// For list elements already tested with is_number; 10.5 gives 10, -10.5 gives -10.
qint64 truncated(const Json &number) { return number.is_number_float() ? qint64(number.get<double>()) : number.get<qint64>(); }

RecipeMeta placeholderMeta(RecipeKind kind) {
    RecipeMeta meta;
    meta.coverEmoji = recipeKindEmoji(kind);
    meta.createdAt = meta.updatedAt = QDateTime::currentDateTimeUtc();
    return meta;
}

}  // namespace

// The lambda names a reference return type, since a deduced one would copy the meta and leave the
// caller a dangling reference. The result lives as long as the recipe does.
const RecipeMeta &recipeMetaOf(const AnyRecipe &recipe) {
    return std::visit([](const auto &r) -> const RecipeMeta & { return r.meta; }, recipe);
}

// Relies on the variant listing its types in the numeric order of RecipeKind; reordering either
// one mislabels recipes.
RecipeKind recipeKindOf(const AnyRecipe &recipe) { return RecipeKind(recipe.index()); }

// Lenient where the typed readers are strict: a text in place of the list gives an empty list, not
// an error.
QStringList strList(const Json &value) {
    QStringList out;
    if (!value.is_array()) return out;
    for (const Json &e : value) out << (e.is_string() ? fromStd(e.get<std::string>()) : fromStd(e.dump()));
    return out;
}

SoilRecipe soilFromJson(const RecipeMeta &meta, const Json &json) {
    SoilRecipe r;
    r.meta = meta;
    for (const Json &c : objectsOf(json, "components"))
        r.components << SoilComponent{textOf(c, "name").value_or(QStringLiteral("未命名")), realOf(c, "ratio").value_or(0), textOf(c, "notes"),
                                      boolOf(c, "is_acidifier")};
    r.phMin = realOf(json, "ph_min");
    r.phMax = realOf(json, "ph_max");
    r.drainageLevel = intOf(json, "drainage_level");
    r.organicFriendly = boolOf(json, "organic_friendly");
    return r;
}

FeedingRecipe feedingFromJson(const RecipeMeta &meta, const Json &json) {
    FeedingRecipe r;
    r.meta = meta;
    for (const Json &p : objectsOf(json, "phases")) {
        FeedingPhase phase;
        phase.name = textOf(p, "name").value_or(QStringLiteral("阶段"));
        // Only a list is read (of any length); a text such as "20-10-10" gives 0-0-0.
        if (p.contains("npk") && p["npk"].is_array()) {
            // Clears the phase's initial numbers first, or the read ones would be appended behind
            // them.
            phase.npk.clear();
            for (const Json &n : p["npk"]) {
                if (!n.is_number()) wrongType("npk", "a list of numbers");
                phase.npk << truncated(n);
            }
        }
        phase.freqDays = intOf(p, "freq_days");
        phase.doseG = realOf(p, "dose_g");
        phase.ecMs = realOf(p, "ec_ms");
        phase.notes = textOf(p, "notes");
        r.phases << phase;
    }
    r.foliarSpray = boolOf(json, "foliar_spray");
    r.organicFriendly = boolOf(json, "organic_friendly");
    r.totalCycleDays = intOf(json, "total_cycle_days");
    return r;
}

PruningRecipe pruningFromJson(const RecipeMeta &meta, const Json &json) {
    PruningRecipe r;
    r.meta = meta;
    for (const Json &s : objectsOf(json, "seasons")) {
        PruningSeason season;
        season.name = textOf(s, "name").value_or(QStringLiteral("季节"));
        // Missing months mean none, but months of a wrong type fail the recipe, unlike an npk that
        // is not a list.
        if (!missing(s, "months")) {
            if (!s["months"].is_array()) wrongType("months", "a list");
            for (const Json &m : s["months"]) {
                if (!m.is_number()) wrongType("months", "a list of numbers");
                season.months << truncated(m);
            }
        }
        // An absent intensity is passed on as null, so absent and null are treated alike.
        season.intensity = tryPruneIntensityFromDbValue(s.value("intensity", Json()));
        season.goals = strList(s.value("goals", Json()));
        season.techniques = strList(s.value("techniques", Json()));
        season.tools = strList(s.value("tools", Json()));
        season.notes = textOf(s, "notes");
        r.seasons << season;
    }
    r.maxIntensity = tryPruneIntensityFromDbValue(json.value("max_intensity", Json()));
    // The target stage is not taken from free text.
    return r;
}

RepotRecipe repotFromJson(const RecipeMeta &meta, const Json &json) {
    RepotRecipe r;
    r.meta = meta;
    r.cycleMonths = intOf(json, "cycle_months");
    r.fromPotDiameterCm = realOf(json, "from_pot_diameter_cm");
    r.toPotDiameterCm = realOf(json, "to_pot_diameter_cm");
    r.defaultSoilRecipeId = textOf(json, "default_soil_recipe_id");
    for (const Json &t : objectsOf(json, "triggers"))
        r.triggers << RepotTrigger{textOf(t, "type").value_or(QStringLiteral("custom")), realOf(t, "value"), textOf(t, "notes")};
    // Steps keep the order of the JSON list; they are not sorted by their number.
    for (const Json &s : objectsOf(json, "procedure_steps"))
        r.procedureSteps << RepotStep{intOf(s, "order").value_or(0), textOf(s, "action").value_or(QString()), textOf(s, "notes")};
    return r;
}

AnyRecipe recipeFromJson(RecipeKind kind, const RecipeMeta &meta, const Json &json) {
    // Needed because contains is false for any key of a list or a text, so such an answer would
    // otherwise pass as a soil recipe with nothing but defaults.
    if (!json.is_object()) throw ArgumentError(QStringLiteral("the recipe must be a JSON object"));
    const Json &object = json;
    switch (kind) {
    case RecipeKind::soil: return soilFromJson(meta, object);
    case RecipeKind::feeding: return feedingFromJson(meta, object);
    case RecipeKind::pruning: return pruningFromJson(meta, object);
    case RecipeKind::repot: return repotFromJson(meta, object);
    }
    // Reached only by a kind outside the four enumerators, which is read as soil.
    return soilFromJson(meta, object);
}

QString formatRecipe(const AnyRecipe &recipe) {
    return std::visit(
        [](const auto &r) -> QString {
            using T = std::decay_t<decltype(r)>;
            // The last branch takes whatever is not named, so a fifth recipe type would need its
            // own test before it.
            if constexpr (std::is_same_v<T, SoilRecipe>) return formatSoilRecipe(r);
            else if constexpr (std::is_same_v<T, FeedingRecipe>) return formatFeedingRecipe(r);
            else if constexpr (std::is_same_v<T, PruningRecipe>) return formatPruningRecipe(r);
            else return formatRepotRecipe(r);
        },
        recipe);
}

// The placeholder meta exists for this call alone; the record is dropped once its text is made.
QString renderFromJson(RecipeKind kind, const Json &json) { return formatRecipe(recipeFromJson(kind, placeholderMeta(kind), json)); }

}  // namespace tl::orchard
