#pragma once
// The tools that show and change which recipe a tree follows for each kind: listing a tree's
// selections with their days in use and the days left before a rating, selecting (or switching
// to) a recipe, and clearing a kind after the user confirms. Every (re)selection restarts the
// 3-day wait before the recipe may be rated.
#include <memory>

#include "services/orchard/orchard_tool_frame.h"
#include "services/orchard/recipe_repository.h"
#include "services/orchard/recipe_selection.h"
#include "services/orchard/tree_repository.h"

namespace tl::orchard {

/// The selection as the tools report it; the recipe's title is null when it cannot be read.
QCoro::Task<Json> selectionToJson(RecipeRepository &recipes, TreeRecipeSelection selection,
                                  QDateTime now = QDateTime::currentDateTimeUtc());

struct TreeSelectionsDeps {
    std::shared_ptr<const RecipeSelectionRepository> selections;
    std::shared_ptr<RecipeRepository> recipes;
};
extern const OrchardToolSpec<TreeSelectionsDeps> kListTreeSelectionsSpec;
using ListTreeSelectionsTool = DeclaredOrchardTool<TreeSelectionsDeps, kListTreeSelectionsSpec>;

struct SelectRecipeDeps {
    std::shared_ptr<const RecipeSelectionRepository> selections;
    std::shared_ptr<RecipeRepository> recipes;
    std::shared_ptr<const TreeRepository> trees;
};
extern const OrchardToolSpec<SelectRecipeDeps> kSelectRecipeSpec;
using SelectRecipeTool = DeclaredOrchardTool<SelectRecipeDeps, kSelectRecipeSpec>;

extern const OrchardToolSpec<TreeSelectionsDeps> kUnselectRecipeSpec;
using UnselectRecipeTool = DeclaredOrchardTool<TreeSelectionsDeps, kUnselectRecipeSpec>;

}  // namespace tl::orchard
