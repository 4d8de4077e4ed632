#pragma once
// One plant the user keeps, as stored in `orchard_trees` and in the local tree rows, and the small
// vocabularies that travel with trees and care records. The JSON form is the wire and storage
// format: snake_case keys in declaration order, every key written (absent optionals as null).
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

#include "utils/json.h"

namespace tl::orchard {

enum class PlantingMode { pot, ground };
/// In life order; stages are compared by position.
enum class GrowthStage { nursery, juvenile, firstFruit, peak, decline };
enum class GraftingKind { seedling, grafted, cutting, unknown };
enum class CareActionType { water, fertilize, prune, repot, harvest, pestTreatment, soilAmendment, training, inspection };

const QList<PlantingMode> &allPlantingModes();
const QList<GrowthStage> &allGrowthStages();
const QList<CareActionType> &allCareActionTypes();

/// "pot" / "ground" (the JSON value and the database text alike).
QString plantingModeText(PlantingMode mode);
std::optional<PlantingMode> plantingModeFromText(const QString &text);

/// The record's JSON name ("firstFruit") and the database text of tools and rows ("first_fruit").
QString growthStageName(GrowthStage stage);
QString growthStageDbValue(GrowthStage stage);
/// The five database texts and the older stage words; anything else (even "firstFruit") is none.
std::optional<GrowthStage> tryGrowthStageFromDbValue(const std::optional<QString> &text);

QString graftingKindName(GraftingKind kind);

QString careActionName(CareActionType type);
QString careActionDbValue(CareActionType type);
/// A database text or a value's name; anything else throws ArgumentError.
CareActionType careActionFromDbValue(const QString &text);
QString careActionDisplayName(CareActionType type);

/// "GrowthStage.firstFruit" and the like.
QString toString(PlantingMode mode);
QString toString(GrowthStage stage);
QString toString(GraftingKind kind);
QString toString(CareActionType type);

struct SoilMixRatio {
    double organic = 0.4;
    double perlite = 0.3;
    double soil = 0.3;

    static SoilMixRatio fromJson(const Json &json);
    Json toJson() const;
    bool operator==(const SoilMixRatio &) const = default;
};

struct PotMetadata {
    QString material = QStringLiteral("terracotta");
    double diameterCm = 30;
    double depthCm = 25;
    bool hasDrainage = true;

    static PotMetadata fromJson(const Json &json);
    Json toJson() const;
    bool operator==(const PotMetadata &) const = default;
};

/// Per-tree overrides of the species care profile; only the set keys are written.
struct CustomProfileOverrides {
    std::optional<double> sunlightHoursMin;
    std::optional<double> sunlightHoursMax;
    std::optional<double> lightIntensityStars;
    std::optional<double> wateringStars;
    std::optional<QString> careTips;
    /// Age boundaries in years: into juvenile, first fruit, peak, decline.
    std::optional<QList<double>> stageThresholds;

    static CustomProfileOverrides fromJson(const Json &json);
    Json toJson() const;
    bool operator==(const CustomProfileOverrides &) const = default;
};

/// The structured reading of a tree's `grafting_info` column. Older trees hold free text there,
/// kept as `legacy` until an edit writes the structured form.
struct GraftingInfo {
    GraftingKind kind = GraftingKind::unknown;
    std::optional<QString> rootstock;
    std::optional<QString> scion;
    std::optional<QString> legacy;

    static std::optional<GraftingInfo> decodeFromColumn(const std::optional<QString> &text);
    /// Compact {"kind", "rootstock", "scion"} (legacy never written); none when empty.
    std::optional<QString> encodeToColumn() const;
    bool isEmpty() const;
    QString displayLabel() const;
    bool operator==(const GraftingInfo &) const = default;
};

struct TreeEntity {
    QString id;
    QString userId;
    QDateTime plantDate;
    int nodeCount = 1;
    double branchAngle = 45;
    double canopyRadiusCm = 0;
    double trunkDiameterMm = 5;
    double heightCm = 10;
    std::optional<SoilMixRatio> soilMixRatio;
    int wateringIntervalHours = 48;
    int lightRequirementLux = 30000;
    std::optional<PotMetadata> potMetadata;
    std::optional<QDateTime> purchaseDate;
    std::optional<double> nurseryAgeYears;
    std::optional<QString> graftingInfo;
    PlantingMode plantingMode = PlantingMode::pot;
    std::optional<GrowthStage> growthStageOverride;
    std::optional<QString> speciesId;
    std::optional<QString> cultivarId;
    std::optional<QString> cultivarName;
    CustomProfileOverrides customProfileOverrides;
    std::optional<QString> description;
    std::optional<QString> locationName;
    std::optional<double> locationLat;
    std::optional<double> locationLon;
    QDateTime createdAt;
    QDateTime updatedAt;

    /// Throws ArgumentError on a missing required key, a value of the wrong kind or an unknown
    /// enum text. Unknown keys (a backend row's `user_seq`, `deleted_at`) are ignored.
    static TreeEntity fromJson(const Json &json);
    Json toJson() const;
    /// "TreeEntity(id: …, userId: …, …)".
    QString toString() const;
    bool operator==(const TreeEntity &) const = default;

    /// Age in years at `now`: whole days since the purchase (else plant) date ÷ 365.25, plus the
    /// nursery age at purchase.
    double effectiveAgeYears(const QDateTime &now = QDateTime::currentDateTimeUtc()) const;
    /// The override, else the stage of the effective age (fixed boundaries 0.5, 2, 4, 15).
    GrowthStage resolvedGrowthStage(const QDateTime &now = QDateTime::currentDateTimeUtc()) const;
    std::optional<GraftingInfo> graftingInfoStructured() const { return GraftingInfo::decodeFromColumn(graftingInfo); }
};

/// ISO-8601 text as rows carry it (UTC values end in "Z").
QString isoDateTimeText(const QDateTime &time);

}  // namespace tl::orchard
