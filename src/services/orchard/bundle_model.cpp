/*
 * Converts protocol bundles and adoptions between backend rows and typed records. Reading goes
 * through the shared JSON field helpers, which separate required columns from optional ones with
 * defaults. Writing through toJson is the base for the rest: the debug text and the hash are both
 * derived from its output, so a new field has to be added there to show up in either. The per-kind
 * recipe slots are reached through recipeId, which keeps callers independent of the four separate
 * fields.
 */
#include "services/orchard/bundle_model.h"

#include <QHash>

#include <utility>

#include "utils/errors.h"
#include "utils/json_fields.h"

namespace tl::orchard {

using namespace json_fields;

namespace {

/// A list's elements as text (12 → "12"); anything that is not a list reads empty.
QStringList textFormList(const Json &row, const char *key) {
    // The list [12, "a", null] reads as "12", "a", "null": elements that are not text are kept in
    // their JSON spelling instead of being dropped.
    const Json *value = present(row, key);
    QStringList out;
    if (!value || !value->is_array()) return out;
    for (const Json &element : *value) out << (element.is_string() ? fromStd(element.get<std::string>()) : fromStd(element.dump()));
    return out;
}

/// "pot" or "ground" exactly; anything else, a text in another case included, is no mode.
std::optional<PlantingMode> _parsePlantingMode(const std::optional<QString> &text) {
    return text ? plantingModeFromText(*text) : std::nullopt;
}

// An unset time becomes an explicit JSON null, so the key is still present in the object.
Json timeOrNull(const std::optional<QDateTime> &time) { return time ? Json(toStd(isoUtc(*time))) : Json(); }

/// "Name(field: value, …)" in declaration order; texts bare, everything else as JSON text.
QString debugText(const char *name, const std::vector<std::pair<const char *, Json>> &fields) {
    // A text value is printed without quotes, so title "A" and version 2 give "title: A, version:
    // 2"; unset values print as null.
    QStringList parts;
    for (const auto &[field, value] : fields)
        parts << QLatin1String(field) + QStringLiteral(": ") + (value.is_string() ? fromStd(value.get<std::string>()) : fromStd(value.dump()));
    return QLatin1String(name) + u'(' + parts.join(QStringLiteral(", ")) + u')';
}

// Hashes the serialised text. A field that operator== compares but toJson omits would not
// influence the hash, so records differing just there would collide.
size_t hashOf(const Json &json, size_t seed) { return qHash(QByteArray::fromStdString(json.dump()), seed); }

}  // namespace

// The id, title and both row times are required and make the read throw when they are missing;
// most other columns fall back to unset, zero or the record's default.
ProtocolBundleEntity ProtocolBundleEntity::fromSupabaseRow(const Json &row) {
    ProtocolBundleEntity b;
    b.id = requiredText(row, "id");
    b.authorId = optionalText(row, "author_id");
    b.isAnonymous = flag(row, "is_anonymous");
    // A row without a version counts as the first one.
    b.version = optionalInteger(row, "version").value_or(1);
    b.parentId = optionalText(row, "parent_id");
    b.title = requiredText(row, "title");
    b.description = optionalText(row, "description");
    // Without an emoji in the row, the default from the struct's initialiser stays.
    if (const auto emoji = optionalText(row, "cover_emoji")) b.coverEmoji = *emoji;
    b.applicableSpeciesIds = textFormList(row, "applicable_species_ids");
    b.applicableCultivarIds = textFormList(row, "applicable_cultivar_ids");
    b.regionCodes = textFormList(row, "region_codes");
    // The mode is checked by hand, so a value such as 3 or an unknown word leaves it unset and the
    // rest of the row is still read.
    const Json *mode = present(row, "planting_mode");
    b.plantingMode = _parsePlantingMode(mode && mode->is_string() ? std::optional(fromStd(mode->get<std::string>())) : std::nullopt);
    // The column name is built from the kind's database value, for example "soil" plus
    // "_recipe_id". toJson spells the same four keys out, so the two must stay in step for a
    // record to survive a round trip.
    for (RecipeKind kind : allRecipeKinds())
        b.recipeId(kind) = optionalText(row, toStd(recipeKindDbValue(kind) + QStringLiteral("_recipe_id")).c_str());
    b.isPublished = flag(row, "is_published");
    b.isVerified = flag(row, "is_verified");
    b.publishedAt = optionalTime(row, "published_at");
    b.aiSourceModelId = optionalText(row, "ai_source_model_id");
    b.adoptionCount = optionalInteger(row, "adoption_count").value_or(0);
    b.favoriteCount = optionalInteger(row, "favorite_count").value_or(0);
    b.ratingCount = optionalInteger(row, "rating_count").value_or(0);
    b.ratingAvg = optionalNumber(row, "rating_avg");
    b.createdAt = requiredTime(row, "created_at");
    b.updatedAt = requiredTime(row, "updated_at");
    return b;
}

Json ProtocolBundleEntity::toJson() const {
    // The list of key and value pairs becomes a JSON object. Unset modes and times are written as
    // null instead of being left out, because toString looks up each key and fails on a missing
    // one.
    return Json{
        {"id", id},
        {"author_id", authorId},
        {"is_anonymous", isAnonymous},
        {"version", version},
        {"parent_id", parentId},
        {"title", title},
        {"description", description},
        {"cover_emoji", coverEmoji},
        {"applicable_species_ids", applicableSpeciesIds},
        {"applicable_cultivar_ids", applicableCultivarIds},
        {"region_codes", regionCodes},
        {"planting_mode", plantingMode ? Json(toStd(plantingModeText(*plantingMode))) : Json()},
        {"soil_recipe_id", soilRecipeId},
        {"feeding_recipe_id", feedingRecipeId},
        {"pruning_recipe_id", pruningRecipeId},
        {"repot_recipe_id", repotRecipeId},
        {"is_published", isPublished},
        {"is_verified", isVerified},
        {"published_at", timeOrNull(publishedAt)},
        {"ai_source_model_id", aiSourceModelId},
        {"adoption_count", adoptionCount},
        {"favorite_count", favoriteCount},
        {"rating_count", ratingCount},
        {"rating_avg", ratingAvg},
        {"created_at", isoUtc(createdAt)},
        {"updated_at", isoUtc(updatedAt)},
    };
}

QString ProtocolBundleEntity::toString() const {
    const Json j = toJson();
    // Pairs the printed field name with its column key; the order here is the order of the debug
    // text.
    static const std::pair<const char *, const char *> names[] = {
        {"id", "id"}, {"authorId", "author_id"}, {"isAnonymous", "is_anonymous"}, {"version", "version"},
        {"parentId", "parent_id"}, {"title", "title"}, {"description", "description"}, {"coverEmoji", "cover_emoji"},
        {"applicableSpeciesIds", "applicable_species_ids"}, {"applicableCultivarIds", "applicable_cultivar_ids"},
        {"regionCodes", "region_codes"}, {"plantingMode", "planting_mode"}, {"soilRecipeId", "soil_recipe_id"},
        {"feedingRecipeId", "feeding_recipe_id"}, {"pruningRecipeId", "pruning_recipe_id"}, {"repotRecipeId", "repot_recipe_id"},
        {"isPublished", "is_published"}, {"isVerified", "is_verified"}, {"publishedAt", "published_at"},
        {"aiSourceModelId", "ai_source_model_id"}, {"adoptionCount", "adoption_count"}, {"favoriteCount", "favorite_count"},
        {"ratingCount", "rating_count"}, {"ratingAvg", "rating_avg"}, {"createdAt", "created_at"}, {"updatedAt", "updated_at"}};
    std::vector<std::pair<const char *, Json>> fields;
    // at() throws when a key is absent, so renaming a key in toJson without changing the table
    // above breaks toString at run time.
    for (const auto &[field, key] : names) fields.emplace_back(field, j.at(key));
    return debugText("ProtocolBundleEntity", fields);
}

const std::optional<QString> &ProtocolBundleEntity::recipeId(RecipeKind kind) const {
    switch (kind) {
    case RecipeKind::soil: return soilRecipeId;
    case RecipeKind::feeding: return feedingRecipeId;
    case RecipeKind::pruning: return pruningRecipeId;
    case RecipeKind::repot: return repotRecipeId;
    }
    // Reached for a value outside the cases above. A kind added to the enum needs its own case, or
    // it would share the soil slot for reading and writing.
    return soilRecipeId;
}

std::optional<QString> &ProtocolBundleEntity::recipeId(RecipeKind kind) {
    // The cast is valid because this overload runs on a non-const object. as_const selects the
    // const overload; without it the call would recurse into itself.
    return const_cast<std::optional<QString> &>(std::as_const(*this).recipeId(kind));
}

// Unset slots are skipped, so a bundle with soil and pruning recipes gives two ids. The same id in
// two slots appears twice and counts twice in recipeCount.
QStringList ProtocolBundleEntity::referencedRecipeIds() const {
    QStringList ids;
    for (RecipeKind kind : allRecipeKinds())
        if (recipeId(kind)) ids << *recipeId(kind);
    return ids;
}

// The detach time is the one column that may stay unset; a missing version reads as 1, and the
// other columns are required.
ProtocolBundleAdoption ProtocolBundleAdoption::fromSupabaseRow(const Json &row) {
    ProtocolBundleAdoption a;
    a.id = requiredText(row, "id");
    a.userId = requiredText(row, "user_id");
    a.treeId = requiredText(row, "tree_id");
    a.bundleId = requiredText(row, "bundle_id");
    a.bundleVersion = optionalInteger(row, "bundle_version").value_or(1);
    a.adoptedAt = requiredTime(row, "adopted_at");
    a.detachedAt = optionalTime(row, "detached_at");
    return a;
}

Json ProtocolBundleAdoption::toJson() const {
    return Json{{"id", id},
                {"user_id", userId},
                {"tree_id", treeId},
                {"bundle_id", bundleId},
                {"bundle_version", bundleVersion},
                {"adopted_at", isoUtc(adoptedAt)},
                {"detached_at", timeOrNull(detachedAt)}};
}

QString ProtocolBundleAdoption::toString() const {
    const Json j = toJson();
    // operator[] on a const object requires the key to exist; toJson writes all seven keys, a null
    // detach time included.
    return debugText("ProtocolBundleAdoption", {{"id", j["id"]},
                                                {"userId", j["user_id"]},
                                                {"treeId", j["tree_id"]},
                                                {"bundleId", j["bundle_id"]},
                                                {"bundleVersion", j["bundle_version"]},
                                                {"adoptedAt", j["adopted_at"]},
                                                {"detachedAt", j["detached_at"]}});
}

// Declared in the records' own namespace so that QHash and QSet find these overloads by
// argument-dependent lookup.
size_t qHash(const ProtocolBundleEntity &bundle, size_t seed) { return hashOf(bundle.toJson(), seed); }
size_t qHash(const ProtocolBundleAdoption &adoption, size_t seed) { return hashOf(adoption.toJson(), seed); }

}  // namespace tl::orchard
