#pragma once
// orchard_bulk_register_trees: up to 50 plants in one call, each identified by the species
// classifier as a single registration is. A matched item is written at once; an item the
// classifier cannot place, or whose species the dictionary lacks, comes back as a pending choice
// for the model to clarify; any other problem fails that item alone.
#include <functional>
#include <memory>

#include "services/orchard/orchard_tool_frame.h"
#include "services/orchard/species_classifier.h"
#include "services/orchard/tree_repository.h"

namespace tl::orchard {

/// At most this many trees in one call.
inline constexpr int kBulkRegisterMaxBatch = 50;

struct BulkRegisterTreesDeps {
    std::shared_ptr<const TreeRepository> trees;
    std::shared_ptr<const SpeciesRepository> species;
    std::shared_ptr<const CultivarRepository> cultivars;
    std::shared_ptr<const SpeciesClassifier> classifier;
    std::function<std::optional<QString>()> currentUserId;
    std::function<SessionCostAccumulator *()> sessionCost;
};
extern const OrchardToolSpec<BulkRegisterTreesDeps> kBulkRegisterTreesSpec;
using BulkRegisterTreesTool = DeclaredOrchardTool<BulkRegisterTreesDeps, kBulkRegisterTreesSpec>;

}  // namespace tl::orchard
