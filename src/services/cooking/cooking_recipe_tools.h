#pragma once
// The cooking domain's own tools over the user's recipe collection: save a recipe, search the
// collection, read one recipe, soft-delete one. A missing required value is answered with an
// "error" code in a normal result (nothing stored); a value of the wrong JSON type fails the call.
#include <functional>
#include <memory>
#include <vector>

#include "tool.h"

namespace tl {

class CookingRecipeRepository;

/// The registry's user-id getter: throws "No authenticated user — cannot execute AI tools."
using CookingUserFn = std::function<QString()>;

/// `cooking_add_recipe`, `cooking_query_recipes`, `cooking_get_recipe`, `cooking_delete_recipe`.
std::vector<AiToolPtr> buildCookingDomainTools(std::shared_ptr<CookingRecipeRepository> recipes, CookingUserFn currentUserId);

}  // namespace tl
