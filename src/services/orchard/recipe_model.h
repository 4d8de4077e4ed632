#pragma once
// Care recipes: reusable plans for one aspect of growing a fruit tree (soil mix, feeding,
// pruning, repotting). Every recipe is the shared `RecipeMeta` plus a kind-specific body.
// Two serial forms: the row form (one row of the kind's backend table, snake_case columns; the
// local database keeps each row verbatim, so one reader serves both) and the record JSON form
// (camelCase, metadata nested under "meta") that the recipe tools hand to the model.
// The readers check types, not ranges: pH, months, ratios and diameters are kept as given.
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

#include "services/orchard/tree_entity.h"
#include "utils/json.h"

namespace tl::orchard {

/// In the order the tool schemas list the kinds' database values.
enum class RecipeKind { soil, feeding, pruning, repot };
const QList<RecipeKind> &allRecipeKinds();
/// "soil", "feeding", "pruning", "repot": what tools, selections, ratings and procedures use.
QString recipeKindDbValue(RecipeKind kind);
/// The kind's backend table, such as "orchard_soil_recipes".
QString recipeKindTable(RecipeKind kind);
/// "配土", "肥水", "修剪", "换盆".
QString recipeKindLabel(RecipeKind kind);
/// The cover emoji a new draft of the kind gets.
QString recipeKindEmoji(RecipeKind kind);
/// The exact database value, else none.
std::optional<RecipeKind> tryRecipeKindFromDbValue(const std::optional<QString> &text);

enum class PruneIntensity { major, heavy, light };
/// "major", "heavy", "light": the database and JSON value.
QString pruneIntensityName(PruneIntensity intensity);
/// "大剪", "重剪", "小修".
QString pruneIntensityDisplayName(PruneIntensity intensity);
/// The intensity whose name equals the value exactly; none for anything else (null, numbers).
std::optional<PruneIntensity> tryPruneIntensityFromDbValue(const Json &value);

struct RecipeMeta {
    QString id;
    std::optional<QString> authorId;
    bool isAnonymous = false;
    QString title;
    std::optional<QString> description;
    QString coverEmoji = QStringLiteral("📄");
    QStringList applicableSpeciesIds;  // empty: any species
    QStringList applicableCultivarIds;  // empty: any cultivar
    QStringList regionCodes;           // empty: any region
    std::optional<PlantingMode> plantingMode;  // none: pot and ground alike
    qint64 version = 1;
    std::optional<QString> parentId;
    bool isPublished = false;
    // Kept by the backend; the client only reads them back.
    bool isVerified = false;
    qint64 adoptionCount = 0;
    std::optional<double> ratingAvg;
    qint64 ratingCount = 0;
    std::optional<double> completionRateAvg;
    QDateTime createdAt;
    QDateTime updatedAt;

    /// The record JSON form (camelCase); throws ArgumentError where a value has no default.
    static RecipeMeta fromJson(const Json &json);
    Json toJson() const;
    QString toString() const;
    bool operator==(const RecipeMeta &) const = default;
};

/// A copy of the row with the twenty camelCase meta keys set, each from its snake_case column
/// first and its camelCase key second, so a backend row and a record JSON map read alike.
Json normaliseRecipeMetaRow(const Json &row);

struct SoilComponent {
    QString name;
    double ratio = 0;
    std::optional<QString> notes;
    bool isAcidifier = false;

    static SoilComponent fromJson(const Json &json);
    /// The same keys in the record and in the stored "components" column ("isAcidifier" too).
    Json toJson() const;
    bool operator==(const SoilComponent &) const = default;
};

struct SoilRecipe {
    RecipeMeta meta;
    QList<SoilComponent> components;
    std::optional<double> phMin;
    std::optional<double> phMax;
    std::optional<qint64> drainageLevel;  // 1 holds water … 5 drains very freely
    bool organicFriendly = false;

    static SoilRecipe fromSupabaseRow(const Json &row);
    Json toJson() const;
    /// The kind's own columns of the row form, in payload order (the meta columns excluded).
    Json rowColumns() const;
    QString toString() const;
    bool operator==(const SoilRecipe &) const = default;
};

struct FeedingPhase {
    QString name;
    QList<qint64> npk{0, 0, 0};
    std::optional<qint64> freqDays;
    std::optional<double> doseG;
    std::optional<double> ecMs;
    std::optional<QString> notes;

    /// Reads the column's snake_case keys, falling back to the camelCase ones.
    static FeedingPhase fromJson(const Json &json);
    Json toJson() const;
    /// {"name", "npk", "freq_days", "dose_g", "ec_ms", "notes"} as the "phases" column holds it.
    Json toRowJson() const;
    bool operator==(const FeedingPhase &) const = default;
};

struct FeedingRecipe {
    RecipeMeta meta;
    QList<FeedingPhase> phases;
    bool foliarSpray = false;
    bool organicFriendly = false;
    std::optional<qint64> totalCycleDays;

    static FeedingRecipe fromSupabaseRow(const Json &row);
    Json toJson() const;
    Json rowColumns() const;
    QString toString() const;
    bool operator==(const FeedingRecipe &) const = default;
};

struct PruningSeason {
    QString name;
    QList<qint64> months;  // 1–12
    std::optional<PruneIntensity> intensity;
    QStringList goals;
    QStringList techniques;
    QStringList tools;
    std::optional<QString> notes;

    static PruningSeason fromJson(const Json &json);
    Json toJson() const;
    bool operator==(const PruningSeason &) const = default;
};

struct PruningRecipe {
    RecipeMeta meta;
    QList<PruningSeason> seasons;
    /// Stored as the stage's name ("firstFruit"), not its database value.
    std::optional<GrowthStage> targetStage;
    std::optional<PruneIntensity> maxIntensity;

    static PruningRecipe fromSupabaseRow(const Json &row);
    Json toJson() const;
    Json rowColumns() const;
    QString toString() const;
    bool operator==(const PruningRecipe &) const = default;
};

struct RepotTrigger {
    /// "pot_full_ratio", "root_bound", "time_since_last", "custom"; other texts show as custom.
    QString type;
    std::optional<double> value;
    std::optional<QString> notes;

    static RepotTrigger fromJson(const Json &json);
    Json toJson() const;
    bool operator==(const RepotTrigger &) const = default;
};

struct RepotStep {
    qint64 order = 0;  // 1-based
    QString action;
    std::optional<QString> notes;

    static RepotStep fromJson(const Json &json);
    Json toJson() const;
    bool operator==(const RepotStep &) const = default;
};

struct RepotRecipe {
    RecipeMeta meta;
    std::optional<qint64> cycleMonths;
    std::optional<double> fromPotDiameterCm;
    std::optional<double> toPotDiameterCm;
    std::optional<QString> defaultSoilRecipeId;
    QList<RepotTrigger> triggers;
    QList<RepotStep> procedureSteps;

    static RepotRecipe fromSupabaseRow(const Json &row);
    Json toJson() const;
    Json rowColumns() const;
    QString toString() const;
    bool operator==(const RepotRecipe &) const = default;
};

// Hashes over every field, lists in order, so equal records hash alike.
size_t qHash(const RecipeMeta &meta, size_t seed = 0);
size_t qHash(const SoilRecipe &recipe, size_t seed = 0);
size_t qHash(const FeedingRecipe &recipe, size_t seed = 0);
size_t qHash(const PruningRecipe &recipe, size_t seed = 0);
size_t qHash(const RepotRecipe &recipe, size_t seed = 0);

}  // namespace tl::orchard
