#pragma once
// The five tools through which the model works on the user's protocol bundles: draft a whole
// bundle with the auxiliary model, list the user's bundles, change a draft's meta fields, and
// delete or publish a draft (both after the user's answer on the host's confirmation card).
// A published bundle is final: it can be neither changed nor deleted here.
#include <functional>
#include <memory>

#include "services/orchard/bundle_generator.h"
#include "services/orchard/bundle_repository.h"
#include "services/orchard/orchard_tool_frame.h"

namespace tl::orchard {

struct DraftProtocolBundleDeps {
    std::shared_ptr<const ProtocolBundleAiGenerator> generator;
    std::shared_ptr<const SpeciesRepository> species;
    std::shared_ptr<const CultivarRepository> cultivars;
    std::function<SessionCostAccumulator *()> sessionCost;
};
extern const OrchardToolSpec<DraftProtocolBundleDeps> kDraftProtocolBundleSpec;
using DraftProtocolBundleTool = DeclaredOrchardTool<DraftProtocolBundleDeps, kDraftProtocolBundleSpec>;

struct MyBundlesDeps {
    std::shared_ptr<ProtocolBundleRepository> bundles;
};
extern const OrchardToolSpec<MyBundlesDeps> kListMyBundlesSpec;
using ListMyBundlesTool = DeclaredOrchardTool<MyBundlesDeps, kListMyBundlesSpec>;

extern const OrchardToolSpec<MyBundlesDeps> kUpdateMyBundleSpec;
using UpdateMyBundleTool = DeclaredOrchardTool<MyBundlesDeps, kUpdateMyBundleSpec>;

extern const OrchardToolSpec<MyBundlesDeps> kDeleteMyBundleSpec;
using DeleteMyBundleTool = DeclaredOrchardTool<MyBundlesDeps, kDeleteMyBundleSpec>;

extern const OrchardToolSpec<MyBundlesDeps> kPublishMyBundleSpec;
using PublishMyBundleTool = DeclaredOrchardTool<MyBundlesDeps, kPublishMyBundleSpec>;

/// The bundle as the tools show it to the model.
Json bundleSummary(const ProtocolBundleEntity &bundle);

/// The five tools in the order the model is offered them: draft, list, update, delete, publish.
std::vector<AiToolPtr> buildBundleTools(std::shared_ptr<const ProtocolBundleAiGenerator> generator,
                                        std::shared_ptr<ProtocolBundleRepository> bundles,
                                        std::shared_ptr<const SpeciesRepository> species,
                                        std::shared_ptr<const CultivarRepository> cultivars,
                                        std::function<SessionCostAccumulator *()> sessionCost);

}  // namespace tl::orchard
