#pragma once
// The rules behind the plant library pages that are worth a test on their own: the library's
// display pipeline (de-duplication, search, the four orders), the picture keys and avatar
// geometry, the texts of the tree detail page, the cultivar picker's search and subtitles, and
// what each editor sheet writes into a tree.
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <optional>

#include "services/orchard/recipe_text.h"
#include "services/orchard/species_dictionary.h"
#include "services/orchard/tree_entity.h"

namespace tl::orchard {

// ---- the library grid ----

enum class PlantSortMode { createdDesc, speciesAsc, plantDateDesc, plantDateAsc };
/// The sort menu's label of a mode ("默认（最新添加在前）" …).
QString plantSortLabel(PlantSortMode mode);

/// The first occurrence of each id, in order.
QList<TreeEntity> dedupTreesById(const QList<TreeEntity> &trees);
/// Trees whose cultivar name contains the (already trimmed) query, case-insensitively; an empty
/// query keeps all.
QList<TreeEntity> filterTreesByCultivarName(const QList<TreeEntity> &trees, const QString &query);
/// `speciesNames` maps species ids to Chinese names (for `speciesAsc`).
QList<TreeEntity> sortTrees(const QList<TreeEntity> &trees, PlantSortMode mode, const QHash<QString, QString> &speciesNames);

// ---- pictures ----

inline constexpr const char *kMissingSpeciesAsset = "assets/species/_missing.webp";
/// "cultivars/a/b.webp" → "assets/cultivars/b.webp"; "species/x.webp" or "x.webp" →
/// "assets/species/x.webp"; blank → the placeholder.
QString resolveSpeciesAssetKey(const std::optional<QString> &path);
bool speciesHasImage(const std::optional<QString> &path);

/// The circle avatar's parts for a diameter.
struct AvatarGeometry {
    double inset = 0;           // of the picture inside the disc
    double imageDiameter = 0;
    double emojiSize = 0;
    double badgeDiameter = 0;   // limited to 18…36
    double badgeEmojiSize = 0;
};
AvatarGeometry avatarGeometry(double size);

// ---- the tree detail page ----

/// The stage's emoji; its label is `growthStageLabel` of the recipe texts.
QString growthStageEmoji(GrowthStage stage);
/// "🌍 地栽" / "🪴 盆栽".
QString plantingModeLabel(PlantingMode mode);
/// Local date "2023-04-07", or "—".
QString formatDateOrDash(const std::optional<QDateTime> &time);
/// "2 年", "1.5 年".
QString formatYears(double years);
/// "盛果期（手动）", "初果期 · 约 2.8 年", "育苗期 · 约 5 个月".
QString stageLabel(const TreeEntity &tree, const QDateTime &now = QDateTime::currentDateTimeUtc());
/// "—", the name, the coordinates, or "name (31.23°N, 121.47°E)".
QString locationLabel(const TreeEntity &tree);
/// "—" or "2 年 苗".
QString nurseryAgeLabel(const std::optional<double> &years);
/// "—" for no or empty grafting information, else its label.
QString graftingLabel(const TreeEntity &tree);

// ---- the cultivar picker ----

/// Cultivars whose Chinese, canonical or English name or an alias contains the trimmed query,
/// case-insensitively.
QList<CultivarEntity> filterCultivars(const QList<CultivarEntity> &cultivars, const QString &query);
/// "origin · 需冷量 800-1000h · 6-8月成熟" with the parts that exist; empty with none.
QString cultivarSubtitle(const CultivarEntity &cultivar);

/// What the cultivar edit of the detail page applies to the tree.
enum class CultivarPickKind { dictionary, privateName, clear };
TreeEntity applyCultivarPick(TreeEntity tree, CultivarPickKind kind, const std::optional<CultivarEntity> &cultivar,
                             const QString &privateName = {});

// ---- the basic info sheet ----

enum class TreeBasicField { cultivarName, plantDate, purchaseDate, nurseryAgeYears, graftingInfo, plantingMode, growthStageOverride, description, location };
QString treeBasicFieldLabel(TreeBasicField field);
/// "TreeBasicField.plantDate" and the like.
QString toString(TreeBasicField field);

/// What the sheet holds while it is open.
struct BasicInfoValues {
    QString text;
    std::optional<QDateTime> date;
    std::optional<double> nurseryAge;
    std::optional<PlantingMode> mode;
    std::optional<GrowthStage> stage;
    std::optional<double> lat;
    std::optional<double> lon;
};
/// The values the sheet opens with for a field of a tree.
BasicInfoValues basicInfoValuesFor(TreeBasicField field, const TreeEntity &tree);
/// Whether the stored tree has something the Clear button can remove.
bool basicInfoCanClear(TreeBasicField field, const TreeEntity &tree);
/// The tree with the field saved from the values (texts trimmed, blank → absent).
TreeEntity applyBasicInfoSave(TreeEntity tree, TreeBasicField field, const BasicInfoValues &values);
TreeEntity applyBasicInfoClear(TreeEntity tree, TreeBasicField field);
/// A decimal with blanks around it, or none.
std::optional<double> parseNurseryAge(const QString &text);
/// "", "2", "1.5".
QString nurseryAgeText(const std::optional<double> &years);

// ---- the grafting sheet ----

QString graftingKindEmoji(GraftingKind kind);
QString graftingKindLabel(GraftingKind kind);
/// The column to store for the sheet's choice. A save that changes nothing of what the sheet
/// opened with keeps the stored column as it is, so an older free-text record survives a look.
std::optional<QString> graftingColumnToSave(const TreeEntity &tree, GraftingKind kind, const QString &rootstock, const QString &scion);

}  // namespace tl::orchard
