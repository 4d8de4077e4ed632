/*
 * Reads species and cultivars from locally stored dictionary rows and adds new cultivars through
 * the backend. Reads first await the table's readiness, except the species watch, then parse each
 * row's JSON into an entity; lists skip unreadable rows and come out in a fixed order. A created
 * cultivar goes to the backend first, and the returned row is then written into the local table so
 * that later reads find it. The repositories keep no cache: each read goes to the local database
 * again.
 */
#include "services/orchard/species_dictionary.h"

#include <algorithm>
#include <cmath>

#include "services/orchard/row_decoding.h"
#include "services/orchard/tree_entity.h"
#include "services/supabase/backend_client.h"
#include "services/sync/local_database.h"
#include "utils/errors.h"
#include "utils/json_fields.h"

namespace tl::orchard {
namespace {

// Marked noreturn so that a check can end in it without a return of its own. Inside the list
// decoders the exception only drops the row concerned, and its message goes to the log.
[[noreturn]] void fail(const QString &message) { throw ArgumentError(message); }

using json_fields::flag;
using json_fields::present;
using json_fields::textList;
QString text(const Json &json, const char *key) { return json_fields::requiredText(json, key); }
std::optional<QString> optText(const Json &json, const char *key) { return json_fields::optionalText(json, key); }
QDateTime time(const Json &json, const char *key) { return json_fields::requiredTime(json, key); }
// Drops the fraction toward zero: 300.9 gives 300 and -1.5 gives -1. A number written as text is
// refused, unlike in the reader for model answers.
int truncated(const Json &v, const char *key) {
    if (!v.is_number()) fail(QStringLiteral("%1 must be a number").arg(QLatin1String(key)));
    return static_cast<int>(std::trunc(v.get<double>()));
}
// Absent gives none, but a present value of the wrong kind still throws and fails the entity.
std::optional<int> optInt(const Json &json, const char *key) {
    const Json *v = present(json, key);
    return v ? std::optional(truncated(*v, key)) : std::nullopt;
}
// Gives text such as "SpeciesEntity(id: 7, canonicalName: apple)" from the toJson keys, so the
// printed names follow those keys and need no list of their own.
QString debug(const Json &json, const char *type) {
    // Fields by name in declaration order (the JSON keys are the names in snake case).
    auto fieldName = [](const std::string &key) {
        QString name;
        bool upper = false;
        for (char ch : key) {
            // The underscore itself is not written; it only raises the next letter, so
            // "display_name_zh" becomes "displayNameZh".
            if (ch == '_') {
                upper = true;
                continue;
            }
            name += upper ? QChar::fromLatin1(ch).toUpper() : QChar::fromLatin1(ch);
            upper = false;
        }
        return name;
    };
    QStringList parts;
    // Strings are printed bare, without quotes or escapes; other kinds are printed as their JSON,
    // such as true or ["a","b"].
    for (auto it = json.begin(); it != json.end(); ++it)
        parts << fieldName(it.key()) + QStringLiteral(": ") + (it->is_string() ? fromStd(it->get<std::string>()) : fromStd(it->dump()));
    return QLatin1String(type) + QLatin1Char('(') + parts.join(QStringLiteral(", ")) + QLatin1Char(')');
}

// The three sort keys of cultivars, read from a raw row.
struct CultivarKey {
    bool unspecified;
    bool verified;
    QString name;
};
// Lenient on purpose of ordering: a missing flag or one of another kind counts as false and a
// missing name as empty, so building a key does not fail on an odd field.
CultivarKey cultivarKey(const Json &row) {
    auto boolean = [&](const char *k) { return row.contains(k) && row[k].is_boolean() && row[k].get<bool>(); };
    QString name = row.contains("display_name_zh") && row["display_name_zh"].is_string()
                       ? fromStd(row["display_name_zh"].get<std::string>())
                       : QString();
    return {boolean("is_unspecified"), boolean("is_verified"), name};
}
// The unspecified entry comes first, then verified before unverified, then by name. An unverified
// "A" therefore follows a verified "B". Equal keys must give false both ways, as std::stable_sort
// requires.
bool cultivarBefore(const CultivarKey &a, const CultivarKey &b) {
    if (a.unspecified != b.unspecified) return a.unspecified;
    if (a.verified != b.verified) return a.verified;
    return QString::compare(a.name, b.name, Qt::CaseSensitive) < 0;  // code units, no collation
}

// Shared by listAll and watchSpecies, so a list read once and a watched one have the same rows and
// order.
QList<SpeciesEntity> decodeSpecies(const QList<LocalDictionaryRow> &rows) {
    QList<SpeciesEntity> list = decodeReadableRows<SpeciesEntity>(
        rows,
        [](const LocalDictionaryRow &row) {
            auto json = parseJson(row.entityJson);
            // Thrown into decodeReadableRows, which logs it; the row id in the message is what
            // identifies the bad row there.
            if (!json) fail(QStringLiteral("Species %1 holds unreadable JSON").arg(row.id));
            return SpeciesEntity::fromJson(*json);
        },
        "species");
    sortSpecies(list);
    return list;
}

}  // namespace

// Any required field that cannot be read throws, so no half-filled species leaves this method.
// Callers decide what that means: lists skip the row, getById lets the error through.
SpeciesEntity SpeciesEntity::fromJson(const Json &json) {
    SpeciesEntity s;
    s.id = text(json, "id");
    s.canonicalName = text(json, "canonical_name");
    s.displayNameZh = text(json, "display_name_zh");
    s.displayNameEn = optText(json, "display_name_en");
    // Assigned only when present, so the default declared in the struct survives a row without an
    // emoji.
    if (auto emoji = optText(json, "emoji")) s.emoji = *emoji;
    s.imagePath = optText(json, "image_path");
    s.aliases = textList(json, "aliases");
    s.isVerified = flag(json, "is_verified");
    s.createdBy = optText(json, "created_by");
    s.createdAt = time(json, "created_at");
    s.updatedAt = time(json, "updated_at");
    return s;
}

// Uses the same keys as fromJson, with times written as ISO text. toString prints from this
// object, so a new field has to be added here and in fromJson to be kept and shown.
Json SpeciesEntity::toJson() const {
    return Json{{"id", id},
                {"canonical_name", canonicalName},
                {"display_name_zh", displayNameZh},
                {"display_name_en", displayNameEn},
                {"emoji", emoji},
                {"image_path", imagePath},
                {"aliases", aliases},
                {"is_verified", isVerified},
                {"created_by", createdBy},
                {"created_at", isoDateTimeText(createdAt)},
                {"updated_at", isoDateTimeText(updatedAt)}};
}
QString SpeciesEntity::toString() const { return debug(toJson(), "SpeciesEntity"); }

// Besides building entities, this serves readRows as the test of whether a row is usable, so a
// stricter check here also hides more rows from the cultivar lists.
CultivarEntity CultivarEntity::fromJson(const Json &json) {
    CultivarEntity c;
    c.id = text(json, "id");
    c.speciesId = text(json, "species_id");
    c.canonicalName = text(json, "canonical_name");
    c.displayNameZh = text(json, "display_name_zh");
    c.displayNameEn = optText(json, "display_name_en");
    c.aliases = textList(json, "aliases");
    c.chillHoursMin = optInt(json, "chill_hours_min");
    c.chillHoursMax = optInt(json, "chill_hours_max");
    c.originRegion = optText(json, "origin_region");
    // An absent month list leaves the field empty. A value that is not a list, or one entry that
    // is not a number, fails the whole cultivar.
    if (const Json *months = present(json, "ripening_month")) {
        if (!months->is_array()) fail(QStringLiteral("ripening_month must be a list"));
        for (const Json &m : *months) c.ripeningMonth << truncated(m, "ripening_month");
    }
    c.notes = optText(json, "notes");
    c.isUnspecified = flag(json, "is_unspecified");
    c.isVerified = flag(json, "is_verified");
    c.createdBy = optText(json, "created_by");
    c.createdAt = time(json, "created_at");
    c.updatedAt = time(json, "updated_at");
    c.imagePath = optText(json, "image_path");
    return c;
}

Json CultivarEntity::toJson() const {
    // Starts as an array so that a cultivar without months writes [] rather than null.
    Json months = Json::array();
    for (int m : ripeningMonth) months.push_back(m);
    return Json{{"id", id},
                {"species_id", speciesId},
                {"canonical_name", canonicalName},
                {"display_name_zh", displayNameZh},
                {"display_name_en", displayNameEn},
                {"aliases", aliases},
                {"chill_hours_min", chillHoursMin},
                {"chill_hours_max", chillHoursMax},
                {"origin_region", originRegion},
                {"ripening_month", months},
                {"notes", notes},
                {"is_unspecified", isUnspecified},
                {"is_verified", isVerified},
                {"created_by", createdBy},
                {"created_at", isoDateTimeText(createdAt)},
                {"updated_at", isoDateTimeText(updatedAt)},
                {"image_path", imagePath}};
}
QString CultivarEntity::toString() const { return debug(toJson(), "CultivarEntity"); }

// Verified species come first, so when a list in this order goes to
// SpeciesClassifier::lookupExact, a verified species wins a name it shares with an unverified one.
// Rows with equal flag and name keep their incoming order.
void sortSpecies(QList<SpeciesEntity> &species) {
    std::stable_sort(species.begin(), species.end(), [](const SpeciesEntity &a, const SpeciesEntity &b) {
        if (a.isVerified != b.isVerified) return a.isVerified;
        // Compares code units, which is the same on every device whatever its locale. Chinese
        // names thus follow their Unicode values, not pinyin: 桃 (U+6843) comes before 苹果 (U+82F9).
        return QString::compare(a.displayNameZh, b.displayNameZh, Qt::CaseSensitive) < 0;
    });
}

// ---- species ---------------------------------------------------------------------------------

SpeciesRepository::SpeciesRepository(LocalDatabase *db, EnsureTableReady ensureReady)
    : _db(db), _ensureReady(std::move(ensureReady)) {}

// The readiness wait has to come before the read, or the list could reflect a table that is not
// filled yet. The repository must outlive the task, as its members are used after each suspension.
QCoro::Task<QList<SpeciesEntity>> SpeciesRepository::listAll() const {
    co_await _ensureReady(QString::fromLatin1(kSpeciesTable));
    co_return decodeSpecies(co_await _db->listDictionaryRows(QString::fromLatin1(kSpeciesTable)));
}

// Stricter than listAll: if the wanted row is unreadable this throws, so the caller can tell a
// broken species from an unknown one, which gives none.
QCoro::Task<std::optional<SpeciesEntity>> SpeciesRepository::getById(QString id) const {
    co_await _ensureReady(QString::fromLatin1(kSpeciesTable));
    const QList<LocalDictionaryRow> rows = co_await _db->listDictionaryRows(QString::fromLatin1(kSpeciesTable));
    for (const auto &row : rows) {
        // Matches on the row's own id column before parsing, so unreadable rows of other species
        // cannot disturb the lookup.
        if (row.id != id) continue;
        auto json = parseJson(row.entityJson);
        if (!json) fail(QStringLiteral("Species %1 holds unreadable JSON").arg(row.id));
        co_return SpeciesEntity::fromJson(*json);
    }
    co_return std::nullopt;
}

// Does not wait for readiness; the callback gets whatever rows the watch reports. Both callbacks
// are moved into the handler, so what they capture must stay valid for as long as it can be
// called.
std::unique_ptr<LocalDatabaseWatch> SpeciesRepository::watchSpecies(std::function<void(const QList<SpeciesEntity> &)> onSpecies,
                                                                    std::function<void(const QString &)> onError) const {
    return _db->watchDictionaryRows(QString::fromLatin1(kSpeciesTable),
                                    [onSpecies = std::move(onSpecies), onError = std::move(onError)](const QList<LocalDictionaryRow> &rows) {
                                        // Covers the callback as well as the decoding: an
                                        // exception thrown by onSpecies itself arrives at onError.
                                        // A single unreadable row does not, since decodeSpecies
                                        // has already skipped it.
                                        try {
                                            onSpecies(decodeSpecies(rows));
                                        } catch (const std::exception &error) {
                                            // onError is optional, and calling an empty
                                            // std::function would throw out of this handler.
                                            if (onError) onError(QString::fromUtf8(error.what()));
                                        }
                                    });
}

// ---- cultivars -------------------------------------------------------------------------------

CultivarRepository::CultivarRepository(LocalDatabase *db, EnsureTableReady ensureReady, BackendClient *client)
    : _db(db), _ensureReady(std::move(ensureReady)), _client(client) {}

// Returns raw JSON instead of entities, but only rows that have passed a full trial decode.
// getById and listBySpecies rely on this when they call fromJson again without a catch.
QCoro::Task<QList<Json>> CultivarRepository::readRows() const {
    co_await _ensureReady(QString::fromLatin1(kCultivarsTable));
    const QList<LocalDictionaryRow> rows = co_await _db->listDictionaryRows(QString::fromLatin1(kCultivarsTable));
    co_return decodeReadableRows<Json>(
        rows,
        [](const LocalDictionaryRow &row) {
            auto json = parseJson(row.entityJson);
            // Valid JSON is not enough: text such as [1] or null parses, yet the field lookups
            // that follow need an object.
            if (!json || !json->is_object()) fail(QStringLiteral("Cultivar %1 holds unreadable JSON").arg(row.id));
            // A row whose fields do not decode is as unreadable as one that is not JSON.
            (void)CultivarEntity::fromJson(*json);
            return std::move(*json);
        },
        "cultivar");
}

// Goes through readRows, so an unreadable cultivar gives none here, where the species lookup would
// throw. The id compared is the one inside the JSON, not the row's id column.
QCoro::Task<std::optional<CultivarEntity>> CultivarRepository::getById(QString id) const {
    const QList<Json> rows = co_await readRows();
    for (const Json &row : rows)
        if (row.contains("id") && row["id"].is_string() && fromStd(row["id"].get<std::string>()) == id)
            co_return CultivarEntity::fromJson(row);
    co_return std::nullopt;
}

// Sorts all cultivars first and filters afterwards; filtering keeps the order, so the result is
// sorted too. An unknown species id gives an empty list, not an error.
QCoro::Task<QList<CultivarEntity>> CultivarRepository::listBySpecies(QString speciesId) const {
    QList<Json> rows = co_await readRows();
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Json &a, const Json &b) { return cultivarBefore(cultivarKey(a), cultivarKey(b)); });
    QList<CultivarEntity> out;
    // The checks for presence and kind come before the lookup and conversion, both of which need
    // them.
    for (const Json &row : rows)
        if (row.contains("species_id") && row["species_id"].is_string()
            && fromStd(row["species_id"].get<std::string>()) == speciesId)
            out << CultivarEntity::fromJson(row);
    co_return out;
}

// Order matters: sign-in check, backend call, check of the answer, local patch. A refusal by the
// backend throws before the local table is touched.
QCoro::Task<CultivarEntity> CultivarRepository::create(NewCultivar cultivar) const {
    // A missing client counts as signed out, so the check below also guards the later use of the
    // pointer.
    const std::optional<QString> user = _client ? _client->currentUserId() : std::nullopt;
    if (!user || user->isEmpty()) throw StateError(QStringLiteral("Cannot create a cultivar while signed out"));
    // The backend's procedure makes the row: the id, the author (the signed-in user) and the
    // unverified, real-cultivar flags are its own, never the caller's. Straight to the backend,
    // not through the outbox: the caller shows a refusal at once.
    Json args{{"p_species_id", cultivar.speciesId},
              {"p_canonical_name", cultivar.canonicalName},
              {"p_display_name_zh", cultivar.displayNameZh},
              {"p_display_name_en", cultivar.displayNameEn ? Json(*cultivar.displayNameEn) : Json()},
              {"p_notes", cultivar.notes ? Json(*cultivar.notes) : Json()}};
    const Json stored = co_await _client->rpc(QStringLiteral("create_cultivar"), args);
    // Must come before the patch, which reads the id with value(), a call that throws on anything
    // but an object.
    if (!stored.is_object()) throw StateError(QStringLiteral("create_cultivar answered without the new cultivar"));
    // Puts the new row into the local table at once, so a listBySpecies right after this finds it
    // without waiting for a pull.
    co_await patchDictionary(stored);
    co_return CultivarEntity::fromJson(stored);
}

// Adds or replaces one row by writing the table back in full: existing rows a and b with a new b
// give a and the new b, never two rows for b.
QCoro::Task<void> CultivarRepository::patchDictionary(Json row) const {
    // The dictionary's version stays: the next pull that finds a newer one replaces the patch
    // with the backend's copy of the table.
    const QString table = QString::fromLatin1(kCultivarsTable);
    const QString id = fromStd(row.value("id", std::string()));
    QList<LocalDictionaryRowsCompanion> rows;
    // Existing rows are carried over with their text unparsed, so even a row the lists skip as
    // unreadable survives the patch. Leaving a row out here would remove it from the written set.
    for (const LocalDictionaryRow &existing : co_await _db->listDictionaryRows(table))
        if (existing.id != id) rows << LocalDictionaryRowsCompanion::insert(table, existing.id, existing.entityJson);
    // Appended last whatever its name; listBySpecies sorts on reading, so the stored position
    // matters only between equal keys.
    rows << LocalDictionaryRowsCompanion::insert(table, id, fromStd(row.dump()));
    co_await _db->replaceDictionary(rows, table);
}

}  // namespace tl::orchard
