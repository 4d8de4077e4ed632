#pragma once
// The orchard dictionary a fresh local backend starts with: common fruit species, each with its
// "不确定 / 通用" (no specific cultivar) row and a few well-known cultivars, all verified.

namespace tl::backend {

class BackendService;

/// Loads the starter dictionary when the species table is empty; returns whether it did.
bool loadOrchardStarterDictionary(BackendService &service);

}  // namespace tl::backend
