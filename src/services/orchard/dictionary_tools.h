#pragma once
// The two read-only dictionary tools: orchard_list_species lists the supported species (the
// canonical names the other tools take), orchard_list_cultivars the cultivars of one species
// (the Chinese names tree registration takes), each optionally filtered by a text.
#include <memory>

#include "services/orchard/orchard_tool_frame.h"

namespace tl::orchard {

class ListSupportedSpeciesTool : public OrchardTool {
public:
    explicit ListSupportedSpeciesTool(std::shared_ptr<const SpeciesRepository> species) : _species(std::move(species)) {}
    QString name() const override { return QStringLiteral("orchard_list_species"); }
    QString description() const override;
    Json parametersSchema() const override;
    bool isReadOnlyTool() const override { return true; }
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    std::shared_ptr<const SpeciesRepository> _species;
};

class ListSupportedCultivarsTool : public OrchardTool {
public:
    ListSupportedCultivarsTool(std::shared_ptr<const SpeciesRepository> species, std::shared_ptr<const CultivarRepository> cultivars)
        : _species(std::move(species)), _cultivars(std::move(cultivars)) {}
    QString name() const override { return QStringLiteral("orchard_list_cultivars"); }
    QString description() const override;
    Json parametersSchema() const override;
    bool isReadOnlyTool() const override { return true; }
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    std::shared_ptr<const SpeciesRepository> _species;
    std::shared_ptr<const CultivarRepository> _cultivars;
};

}  // namespace tl::orchard
