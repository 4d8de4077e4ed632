#pragma once
// A tree's care profile: six fields (sunlight hours, light and watering stars, a care tip and
// the stage thresholds), each resolved from the first of five sources that has a value: the
// tree's own override, the user's own submission for the cultivar, then for the species, the
// cultivar's shared aggregate, then the species'. Aggregates are computed by the backend from
// shared submissions, or seeded by the auxiliary model when nobody had contributed yet.
#include <QDateTime>
#include <QList>
#include <QString>

#include <map>
#include <optional>
#include <variant>

#include <qcoro/qcorotask.h>

#include "services/orchard/species_dictionary.h"
#include "services/orchard/tree_entity.h"
#include "utils/json.h"

namespace tl::orchard {

inline constexpr const char *kSpeciesAggregateTable = "orchard_species_profiles_aggregate";
inline constexpr const char *kCultivarAggregateTable = "orchard_cultivar_profiles_aggregate";
inline constexpr const char *kSpeciesSubmissionsTable = "orchard_user_species_submissions";
inline constexpr const char *kCultivarSubmissionsTable = "orchard_user_cultivar_submissions";

enum class AggregateSource { ai, community, mixed };
QString aggregateSourceText(AggregateSource source);

/// The six profile fields every source carries; an unset field is none.
struct ProfileFields {
    std::optional<double> sunlightHoursMin;
    std::optional<double> sunlightHoursMax;
    std::optional<double> lightIntensityStars;
    std::optional<double> wateringStars;
    std::optional<QString> careTips;
    /// Ages in years at which the tree enters juvenile, first fruit, peak and decline.
    std::optional<QList<double>> stageThresholds;

    bool hasAnyValue() const;
    bool operator==(const ProfileFields &) const = default;
};

/// The shared profile of one species or cultivar (one backend row per target).
struct ProfileAggregate : ProfileFields {
    int sampleCount = 0;
    AggregateSource source = AggregateSource::ai;
    std::optional<QDateTime> aiGeneratedAt;
    std::optional<QString> aiModel;
    QDateTime updatedAt;

    /// A row with source ai, no samples and no values: an AI generation that produced nothing.
    bool isFailureMarker() const { return source == AggregateSource::ai && sampleCount == 0 && !hasAnyValue(); }
    bool operator==(const ProfileAggregate &) const = default;
};

struct SpeciesProfileAggregate : ProfileAggregate {
    QString speciesId;

    /// Thresholds are read leniently (number elements only). Throws ArgumentError on a missing
    /// required key, a value of the wrong kind or an unknown source text.
    static SpeciesProfileAggregate fromJson(const Json &json);
    /// All twelve keys in order, nulls included.
    Json toJson() const;
    QString toString() const;
    bool operator==(const SpeciesProfileAggregate &) const = default;
};

struct CultivarProfileAggregate : ProfileAggregate {
    QString cultivarId;

    static CultivarProfileAggregate fromJson(const Json &json);
    Json toJson() const;
    QString toString() const;
    bool operator==(const CultivarProfileAggregate &) const = default;
};

/// The signed-in user's own values for one species or cultivar.
struct ProfileSubmission : ProfileFields {
    QString id;
    QString userId;
    bool isShared = false;
    std::optional<QDateTime> sharedAt;
    double weight = 1.0;
    QDateTime createdAt;
    QDateTime updatedAt;

    bool operator==(const ProfileSubmission &) const = default;
};

struct UserSpeciesSubmission : ProfileSubmission {
    QString speciesId;

    /// Thresholds are read strictly: every element must be a number.
    static UserSpeciesSubmission fromJson(const Json &json);
    /// All fourteen keys in order, nulls included.
    Json toJson() const;
    QString toString() const;
    bool operator==(const UserSpeciesSubmission &) const = default;
};

struct UserCultivarSubmission : ProfileSubmission {
    QString cultivarId;

    static UserCultivarSubmission fromJson(const Json &json);
    Json toJson() const;
    QString toString() const;
    bool operator==(const UserCultivarSubmission &) const = default;
};

size_t qHash(const SpeciesProfileAggregate &a, size_t seed = 0);
size_t qHash(const CultivarProfileAggregate &a, size_t seed = 0);
size_t qHash(const UserSpeciesSubmission &s, size_t seed = 0);
size_t qHash(const UserCultivarSubmission &s, size_t seed = 0);

/// What the profile editor collects for one save: only the set fields are written, so the
/// stored row keeps the others.
struct SubmissionDraft : ProfileFields {
    /// The set fields under their row keys.
    Json toMap() const;
};

/// The answer of one AI generation, sent to the seed procedures.
struct AiAggregatePayload : ProfileFields {
    QString model;
    bool operator==(const AiAggregatePayload &) const = default;
};

enum class ProfileFieldKey { sunlightHoursMin, sunlightHoursMax, lightIntensityStars, wateringStars, careTips, stageThresholds };
const QList<ProfileFieldKey> &allProfileFieldKeys();

enum class ProfileSource { singleOverride, mine, cultivarCommunity, speciesCommunity, ai, none };

/// A real, a text or a list of reals, as the field's type says.
using ProfileValue = std::variant<double, QString, QList<double>>;

struct ResolvedValue {
    std::optional<ProfileValue> value;
    ProfileSource source = ProfileSource::none;
    /// The chosen aggregate's sample count; none for the tree, the user and nothing.
    std::optional<int> sampleCount;

    bool operator==(const ResolvedValue &) const = default;
    /// The shared empty result: no value, source none.
    static const ResolvedValue &empty();
};

struct ResolvedSpeciesProfile {
    /// Exactly the six keys, in key order.
    std::map<ProfileFieldKey, ResolvedValue> values;
    std::optional<SpeciesEntity> species;
    std::optional<CultivarEntity> cultivar;
    /// Nothing resolves and the relevant aggregate is missing: generation is needed.
    bool aiPending = false;
    /// Nothing resolves and the relevant aggregate is the failure marker.
    bool aiFailed = false;

    bool operator==(const ResolvedSpeciesProfile &) const = default;
};

class SpeciesProfileRepository {
public:
    virtual ~SpeciesProfileRepository() = default;
    virtual QCoro::Task<std::optional<SpeciesProfileAggregate>> getSpeciesAggregate(QString speciesId) = 0;
    virtual QCoro::Task<std::optional<CultivarProfileAggregate>> getCultivarAggregate(QString cultivarId) = 0;
    /// None also while nobody is signed in.
    virtual QCoro::Task<std::optional<UserSpeciesSubmission>> getMySpeciesSubmission(QString speciesId) = 0;
    virtual QCoro::Task<std::optional<UserCultivarSubmission>> getMyCultivarSubmission(QString cultivarId) = 0;
    virtual QCoro::Task<UserSpeciesSubmission> upsertSpeciesSubmission(QString speciesId, SubmissionDraft draft) = 0;
    virtual QCoro::Task<UserCultivarSubmission> upsertCultivarSubmission(QString cultivarId, SubmissionDraft draft) = 0;
    virtual QCoro::Task<void> shareSpeciesSubmission(QString submissionId) = 0;
    virtual QCoro::Task<void> shareCultivarSubmission(QString submissionId) = 0;
    virtual QCoro::Task<bool> requestAiGeneration(std::optional<QString> speciesId, std::optional<QString> cultivarId,
                                                  QString model, QString promptHash) = 0;
    virtual QCoro::Task<void> markAiFailed(std::optional<QString> speciesId, std::optional<QString> cultivarId) = 0;
    /// The backend takes a seed only from the holder of the target's generation slot, named by
    /// the prompt hash it reserved the slot with.
    virtual QCoro::Task<void> seedAiSpeciesAggregate(QString speciesId, AiAggregatePayload payload, QString promptHash) = 0;
    virtual QCoro::Task<void> seedAiCultivarAggregate(QString cultivarId, AiAggregatePayload payload, QString promptHash) = 0;
};

class SpeciesProfileResolver {
public:
    SpeciesProfileResolver(std::shared_ptr<const SpeciesRepository> species, std::shared_ptr<const CultivarRepository> cultivars,
                           std::shared_ptr<SpeciesProfileRepository> profiles)
        : _species(std::move(species)), _cultivars(std::move(cultivars)), _profiles(std::move(profiles)) {}

    /// Field by field, the first source with a value; lookups that fail count as absent.
    QCoro::Task<ResolvedSpeciesProfile> resolveWith(TreeEntity tree, std::optional<SpeciesProfileAggregate> speciesAggregate,
                                                    std::optional<CultivarProfileAggregate> cultivarAggregate) const;
    /// The species whose aggregate a caller fetches: the tree's own.
    QCoro::Task<std::optional<QString>> resolveEffectiveSpeciesId(TreeEntity tree) const;

    /// The precedence and the two flags, over sources already looked up.
    static ResolvedSpeciesProfile resolveSources(const TreeEntity &tree, const std::optional<UserCultivarSubmission> &myCultivar,
                                                 const std::optional<UserSpeciesSubmission> &mySpecies,
                                                 const std::optional<CultivarProfileAggregate> &cultivarAggregate,
                                                 const std::optional<SpeciesProfileAggregate> &speciesAggregate);

private:
    std::shared_ptr<const SpeciesRepository> _species;
    std::shared_ptr<const CultivarRepository> _cultivars;
    std::shared_ptr<SpeciesProfileRepository> _profiles;
};

}  // namespace tl::orchard
