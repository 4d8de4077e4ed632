#pragma once
// The orchard domain's own tools, built fresh over the signed-in user's repositories whenever
// a conversation's tool registry is built.
#include <functional>
#include <memory>
#include <vector>

#include "services/orchard/pest_tools.h"
#include "services/orchard/recipe_repository.h"
#include "services/orchard/recipe_selection.h"
#include "services/orchard/species_classifier.h"
#include "services/orchard/species_dictionary.h"
#include "services/orchard/tree_repository.h"
#include "tool.h"

namespace tl::orchard {

struct OrchardRepositories {
    std::shared_ptr<const TreeRepository> trees;
    std::shared_ptr<const SpeciesRepository> species;
    std::shared_ptr<const CultivarRepository> cultivars;
    /// The registration tool is offered only with a classifier.
    std::shared_ptr<const SpeciesClassifier> classifier{};
    std::function<std::optional<QString>()> currentUserId{};
    std::function<SessionCostAccumulator *()> sessionCost{};
    /// The care diary: registration writes a new tree's earlier care into it, a pest missing
    /// from the dictionary becomes a care log in it, and the summary (offered only with it)
    /// counts its recent entries.
    std::shared_ptr<const CareLogRepository> careLogs{};
    /// Where pest incidents are reported (the pest tool is offered only with it and the diary).
    std::shared_ptr<const PestRepository> pests{};
    /// The selection tools are offered only with both.
    std::shared_ptr<const RecipeSelectionRepository> recipeSelections{};
    std::shared_ptr<RecipeRepository> recipes{};
};

/// In the order the model is offered them: registration and bulk registration first, the
/// summary last (the tools of later orchard work join before it).
std::vector<AiToolPtr> buildOrchardDomainTools(const OrchardRepositories &repositories);
/// The disease diagnosis feature's tools: orchard_log_pest (none without the pest repository and the diary).
std::vector<AiToolPtr> buildPestControlTools(const OrchardRepositories &repositories);

}  // namespace tl::orchard
