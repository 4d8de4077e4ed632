#include "services/orchard/orchard_domain_tools.h"

#include "services/orchard/tree_query_tools.h"

namespace tl::orchard {

std::vector<AiToolPtr> buildOrchardDomainTools(const OrchardRepositories &r) {
    return {std::make_shared<QueryTreesTool>(r.trees, r.species), std::make_shared<QueryGrowthHistoryTool>(r.trees, r.species)};
}

}  // namespace tl::orchard
