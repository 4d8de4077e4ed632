/*
 * Turns a stored tree into the flat map of values that a QML card draws. The tree's ids are looked
 * up in the orchard's view cache, tree, species and cultivar are resolved to one display, and its
 * picture path becomes a resource URL. A lookup that finds no value gives none, so a tree can be
 * shown before its species has loaded and has to be mapped again afterwards.
 */
#include "app/orchard/plant_display_items.h"

#include "app/orchard/plant_page_rules.h"
#include "services/orchard/orchard_views.h"
#include "services/orchard/tree_display.h"

namespace tl::orchard {

std::optional<SpeciesEntity> currentSpecies(OrchardViews &orchardViews, const std::optional<QString> &speciesId) {
    if (!speciesId || speciesId->isEmpty()) return std::nullopt;
    // The cache answers with an optional around an optional: the outer one is empty while it holds
    // no value, the inner one when the value itself is none. `value_or` folds both into a single
    // none.
    return orchardViews.cache().current<std::optional<SpeciesEntity>>(views::speciesById, *speciesId).value_or(std::nullopt);
}

std::optional<CultivarEntity> currentCultivar(OrchardViews &orchardViews, const std::optional<QString> &cultivarId) {
    if (!cultivarId || cultivarId->isEmpty()) return std::nullopt;
    return orchardViews.cache().current<std::optional<CultivarEntity>>(views::cultivarById, *cultivarId).value_or(std::nullopt);
}

QString speciesAssetUrl(const std::optional<QString> &imagePath) {
    return QStringLiteral("qrc:/") + resolveSpeciesAssetKey(imagePath);
}

QList<QByteArray> treeDisplayItemRoles() {
    // The list model is built from these names, so a key added to or renamed in `treeDisplayItem`
    // has to change here too.
    return {"id", "title", "speciesName", "emoji", "imagePath", "hasImage", "assetUrl", "cultivarPicture", "ground", "stageEmoji"};
}

QVariantMap treeDisplayItem(OrchardViews &orchardViews, const TreeEntity &tree) {
    const auto species = currentSpecies(orchardViews, tree.speciesId);
    // A tree without a species is shown without its cultivar too.
    const auto cultivar = species ? currentCultivar(orchardViews, tree.cultivarId) : std::nullopt;
    const TreeDisplay d = resolveTreeDisplay(tree, species, cultivar);
    return {{QStringLiteral("id"), tree.id},
            {QStringLiteral("title"), d.title},
            {QStringLiteral("speciesName"), d.speciesName},
            {QStringLiteral("emoji"), d.emoji},
            {QStringLiteral("imagePath"), d.imagePath.value_or(QString())},
            {QStringLiteral("hasImage"), speciesHasImage(d.imagePath)},
            {QStringLiteral("assetUrl"), speciesAssetUrl(d.imagePath)},
            {QStringLiteral("cultivarPicture"), d.imagePath && d.imagePath->startsWith(QLatin1String("cultivars/"))},
            {QStringLiteral("ground"), tree.plantingMode == PlantingMode::ground},
            {QStringLiteral("stageEmoji"), growthStageEmoji(tree.resolvedGrowthStage())}};
}

}  // namespace tl::orchard
