#pragma once
// The two read-only tree tools: orchard_query_trees lists the trees that match optional
// filters (how the model resolves a tree_id), orchard_query_growth_history returns one tree's
// whole profile.
#include <memory>

#include "services/orchard/orchard_tool_frame.h"
#include "services/orchard/tree_repository.h"

namespace tl::orchard {

struct TreeQueryDeps {
    std::shared_ptr<const TreeRepository> trees;
    std::shared_ptr<const SpeciesRepository> species;
};
extern const OrchardToolSpec<TreeQueryDeps> kQueryTreesSpec;
using QueryTreesTool = DeclaredOrchardTool<TreeQueryDeps, kQueryTreesSpec>;

extern const OrchardToolSpec<TreeQueryDeps> kQueryGrowthHistorySpec;
using QueryGrowthHistoryTool = DeclaredOrchardTool<TreeQueryDeps, kQueryGrowthHistorySpec>;

}  // namespace tl::orchard
