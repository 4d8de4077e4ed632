#pragma once
// How a tree is shown everywhere in the plant library: title, species name, emoji and the
// picture's path relative to the species image store.
#include <QString>

#include <optional>

#include "services/orchard/species_dictionary.h"
#include "services/orchard/tree_entity.h"

namespace tl::orchard {

struct TreeDisplay {
    QString title;
    QString speciesName;
    QString emoji;
    std::optional<QString> imagePath;
    bool operator==(const TreeDisplay &) const = default;
};

/// The cultivar name as title unless it is blank or the species name; the cultivar's picture
/// before the species'.
TreeDisplay resolveTreeDisplay(const TreeEntity &tree, const std::optional<SpeciesEntity> &species,
                               const std::optional<CultivarEntity> &cultivar = std::nullopt);

}  // namespace tl::orchard
