#pragma once
// The orchard dictionary a fresh local backend starts with: common fruit species, each with its
// "不确定 / 通用" (no specific cultivar) row and a few well-known cultivars, and the common pests,
// diseases, deficiencies and physiological troubles that photo identification names; all verified.

namespace tl::backend {

class RowStore;

/// Fills each starter table (species with their cultivars, pests) that is still empty; returns
/// whether it loaded anything.
bool loadOrchardStarterDictionary(RowStore &rows);

}  // namespace tl::backend
