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

class BulkRegisterTreesTool : public OrchardTool {
public:
    static constexpr int maxBatch = 50;
    struct Collaborators {
        std::shared_ptr<const TreeRepository> trees;
        std::shared_ptr<const SpeciesRepository> species;
        std::shared_ptr<const CultivarRepository> cultivars;
        std::shared_ptr<const SpeciesClassifier> classifier;
        std::function<std::optional<QString>()> currentUserId;
        std::function<SessionCostAccumulator *()> sessionCost;
    };
    explicit BulkRegisterTreesTool(Collaborators c) : _c(std::move(c)) {}

    QString name() const override { return QStringLiteral("orchard_bulk_register_trees"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    Collaborators _c;
};

}  // namespace tl::orchard
