/*
 * Assembles the tool lists from whatever repositories the caller supplies, leaving out tools whose
 * optional collaborators are null. The tools share the repositories through copied pointers.
 * `trees`, `species` and `cultivars` are not tested, so they must be set.
 */
#include "services/orchard/orchard_domain_tools.h"

#include "services/orchard/dictionary_tools.h"
#include "services/orchard/recipe_selection_tools.h"
#include "services/orchard/orchard_summary_tool.h"
#include "services/orchard/tree_bulk_register_tool.h"
#include "services/orchard/tree_query_tools.h"
#include "services/orchard/tree_tools.h"

namespace tl::orchard {

std::vector<AiToolPtr> buildOrchardDomainTools(const OrchardRepositories &r) {
    std::vector<AiToolPtr> tools;
    // `careLogs` and `pests` are optional too, so RegisterNewTreeTool may be built with either one
    // null.
    if (r.classifier) {
        tools.push_back(std::make_shared<RegisterNewTreeTool>(RegisterNewTreeTool::Collaborators{
            r.trees, r.species, r.cultivars, r.classifier, r.currentUserId, r.sessionCost, r.careLogs, r.pests}));
        tools.push_back(std::make_shared<BulkRegisterTreesTool>(
            BulkRegisterTreesTool::Collaborators{r.trees, r.species, r.cultivars, r.classifier, r.currentUserId, r.sessionCost}));
    }
    // Elements of an initializer_list are const, so the loop variable is a copy, and that copy is
    // what gets moved. These seven tools don't depend on the optional members; with every member
    // set the list has 2 + 7 + 3 + 1 = 13 tools.
    for (AiToolPtr tool : std::initializer_list<AiToolPtr>{
             std::make_shared<QueryTreesTool>(r.trees, r.species), std::make_shared<QueryGrowthHistoryTool>(r.trees, r.species),
             std::make_shared<UpdateTreeInfoTool>(r.trees, r.species, r.cultivars), std::make_shared<DeleteTreeTool>(r.trees, r.species),
             std::make_shared<DeleteAllTreesTool>(r.trees, r.species), std::make_shared<ListSupportedSpeciesTool>(r.species),
             std::make_shared<ListSupportedCultivarsTool>(r.species, r.cultivars)})
        tools.push_back(std::move(tool));
    if (r.recipeSelections && r.recipes) {
        tools.push_back(std::make_shared<ListTreeSelectionsTool>(r.recipeSelections, r.recipes));
        tools.push_back(std::make_shared<SelectRecipeTool>(r.recipeSelections, r.recipes, r.trees));
        tools.push_back(std::make_shared<UnselectRecipeTool>(r.recipeSelections, r.recipes));
    }
    // Kept as the last push so that the summary stays at the end of the offered order.
    if (r.careLogs) tools.push_back(std::make_shared<SummarizeOrchardTool>(r.trees, r.careLogs, r.species));
    return tools;
}

std::vector<AiToolPtr> buildPestControlTools(const OrchardRepositories &r) {
    if (!r.pests || !r.careLogs) return {};
    return {std::make_shared<LogPestReportTool>(LogPestReportTool::Collaborators{r.pests, r.careLogs, r.trees, r.currentUserId})};
}

}  // namespace tl::orchard
