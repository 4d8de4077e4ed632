/*
 * Turns rows of the pest dictionary into records, and records into JSON and text. The row readers
 * throw when a required value is missing but give many optional columns a default, so a sparse row
 * still loads. The text form is built from the JSON form, so a field added to a record's toJson
 * appears in its toString as well.
 */
#include "services/orchard/pest_entity.h"

#include <cmath>

#include "services/orchard/tree_entity.h"
#include "utils/errors.h"
#include "utils/json_fields.h"

namespace tl::orchard {

using namespace json_fields;

namespace pest_rows {

QStringList lenientTextList(const Json &row, const char *key) {
    const Json *value = present(row, key);
    if (!value || !value->is_array()) return {};
    QStringList out;
    // Strings are taken directly because dump() would put quotes around them: ["mite", 5] gives
    // "mite" and "5".
    for (const Json &element : *value) out << (element.is_string() ? fromStd(element.get<std::string>()) : fromStd(element.dump()));
    return out;
}

qint64 wholeNumber(const Json &row, const char *key, qint64 fallback) { return optionalInteger(row, key).value_or(fallback); }

QString describe(const char *className, const Json &json) {
    QStringList parts;
    // Works on whatever keys the JSON holds, with string values unquoted, as in "PestEntity(id:
    // p1, ...)".
    for (auto it = json.begin(); it != json.end(); ++it)
        parts << fromStd(it.key()) + QStringLiteral(": ") + (it->is_string() ? fromStd(it->get<std::string>()) : fromStd(it->dump()));
    return QLatin1String(className) + u'(' + parts.join(QStringLiteral(", ")) + u')';
}

Json timeJson(const std::optional<QDateTime> &time) { return time ? Json(isoDateTimeText(*time)) : Json(nullptr); }

}  // namespace pest_rows

namespace {

// Keeps an absent number apart from a real 0, which a plain int with a fallback could not do.
std::optional<int> optInt(const Json &row, const char *key) {
    const auto value = optionalInteger(row, key);
    return value ? std::optional(int(*value)) : std::nullopt;
}

}  // namespace

PestEntity PestEntity::fromSupabaseRow(const Json &row) {
    PestEntity p;
    p.id = requiredText(row, "id");
    p.canonicalName = requiredText(row, "canonical_name");
    p.displayNameZh = requiredText(row, "display_name_zh");
    p.displayNameEn = optionalText(row, "display_name_en");
    // A missing or unknown kind is read as insect instead of rejecting the row.
    p.kind = tryPestKindFromDbValue(optionalText(row, "kind")).value_or(PestKind::insect);
    p.category = optionalText(row, "category");
    // Assigned only when the row has one, so the record's default emoji survives a missing value.
    if (auto e = optionalText(row, "emoji")) p.emoji = *e;
    p.aliases = pest_rows::lenientTextList(row, "aliases");
    p.symptoms = optionalText(row, "symptoms");
    p.affectedParts = pest_rows::lenientTextList(row, "affected_parts");
    // A missing column or one that is not an array leaves the list empty, but a single element
    // that is not a number makes the whole row fail. Fractions are cut toward zero, so 6.9 becomes
    // 6.
    if (const Json *months = present(row, "season_months"); months && months->is_array()) {
        for (const Json &m : *months) {
            if (!m.is_number()) throw ArgumentError(QStringLiteral("season_months must hold numbers"));
            p.seasonMonths << int(std::trunc(m.get<double>()));
        }
    }
    p.severityDefault = optInt(row, "severity_default");
    p.referencePhotoUrls = pest_rows::lenientTextList(row, "reference_photo_urls");
    p.isVerified = flag(row, "is_verified");
    p.createdBy = optionalText(row, "created_by");
    p.createdAt = requiredTime(row, "created_at");
    p.updatedAt = requiredTime(row, "updated_at");
    return p;
}

Json PestEntity::toJson() const {
    // Starting from an explicit array makes a pest without months come out as [] and not as null.
    Json months = Json::array();
    for (int m : seasonMonths) months.push_back(m);
    return Json{{"id", id},
                {"canonicalName", canonicalName},
                {"displayNameZh", displayNameZh},
                {"displayNameEn", displayNameEn},
                {"kind", dbValue(kind)},
                {"category", category},
                {"emoji", emoji},
                {"aliases", aliases},
                {"symptoms", symptoms},
                {"affectedParts", affectedParts},
                {"seasonMonths", months},
                {"severityDefault", severityDefault},
                {"referencePhotoUrls", referencePhotoUrls},
                {"isVerified", isVerified},
                {"createdBy", createdBy},
                {"createdAt", isoDateTimeText(createdAt)},
                {"updatedAt", isoDateTimeText(updatedAt)}};
}

QString PestEntity::toString() const { return pest_rows::describe("PestEntity", toJson()); }

SpeciesPestEntity SpeciesPestEntity::fromSupabaseRow(const Json &row) {
    SpeciesPestEntity s;
    s.id = requiredText(row, "id");
    s.speciesId = requiredText(row, "species_id");
    s.cultivarId = optionalText(row, "cultivar_id");
    s.pestId = requiredText(row, "pest_id");
    // Susceptibility has no fallback: without this check a missing value would be stored as the
    // field's initial 0 and look like a real rating.
    const auto susceptibility = optionalInteger(row, "susceptibility");
    if (!susceptibility) throw ArgumentError(QStringLiteral("Missing required key: susceptibility"));
    s.susceptibility = int(*susceptibility);
    s.notes = optionalText(row, "notes");
    // A row without a count is taken to have one contributor, the same as the field's own default.
    s.contributorCount = int(pest_rows::wholeNumber(row, "contributor_count", 1));
    s.isVerified = flag(row, "is_verified");
    return s;
}

Json SpeciesPestEntity::toJson() const {
    return Json{{"id", id},
                {"speciesId", speciesId},
                {"cultivarId", cultivarId},
                {"pestId", pestId},
                {"susceptibility", susceptibility},
                {"notes", notes},
                {"contributorCount", contributorCount},
                {"isVerified", isVerified}};
}

QString SpeciesPestEntity::toString() const { return pest_rows::describe("SpeciesPestEntity", toJson()); }

}  // namespace tl::orchard
