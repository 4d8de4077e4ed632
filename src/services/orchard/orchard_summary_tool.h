#pragma once
// orchard_summarize: the whole orchard in one read — how many trees, how they split by species,
// growth stage and planting mode, their average age, the oldest planting, and the care logged
// in a recent window.
#include <memory>

#include "services/orchard/care_log_repository.h"
#include "services/orchard/orchard_tool_frame.h"

namespace tl::orchard {

struct SummarizeOrchardDeps {
    std::shared_ptr<const TreeRepository> trees;
    std::shared_ptr<const CareLogRepository> careLogs;
    std::shared_ptr<const SpeciesRepository> species;
};
extern const OrchardToolSpec<SummarizeOrchardDeps> kSummarizeOrchardSpec;
using SummarizeOrchardTool = DeclaredOrchardTool<SummarizeOrchardDeps, kSummarizeOrchardSpec>;

}  // namespace tl::orchard
