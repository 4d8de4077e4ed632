#pragma once
// The recipe tools of the plant library: searching the community's published recipes, reading
// one in full, listing the user's own, and authoring (an AI draft, meta edits, an AI revision,
// deleting and publishing a draft). A recipe is a draft while unpublished; publishing is final.
// Also what every recipe tool shares: reading the kind argument, fetching one recipe, resolving
// a species by id or name, and the summary record in which the tools report a recipe.
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "services/orchard/orchard_tool_frame.h"
#include "services/orchard/recipe_ai_generator.h"
#include "services/orchard/recipe_repository.h"

namespace tl::orchard {

using AnyRecipe = std::variant<SoilRecipe, FeedingRecipe, PruningRecipe, RepotRecipe>;

/// The kind argument ("kind is required", "Unknown recipe kind: <text>" as argument errors).
RecipeKind parseRecipeKindArg(const Json &input);
/// The schema enum of the kinds' database values, in the kinds' order.
Json recipeKindEnum();
AnyRecipe recipeFromRow(RecipeKind kind, const Json &row);
RecipeKind kindOf(const AnyRecipe &recipe);
const RecipeMeta &metaOf(const AnyRecipe &recipe);
/// The readable recipe of that kind and id (the user's drafts and every published one), or none.
QCoro::Task<std::optional<AnyRecipe>> fetchRecipe(RecipeRepository &recipes, RecipeKind kind, QString id);
/// "3 种配料 · pH 5.5", "2 个阶段", "4 个季节 · 最高 重剪", "5 个步骤 · 每 24 月".
QString recipeSummaryLine(const AnyRecipe &recipe);
/// The record in which every recipe tool reports a recipe to the model.
Json recipeSummary(const AnyRecipe &recipe);
/// By exact id when one is given (the name is then ignored); else by the trimmed name compared
/// without case with each species' canonical, Chinese and English names and aliases.
QCoro::Task<std::optional<SpeciesEntity>> resolveSpecies(std::optional<QString> name, std::optional<QString> id,
                                                          const SpeciesRepository &species);
/// The cultivar of that id; none without an id, for an unknown one or when the look-up fails (a
/// draft is then for the species alone).
QCoro::Task<std::optional<CultivarEntity>> resolveCultivar(const CultivarRepository &cultivars, std::optional<QString> id);

/// The texts of a JSON list; other elements are skipped.
QStringList textElements(const Json &list);
/// The meta fields an owner may edit on a draft recipe or bundle that the call names, in the call's order.
Json givenMetaFields(const Json &input);
/// Applies the call's edits of those fields to a recipe's meta or a bundle, and stamps the time of
/// the change. Texts are taken as given, an empty title included; null or a value of another kind
/// leaves a field as it was, except the description, which anything but a text clears.
template <typename Meta>
void applyMetaEdits(const Json &input, Meta &meta) {
    auto list = [&input](const char *key) { return input.contains(key) && input[key].is_array(); };
    if (const auto title = textArgument(input, "title")) meta.title = *title;
    if (input.contains("description")) meta.description = textArgument(input, "description");
    if (const auto emoji = textArgument(input, "cover_emoji")) meta.coverEmoji = *emoji;
    if (list("applicable_species_ids")) meta.applicableSpeciesIds = textElements(input["applicable_species_ids"]);
    if (list("applicable_cultivar_ids")) meta.applicableCultivarIds = textElements(input["applicable_cultivar_ids"]);
    if (list("region_codes")) meta.regionCodes = textElements(input["region_codes"]);
    if (input.contains("is_anonymous") && input["is_anonymous"].is_boolean()) meta.isAnonymous = input["is_anonymous"].get<bool>();
    meta.updatedAt = QDateTime::currentDateTimeUtc();
}

using CurrentUserIdFn = std::function<std::optional<QString>()>;
using SessionCostFn = std::function<SessionCostAccumulator *()>;

struct SearchRecipesDeps {
    std::shared_ptr<RecipeRepository> recipes;
    std::shared_ptr<const SpeciesRepository> species;
};
extern const OrchardToolSpec<SearchRecipesDeps> kSearchRecipesSpec;
using SearchRecipesTool = DeclaredOrchardTool<SearchRecipesDeps, kSearchRecipesSpec>;

struct RecipeStoreDeps {
    std::shared_ptr<RecipeRepository> recipes;
};
extern const OrchardToolSpec<RecipeStoreDeps> kGetRecipeSpec;
using GetRecipeTool = DeclaredOrchardTool<RecipeStoreDeps, kGetRecipeSpec>;

struct ListMyRecipesDeps {
    std::shared_ptr<RecipeRepository> recipes;
    CurrentUserIdFn currentUserId;
};
extern const OrchardToolSpec<ListMyRecipesDeps> kListMyRecipesSpec;
using ListMyRecipesTool = DeclaredOrchardTool<ListMyRecipesDeps, kListMyRecipesSpec>;

struct DraftRecipeDeps {
    std::shared_ptr<const RecipeAiGenerator> generator;
    std::shared_ptr<const SpeciesRepository> species;
    std::shared_ptr<const CultivarRepository> cultivars;
    std::shared_ptr<RecipeRepository> recipes;
    /// The conversation's cost accumulator, charged with the generator's model call.
    SessionCostFn sessionCost;
};
extern const OrchardToolSpec<DraftRecipeDeps> kDraftRecipeSpec;
using DraftRecipeTool = DeclaredOrchardTool<DraftRecipeDeps, kDraftRecipeSpec>;

extern const OrchardToolSpec<RecipeStoreDeps> kUpdateMyRecipeSpec;
using UpdateMyRecipeTool = DeclaredOrchardTool<RecipeStoreDeps, kUpdateMyRecipeSpec>;

struct ReviseMyRecipeDeps {
    std::shared_ptr<const RecipeAiGenerator> generator;
    std::shared_ptr<RecipeRepository> recipes;
    SessionCostFn sessionCost;
};
extern const OrchardToolSpec<ReviseMyRecipeDeps> kReviseMyRecipeSpec;
using ReviseMyRecipeTool = DeclaredOrchardTool<ReviseMyRecipeDeps, kReviseMyRecipeSpec>;

extern const OrchardToolSpec<RecipeStoreDeps> kDeleteMyRecipeSpec;
using DeleteMyRecipeTool = DeclaredOrchardTool<RecipeStoreDeps, kDeleteMyRecipeSpec>;

extern const OrchardToolSpec<RecipeStoreDeps> kPublishMyRecipeSpec;
using PublishMyRecipeTool = DeclaredOrchardTool<RecipeStoreDeps, kPublishMyRecipeSpec>;

struct PlantLibraryRecipeCollaborators {
    std::shared_ptr<RecipeRepository> recipes;
    std::shared_ptr<const RecipeAiGenerator> generator;
    std::shared_ptr<const SpeciesRepository> species;
    std::shared_ptr<const CultivarRepository> cultivars;
    CurrentUserIdFn currentUserId;
    SessionCostFn sessionCost;
};
/// Search, get, draft, list mine, update, revise, delete and publish, in this order.
std::vector<AiToolPtr> buildPlantLibraryRecipeTools(const PlantLibraryRecipeCollaborators &c);

}  // namespace tl::orchard
