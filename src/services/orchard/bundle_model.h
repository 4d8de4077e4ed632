#pragma once
// Protocol bundles: a named growing plan ("栽培方案") for a species that combines at most one
// recipe of each kind, and the record that a user's tree follows one. A bundle row and its local
// copy hold the same snake_case keys, so one reader serves both; reading is strict (a column of
// the wrong kind makes the row unreadable, and lists skip such rows).
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

#include "services/orchard/recipe_model.h"
#include "services/orchard/tree_entity.h"
#include "utils/json.h"

namespace tl::orchard {

inline constexpr const char *kProtocolBundlesTable = "orchard_protocol_bundles";
inline constexpr const char *kBundleAdoptionsTable = "orchard_tree_protocol_bundle_adoptions";

struct ProtocolBundleEntity {
    QString id;
    std::optional<QString> authorId;
    bool isAnonymous = false;
    qint64 version = 1;
    std::optional<QString> parentId;
    QString title;
    std::optional<QString> description;
    QString coverEmoji = QStringLiteral("📦");
    QStringList applicableSpeciesIds;
    QStringList applicableCultivarIds;  // empty: any cultivar
    QStringList regionCodes;            // empty: any region
    std::optional<PlantingMode> plantingMode;
    std::optional<QString> soilRecipeId;
    std::optional<QString> feedingRecipeId;
    std::optional<QString> pruningRecipeId;
    std::optional<QString> repotRecipeId;
    bool isPublished = false;
    // Kept by the backend; the client only reads them back.
    bool isVerified = false;
    std::optional<QDateTime> publishedAt;
    std::optional<QString> aiSourceModelId;
    qint64 adoptionCount = 0;
    qint64 favoriteCount = 0;
    qint64 ratingCount = 0;
    std::optional<double> ratingAvg;
    QDateTime createdAt;
    QDateTime updatedAt;

    /// Throws ArgumentError when the row is unreadable.
    static ProtocolBundleEntity fromSupabaseRow(const Json &row);
    /// Every field under its column name.
    Json toJson() const;
    QString toString() const;
    bool operator==(const ProtocolBundleEntity &) const = default;

    /// The slot of a kind.
    const std::optional<QString> &recipeId(RecipeKind kind) const;
    std::optional<QString> &recipeId(RecipeKind kind);
    /// The recipe ids that are set, in the order soil, feeding, pruning, repot.
    QStringList referencedRecipeIds() const;
    int recipeCount() const { return int(referencedRecipeIds().size()); }
};

struct ProtocolBundleAdoption {
    QString id;
    QString userId;
    QString treeId;
    QString bundleId;
    qint64 bundleVersion = 1;  // the bundle's version when it was adopted
    QDateTime adoptedAt;
    std::optional<QDateTime> detachedAt;  // set by the backend when the adoption ends

    static ProtocolBundleAdoption fromSupabaseRow(const Json &row);
    Json toJson() const;
    QString toString() const;
    bool operator==(const ProtocolBundleAdoption &) const = default;
};

size_t qHash(const ProtocolBundleEntity &bundle, size_t seed = 0);
size_t qHash(const ProtocolBundleAdoption &adoption, size_t seed = 0);

}  // namespace tl::orchard
