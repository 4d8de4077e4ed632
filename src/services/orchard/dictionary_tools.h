#pragma once
// The two read-only dictionary tools: orchard_list_species lists the supported species (the
// canonical names the other tools take), orchard_list_cultivars the cultivars of one species
// (the Chinese names tree registration takes), each optionally filtered by a text.
#include <memory>

#include "services/orchard/orchard_tool_frame.h"

namespace tl::orchard {

struct ListSupportedSpeciesDeps {
    std::shared_ptr<const SpeciesRepository> species;
};
extern const OrchardToolSpec<ListSupportedSpeciesDeps> kListSupportedSpeciesSpec;
using ListSupportedSpeciesTool = DeclaredOrchardTool<ListSupportedSpeciesDeps, kListSupportedSpeciesSpec>;

struct ListSupportedCultivarsDeps {
    std::shared_ptr<const SpeciesRepository> species;
    std::shared_ptr<const CultivarRepository> cultivars;
};
extern const OrchardToolSpec<ListSupportedCultivarsDeps> kListSupportedCultivarsSpec;
using ListSupportedCultivarsTool = DeclaredOrchardTool<ListSupportedCultivarsDeps, kListSupportedCultivarsSpec>;

}  // namespace tl::orchard
