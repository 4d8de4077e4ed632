#pragma once
// The orchard domain's own tools, built fresh over the signed-in user's repositories whenever
// a conversation's tool registry is built.
#include <functional>
#include <memory>
#include <vector>

#include "services/orchard/care_log_repository.h"
#include "services/orchard/pest_tools.h"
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
    std::shared_ptr<const SpeciesClassifier> classifier;
    std::function<std::optional<QString>()> currentUserId;
    std::function<SessionCostAccumulator *()> sessionCost;
    /// The care diary: registration writes a new tree's earlier care into it, and the summary
    /// (offered only with it) counts its recent entries.
    std::shared_ptr<const CareLogRepository> careLogs;
    /// Registration's initial pest reports are offered only with these.
    std::shared_ptr<const PestRepository> pests;
    CreateCareLog createCareLog;
};

/// In the order the model is offered them (the tools of later orchard work join this list).
std::vector<AiToolPtr> buildOrchardDomainTools(const OrchardRepositories &repositories);
/// The disease diagnosis feature's tools: orchard_log_pest (none without the pest repository).
std::vector<AiToolPtr> buildPestControlTools(const OrchardRepositories &repositories);

}  // namespace tl::orchard
