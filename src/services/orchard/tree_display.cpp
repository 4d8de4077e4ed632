/*
 * Picks a tree's title, emoji and picture from its own row, its species and its cultivar, falling
 * back whenever the better source is missing or empty.
 */
#include "services/orchard/tree_display.h"

namespace tl::orchard {

TreeDisplay resolveTreeDisplay(const TreeEntity &tree, const std::optional<SpeciesEntity> &species,
                               const std::optional<CultivarEntity> &cultivar) {
    TreeDisplay d;
    // Set first, because the title below is compared with it and falls back to it.
    d.speciesName = species ? species->displayNameZh : QStringLiteral("—");
    const QString name = tree.cultivarName.value_or(QString()).trimmed();
    d.title = !name.isEmpty() && name != d.speciesName ? name : d.speciesName;
    d.emoji = species && !species->emoji.isEmpty() ? species->emoji : QStringLiteral("🌿");
    // With neither picture, the path stays unset.
    if (cultivar && cultivar->imagePath && !cultivar->imagePath->isEmpty())
        d.imagePath = QStringLiteral("cultivars/") + *cultivar->imagePath;
    else if (species && species->imagePath && !species->imagePath->isEmpty())
        d.imagePath = QStringLiteral("species/") + *species->imagePath;
    return d;
}

}  // namespace tl::orchard
