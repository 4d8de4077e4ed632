#pragma once
// orchard_summarize: the whole orchard in one read — how many trees, how they split by species,
// growth stage and planting mode, their average age, the oldest planting, and the care logged
// in a recent window.
#include <memory>

#include "services/orchard/care_log_repository.h"
#include "services/orchard/orchard_tool_frame.h"

namespace tl::orchard {

class SummarizeOrchardTool : public OrchardTool {
public:
    SummarizeOrchardTool(std::shared_ptr<const TreeRepository> trees, std::shared_ptr<const CareLogRepository> careLogs,
                         std::shared_ptr<const SpeciesRepository> species)
        : _trees(std::move(trees)), _careLogs(std::move(careLogs)), _species(std::move(species)) {}

    QString name() const override { return QStringLiteral("orchard_summarize"); }
    QString description() const override;
    Json parametersSchema() const override;
    bool isReadOnlyTool() const override { return true; }
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    std::shared_ptr<const TreeRepository> _trees;
    std::shared_ptr<const CareLogRepository> _careLogs;
    std::shared_ptr<const SpeciesRepository> _species;
};

}  // namespace tl::orchard
