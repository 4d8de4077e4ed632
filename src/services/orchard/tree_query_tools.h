#pragma once
// The two read-only tree tools: orchard_query_trees lists the trees that match optional
// filters (how the model resolves a tree_id), orchard_query_growth_history returns one tree's
// whole profile.
#include <memory>

#include "services/orchard/orchard_tool_frame.h"
#include "services/orchard/tree_repository.h"

namespace tl::orchard {

class QueryTreesTool : public OrchardTool {
public:
    QueryTreesTool(std::shared_ptr<const TreeRepository> trees, std::shared_ptr<const SpeciesRepository> species)
        : _trees(std::move(trees)), _species(std::move(species)) {}

    QString name() const override { return QStringLiteral("orchard_query_trees"); }
    QString description() const override;
    Json parametersSchema() const override;
    bool isReadOnlyTool() const override { return true; }
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    std::shared_ptr<const TreeRepository> _trees;
    std::shared_ptr<const SpeciesRepository> _species;
};

class QueryGrowthHistoryTool : public OrchardTool {
public:
    QueryGrowthHistoryTool(std::shared_ptr<const TreeRepository> trees, std::shared_ptr<const SpeciesRepository> species)
        : _trees(std::move(trees)), _species(std::move(species)) {}

    QString name() const override { return QStringLiteral("orchard_query_growth_history"); }
    QString description() const override;
    Json parametersSchema() const override;
    bool isReadOnlyTool() const override { return true; }
    QString userFacingName(const Json &) const override { return QStringLiteral("OrchardQuery"); }
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    std::shared_ptr<const TreeRepository> _trees;
    std::shared_ptr<const SpeciesRepository> _species;
};

}  // namespace tl::orchard
