/*
 * Converts care-profile rows between JSON and typed values, and resolves a tree's profile from
 * several competing sources. Decoding checks each key and throws on bad input, while encoding
 * writes every key so that the debug text and the hashes can be built from the same JSON. The
 * aggregate and submission types share base-class readers and writers, and each concrete type adds
 * just its own id key. The resolver first awaits its lookups and then hands the results to a
 * static function that does no I/O, picks a value per field and derives the two AI flags.
 */
#include "services/orchard/species_profile_model.h"

#include <QHashFunctions>

#include <cmath>

#include "utils/errors.h"
#include "utils/json_fields.h"

namespace tl::orchard {
namespace {

using json_fields::present;

// Being noreturn lets sourceFromJson end on this call without a return statement.
[[noreturn]] void fail(const QString &message) { throw ArgumentError(message); }

// None when present finds nothing; otherwise the value must be a JSON number, and an integer such
// as 6 is accepted and widened to 6.0. A string such as "6" throws instead of being parsed.
std::optional<double> number(const Json &json, const char *key) {
    const Json *v = present(json, key);
    if (!v) return std::nullopt;
    if (!v->is_number()) fail(QStringLiteral("%1 must be a number").arg(QLatin1String(key)));
    return v->get<double>();
}

/// Aggregates: the number elements of an array, in order; nothing usable gives none.
std::optional<QList<double>> lenientThresholds(const Json &json) {
    // Bad data here never throws, unlike the scalar fields of the same row: [1, "x", 4] gives [1,
    // 4], while a non-array or ["x"] gives none.
    const Json *v = present(json, "stage_thresholds");
    if (!v || !v->is_array()) return std::nullopt;
    QList<double> out;
    for (const Json &e : *v)
        if (e.is_number()) out << e.get<double>();
    // An engaged but empty list would count as a value in hasAnyValue and fieldOf, so a row
    // without usable thresholds has to become none.
    if (out.isEmpty()) return std::nullopt;
    return out;
}

/// Submissions: every element must be a number; an empty array stays empty.
std::optional<QList<double>> strictThresholds(const Json &json) {
    // The empty list that this can return is a set value: in resolveSources a submission holding
    // [] wins over the thresholds of both aggregates.
    const Json *v = present(json, "stage_thresholds");
    if (!v) return std::nullopt;
    if (!v->is_array()) fail(QStringLiteral("stage_thresholds must be a list"));
    QList<double> out;
    for (const Json &e : *v) {
        if (!e.is_number()) fail(QStringLiteral("stage_thresholds must hold numbers only"));
        out << e.get<double>();
    }
    return out;
}

// The strict flag affects the thresholds alone; the four numbers throw on a wrong kind in either
// mode.
void readFields(ProfileFields &f, const Json &json, bool strict) {
    f.sunlightHoursMin = number(json, "sunlight_hours_min");
    f.sunlightHoursMax = number(json, "sunlight_hours_max");
    f.lightIntensityStars = number(json, "light_intensity_stars");
    f.wateringStars = number(json, "watering_stars");
    f.careTips = json_fields::optionalText(json, "care_tips");
    f.stageThresholds = strict ? strictThresholds(json) : lenientThresholds(json);
}

// An unset time becomes an explicit null, so the key stays in the row.
Json optTime(const std::optional<QDateTime> &t) { return t ? Json(isoDateTimeText(*t)) : Json(nullptr); }
// Keeps unset and empty apart: none becomes null, an empty list becomes [].
Json thresholdsJson(const std::optional<QList<double>> &t) {
    if (!t) return nullptr;
    Json out = Json::array();
    for (double d : *t) out.push_back(d);
    return out;
}

// Writes all six keys whether set or not, unlike SubmissionDraft::toMap, which leaves unset ones
// out. The key names must match those in readFields for a row to survive a round trip.
void writeFields(Json &json, const ProfileFields &f) {
    json["sunlight_hours_min"] = f.sunlightHoursMin;
    json["sunlight_hours_max"] = f.sunlightHoursMax;
    json["light_intensity_stars"] = f.lightIntensityStars;
    json["watering_stars"] = f.wateringStars;
    json["care_tips"] = f.careTips;
    json["stage_thresholds"] = thresholdsJson(f.stageThresholds);
}

AggregateSource sourceFromJson(const Json &json) {
    const std::optional<QString> text = json_fields::optionalText(json, "source");
    // An absent source reads as ai, the same default as the member's initializer.
    if (!text) return AggregateSource::ai;
    // Compares against aggregateSourceText, so each spelling lives in one place. A new enumerator
    // has to be added to this list as well as to that switch, or its text is rejected below.
    for (AggregateSource s : {AggregateSource::ai, AggregateSource::community, AggregateSource::mixed})
        if (aggregateSourceText(s) == *text) return s;
    fail(QStringLiteral("unknown aggregate source \"%1\"").arg(*text));
}

// Fills the part common to both aggregate types; the caller reads its own id key. Here updated_at
// is mandatory, while the other keys may be absent.
void readAggregate(ProfileAggregate &a, const Json &json) {
    readFields(a, json, false);
    const Json *count = present(json, "sample_count");
    if (count && !count->is_number()) fail(QStringLiteral("sample_count must be a number"));
    // The count is read as a double and cut toward zero, so 3.0 gives 3 and 3.9 also gives 3. An
    // absent count is 0, which is one of the conditions of isFailureMarker.
    a.sampleCount = count ? int(std::trunc(count->get<double>())) : 0;
    a.source = sourceFromJson(json);
    a.aiGeneratedAt = json_fields::optionalTime(json, "ai_generated_at");
    a.aiModel = json_fields::optionalText(json, "ai_model");
    a.updatedAt = json_fields::requiredTime(json, "updated_at");
}

// The caller supplies the name of the id key, since that is the one key in which the two aggregate
// rows differ.
Json aggregateJson(const char *idKey, const QString &id, const ProfileAggregate &a) {
    Json json{{idKey, id}};
    writeFields(json, a);
    json["sample_count"] = a.sampleCount;
    json["source"] = aggregateSourceText(a.source);
    json["ai_generated_at"] = optTime(a.aiGeneratedAt);
    json["ai_model"] = a.aiModel;
    json["updated_at"] = isoDateTimeText(a.updatedAt);
    return json;
}

// Counterpart of readAggregate for user rows, with strict thresholds: one non-number element
// rejects the whole submission.
void readSubmission(ProfileSubmission &s, const Json &json) {
    s.id = json_fields::requiredText(json, "id");
    s.userId = json_fields::requiredText(json, "user_id");
    readFields(s, json, true);
    s.isShared = json_fields::flag(json, "is_shared");
    s.sharedAt = json_fields::optionalTime(json, "shared_at");
    // An absent weight means 1.0, but an explicit 0 is kept, because value_or looks at presence
    // and not at the number.
    s.weight = number(json, "weight").value_or(1.0);
    s.createdAt = json_fields::requiredTime(json, "created_at");
    s.updatedAt = json_fields::requiredTime(json, "updated_at");
}

Json submissionJson(const char *idKey, const QString &targetId, const ProfileSubmission &s) {
    Json json{{"id", s.id}, {"user_id", s.userId}, {idKey, targetId}};
    writeFields(json, s);
    json["is_shared"] = s.isShared;
    json["shared_at"] = optTime(s.sharedAt);
    json["weight"] = s.weight;
    json["created_at"] = isoDateTimeText(s.createdAt);
    json["updated_at"] = isoDateTimeText(s.updatedAt);
    return json;
}

// Strings are printed without quotes and everything else as JSON text, giving for example
// UserSpeciesSubmission(id: a1, is_shared: false, shared_at: null).
QString debugText(const char *type, const Json &json) {
    QStringList parts;
    for (auto it = json.begin(); it != json.end(); ++it)
        parts << fromStd(it.key()) + QStringLiteral(": ") + (it->is_string() ? fromStd(it->get<std::string>()) : fromStd(it->dump()));
    return QLatin1String(type) + u'(' + parts.join(QStringLiteral(", ")) + u')';
}

// Hashes the serialized text, so a field influences the hash only if toJson writes it. Each call
// builds and dumps the full JSON, which makes hashing far costlier than hashing an id.
size_t hashJson(const Json &json, size_t seed) { return ::qHash(QByteArray::fromStdString(json.dump()), seed); }

}  // namespace

QString aggregateSourceText(AggregateSource source) {
    switch (source) {
    case AggregateSource::ai: return QStringLiteral("ai");
    case AggregateSource::community: return QStringLiteral("community");
    case AggregateSource::mixed: return QStringLiteral("mixed");
    }
    // Reached only for a value outside the enumerators. The switch has no default, which lets
    // compilers warn when a new enumerator is not handled.
    return {};
}

bool ProfileFields::hasAnyValue() const {
    // Tests whether each optional is set, not what it holds: 0.0, an empty tip or an empty list
    // all count as a value.
    return sunlightHoursMin || sunlightHoursMax || lightIntensityStars || wateringStars || careTips || stageThresholds;
}

SpeciesProfileAggregate SpeciesProfileAggregate::fromJson(const Json &json) {
    SpeciesProfileAggregate a;
    a.speciesId = json_fields::requiredText(json, "species_id");
    // Binds to the ProfileAggregate base, so the inherited fields are filled in place next to the
    // id just read.
    readAggregate(a, json);
    return a;
}
Json SpeciesProfileAggregate::toJson() const { return aggregateJson("species_id", speciesId, *this); }
QString SpeciesProfileAggregate::toString() const { return debugText("SpeciesProfileAggregate", toJson()); }

CultivarProfileAggregate CultivarProfileAggregate::fromJson(const Json &json) {
    CultivarProfileAggregate a;
    a.cultivarId = json_fields::requiredText(json, "cultivar_id");
    readAggregate(a, json);
    return a;
}
Json CultivarProfileAggregate::toJson() const { return aggregateJson("cultivar_id", cultivarId, *this); }
QString CultivarProfileAggregate::toString() const { return debugText("CultivarProfileAggregate", toJson()); }

UserSpeciesSubmission UserSpeciesSubmission::fromJson(const Json &json) {
    UserSpeciesSubmission s;
    s.speciesId = json_fields::requiredText(json, "species_id");
    readSubmission(s, json);
    return s;
}
Json UserSpeciesSubmission::toJson() const { return submissionJson("species_id", speciesId, *this); }
QString UserSpeciesSubmission::toString() const { return debugText("UserSpeciesSubmission", toJson()); }

UserCultivarSubmission UserCultivarSubmission::fromJson(const Json &json) {
    UserCultivarSubmission s;
    s.cultivarId = json_fields::requiredText(json, "cultivar_id");
    readSubmission(s, json);
    return s;
}
Json UserCultivarSubmission::toJson() const { return submissionJson("cultivar_id", cultivarId, *this); }
QString UserCultivarSubmission::toString() const { return debugText("UserCultivarSubmission", toJson()); }

// These overloads sit in the namespace of their types so that QHash and QSet find them by
// argument-dependent lookup.
size_t qHash(const SpeciesProfileAggregate &a, size_t seed) { return hashJson(a.toJson(), seed); }
size_t qHash(const CultivarProfileAggregate &a, size_t seed) { return hashJson(a.toJson(), seed); }
size_t qHash(const UserSpeciesSubmission &s, size_t seed) { return hashJson(s.toJson(), seed); }
size_t qHash(const UserCultivarSubmission &s, size_t seed) { return hashJson(s.toJson(), seed); }

Json SubmissionDraft::toMap() const {
    // Starts as an object so that a draft with nothing set gives {} and not null. A draft with
    // only wateringStars at 3 gives {"watering_stars": 3.0}, with no nulls that could overwrite
    // the other columns.
    Json map = Json::object();
    if (sunlightHoursMin) map["sunlight_hours_min"] = *sunlightHoursMin;
    if (sunlightHoursMax) map["sunlight_hours_max"] = *sunlightHoursMax;
    if (lightIntensityStars) map["light_intensity_stars"] = *lightIntensityStars;
    if (wateringStars) map["watering_stars"] = *wateringStars;
    if (careTips) map["care_tips"] = *careTips;
    if (stageThresholds) map["stage_thresholds"] = thresholdsJson(stageThresholds);
    return map;
}

const QList<ProfileFieldKey> &allProfileFieldKeys() {
    // The resolver loops over this list, so a key left out of it would have no entry in
    // ResolvedSpeciesProfile::values.
    static const QList<ProfileFieldKey> all{ProfileFieldKey::sunlightHoursMin, ProfileFieldKey::sunlightHoursMax,
                                            ProfileFieldKey::lightIntensityStars, ProfileFieldKey::wateringStars,
                                            ProfileFieldKey::careTips, ProfileFieldKey::stageThresholds};
    return all;
}

// Returns a reference to one constant that lives until the program ends; the resolver copies it
// before changing anything.
const ResolvedValue &ResolvedValue::empty() {
    static const ResolvedValue none;
    return none;
}

// ---- resolver --------------------------------------------------------------------------------

namespace {

// Lets the resolver treat the six differently typed members alike by wrapping a set one in the
// matching variant alternative. Presence decides, so a stored 0.0 is returned as a value and ends
// the search for that field.
std::optional<ProfileValue> fieldOf(const ProfileFields &f, ProfileFieldKey key) {
    switch (key) {
    case ProfileFieldKey::sunlightHoursMin: return f.sunlightHoursMin ? std::optional<ProfileValue>(*f.sunlightHoursMin) : std::nullopt;
    case ProfileFieldKey::sunlightHoursMax: return f.sunlightHoursMax ? std::optional<ProfileValue>(*f.sunlightHoursMax) : std::nullopt;
    case ProfileFieldKey::lightIntensityStars:
        return f.lightIntensityStars ? std::optional<ProfileValue>(*f.lightIntensityStars) : std::nullopt;
    case ProfileFieldKey::wateringStars: return f.wateringStars ? std::optional<ProfileValue>(*f.wateringStars) : std::nullopt;
    case ProfileFieldKey::careTips: return f.careTips ? std::optional<ProfileValue>(*f.careTips) : std::nullopt;
    case ProfileFieldKey::stageThresholds: return f.stageThresholds ? std::optional<ProfileValue>(*f.stageThresholds) : std::nullopt;
    }
    return std::nullopt;
}

// Copies the tree's overrides into the common shape, so that fieldOf can read them like any other
// source. A new profile field must be copied here too, or its override is ignored.
ProfileFields overrideFields(const CustomProfileOverrides &o) {
    ProfileFields f;
    f.sunlightHoursMin = o.sunlightHoursMin;
    f.sunlightHoursMax = o.sunlightHoursMax;
    f.lightIntensityStars = o.lightIntensityStars;
    f.wateringStars = o.wateringStars;
    f.careTips = o.careTips;
    f.stageThresholds = o.stageThresholds;
    return f;
}

/// A lookup whose failure counts as an absent entry.
template <typename T>
QCoro::Task<std::optional<T>> orNone(QCoro::Task<std::optional<T>> lookup) {
    // The await has to be inside the try, because a task's exception is rethrown where it is
    // awaited. Only exceptions derived from std::exception become none; others still reach the
    // caller.
    try {
        co_return co_await std::move(lookup);
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
}

// Gives the skipped branch of each lookup the same task type as the real one, so resolveWith can
// await all four without checking which were started.
template <typename T>
QCoro::Task<std::optional<T>> nothing() {
    co_return std::nullopt;
}

}  // namespace

ResolvedSpeciesProfile SpeciesProfileResolver::resolveSources(const TreeEntity &tree, const std::optional<UserCultivarSubmission> &myCultivar,
                                                              const std::optional<UserSpeciesSubmission> &mySpecies,
                                                              const std::optional<CultivarProfileAggregate> &cultivarAggregate,
                                                              const std::optional<SpeciesProfileAggregate> &speciesAggregate) {
    const ProfileFields overrides = overrideFields(tree.customProfileOverrides);
    // A source of community or mixed gets the label passed in, which tells cultivar from species;
    // ai is reported as ai for both.
    auto aggregateSource = [](const ProfileAggregate &a, ProfileSource community) {
        return a.source == AggregateSource::ai ? ProfileSource::ai : community;
    };
    ResolvedSpeciesProfile profile;
    bool allEmpty = true;
    for (ProfileFieldKey key : allProfileFieldKeys()) {
        ResolvedValue resolved = ResolvedValue::empty();
        // The order of these branches is the precedence, applied per field, so one profile can mix
        // sources. If the user's species submission has 3 watering stars and the cultivar
        // aggregate has 4 stars and a care tip, the result is 3 stars marked mine without a count,
        // plus the aggregate's tip with its sample count.
        if (auto v = fieldOf(overrides, key)) {
            resolved = {v, ProfileSource::singleOverride, std::nullopt};
        } else if (auto v = myCultivar ? fieldOf(*myCultivar, key) : std::nullopt) {
            resolved = {v, ProfileSource::mine, std::nullopt};
        } else if (auto v = mySpecies ? fieldOf(*mySpecies, key) : std::nullopt) {
            resolved = {v, ProfileSource::mine, std::nullopt};
        } else if (auto v = cultivarAggregate ? fieldOf(*cultivarAggregate, key) : std::nullopt) {
            resolved = {v, aggregateSource(*cultivarAggregate, ProfileSource::cultivarCommunity), cultivarAggregate->sampleCount};
        } else if (auto v = speciesAggregate ? fieldOf(*speciesAggregate, key) : std::nullopt) {
            resolved = {v, aggregateSource(*speciesAggregate, ProfileSource::speciesCommunity), speciesAggregate->sampleCount};
        }
        if (resolved.value) allEmpty = false;
        // Runs for unresolved fields as well, which keeps all six keys in the map. The move takes
        // from the local copy, not from the shared empty value.
        profile.values.emplace(key, std::move(resolved));
    }
    const bool hasCultivar = tree.cultivarId.has_value();
    // For a tree with a cultivar only the cultivar aggregate counts: if that is missing and
    // nothing resolved, the profile is pending even when a species row exists. A tree with neither
    // id is never pending, as there is no target to generate for.
    profile.aiPending = allEmpty && (hasCultivar ? !cultivarAggregate : (tree.speciesId.has_value() && !speciesAggregate));
    // Selects the same aggregate as the pending test above. The cast gives both branches the
    // common base pointer type, since pointers to the two aggregate types do not convert to each
    // other.
    const ProfileAggregate *relevant = hasCultivar ? static_cast<const ProfileAggregate *>(cultivarAggregate ? &*cultivarAggregate : nullptr)
                                                   : (speciesAggregate ? &*speciesAggregate : nullptr);
    // Nothing resolved, so the relevant aggregate holds no values: source and count tell a
    // failure marker from a community row still without values.
    profile.aiFailed = allEmpty && !profile.aiPending && relevant && relevant->isFailureMarker();
    return profile;
}

// The tree and aggregates are taken by value, so they live in the coroutine frame and stay valid
// across the suspensions below.
QCoro::Task<ResolvedSpeciesProfile> SpeciesProfileResolver::resolveWith(TreeEntity tree,
                                                                        std::optional<SpeciesProfileAggregate> speciesAggregate,
                                                                        std::optional<CultivarProfileAggregate> cultivarAggregate) const {
    // The four lookups start together; each suspends at its first wait, so they overlap.
    auto species = tree.speciesId && _species ? orNone(_species->getById(*tree.speciesId)) : nothing<SpeciesEntity>();
    auto cultivar = tree.cultivarId && _cultivars ? orNone(_cultivars->getById(*tree.cultivarId)) : nothing<CultivarEntity>();
    auto mySpecies = tree.speciesId && _profiles ? orNone(_profiles->getMySpeciesSubmission(*tree.speciesId))
                                                 : nothing<UserSpeciesSubmission>();
    auto myCultivar = tree.cultivarId && _profiles ? orNone(_profiles->getMyCultivarSubmission(*tree.cultivarId))
                                                   : nothing<UserCultivarSubmission>();
    // Awaiting one after another only collects the results. A failed lookup has already become
    // none in orNone, so it cannot keep the remaining ones from being used.
    std::optional<SpeciesEntity> speciesEntry = co_await std::move(species);
    std::optional<CultivarEntity> cultivarEntry = co_await std::move(cultivar);
    const std::optional<UserSpeciesSubmission> mySpeciesSubmission = co_await std::move(mySpecies);
    const std::optional<UserCultivarSubmission> myCultivarSubmission = co_await std::move(myCultivar);
    ResolvedSpeciesProfile profile = resolveSources(tree, myCultivarSubmission, mySpeciesSubmission, cultivarAggregate, speciesAggregate);
    // The dictionary entries are attached afterwards because they play no part in choosing values
    // or flags; without them the six fields still resolve.
    profile.species = std::move(speciesEntry);
    profile.cultivar = std::move(cultivarEntry);
    co_return profile;
}

// Looks at the tree alone and uses no repository, so a tree that has a cultivar but no species id
// gives none.
QCoro::Task<std::optional<QString>> SpeciesProfileResolver::resolveEffectiveSpeciesId(TreeEntity tree) const {
    co_return tree.speciesId;
}

}  // namespace tl::orchard
