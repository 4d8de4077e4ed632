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

using CurrentUserIdFn = std::function<std::optional<QString>()>;
using SessionCostFn = std::function<SessionCostAccumulator *()>;

class SearchRecipesTool : public OrchardTool {
public:
    SearchRecipesTool(std::shared_ptr<RecipeRepository> recipes, std::shared_ptr<const SpeciesRepository> species)
        : _recipes(std::move(recipes)), _species(std::move(species)) {}
    QString name() const override { return QStringLiteral("orchard_search_recipes"); }
    QString description() const override;
    Json parametersSchema() const override;
    bool isReadOnlyTool() const override { return true; }
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    std::shared_ptr<RecipeRepository> _recipes;
    std::shared_ptr<const SpeciesRepository> _species;
};

class GetRecipeTool : public OrchardTool {
public:
    explicit GetRecipeTool(std::shared_ptr<RecipeRepository> recipes) : _recipes(std::move(recipes)) {}
    QString name() const override { return QStringLiteral("orchard_get_recipe"); }
    QString description() const override;
    Json parametersSchema() const override;
    bool isReadOnlyTool() const override { return true; }
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    std::shared_ptr<RecipeRepository> _recipes;
};

class ListMyRecipesTool : public OrchardTool {
public:
    ListMyRecipesTool(std::shared_ptr<RecipeRepository> recipes, CurrentUserIdFn currentUserId)
        : _recipes(std::move(recipes)), _currentUserId(std::move(currentUserId)) {}
    QString name() const override { return QStringLiteral("orchard_list_my_recipes"); }
    QString description() const override;
    Json parametersSchema() const override;
    bool isReadOnlyTool() const override { return true; }
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    std::shared_ptr<RecipeRepository> _recipes;
    CurrentUserIdFn _currentUserId;
};

class DraftRecipeTool : public OrchardTool {
public:
    struct Collaborators {
        std::shared_ptr<const RecipeAiGenerator> generator;
        std::shared_ptr<const SpeciesRepository> species;
        std::shared_ptr<const CultivarRepository> cultivars;
        std::shared_ptr<RecipeRepository> recipes;
        /// The conversation's cost accumulator, charged with the generator's model call.
        SessionCostFn sessionCost;
    };
    explicit DraftRecipeTool(Collaborators c) : _c(std::move(c)) {}
    QString name() const override { return QStringLiteral("orchard_draft_recipe"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    Collaborators _c;
};

class UpdateMyRecipeTool : public OrchardTool {
public:
    explicit UpdateMyRecipeTool(std::shared_ptr<RecipeRepository> recipes) : _recipes(std::move(recipes)) {}
    QString name() const override { return QStringLiteral("orchard_update_my_recipe"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    std::shared_ptr<RecipeRepository> _recipes;
};

class ReviseMyRecipeTool : public OrchardTool {
public:
    ReviseMyRecipeTool(std::shared_ptr<const RecipeAiGenerator> generator, std::shared_ptr<RecipeRepository> recipes, SessionCostFn sessionCost)
        : _generator(std::move(generator)), _recipes(std::move(recipes)), _sessionCost(std::move(sessionCost)) {}
    QString name() const override { return QStringLiteral("orchard_revise_my_recipe"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    std::shared_ptr<const RecipeAiGenerator> _generator;
    std::shared_ptr<RecipeRepository> _recipes;
    SessionCostFn _sessionCost;
};

class DeleteMyRecipeTool : public ConfirmedOrchardTool {
public:
    explicit DeleteMyRecipeTool(std::shared_ptr<RecipeRepository> recipes) : _recipes(std::move(recipes)) {}
    QString name() const override { return QStringLiteral("orchard_delete_my_recipe"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;
    PermissionDecision checkPermissions(const Json &input) override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    std::shared_ptr<RecipeRepository> _recipes;
};

class PublishMyRecipeTool : public ConfirmedOrchardTool {
public:
    explicit PublishMyRecipeTool(std::shared_ptr<RecipeRepository> recipes) : _recipes(std::move(recipes)) {}
    QString name() const override { return QStringLiteral("orchard_publish_my_recipe"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;
    PermissionDecision checkPermissions(const Json &input) override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    std::shared_ptr<RecipeRepository> _recipes;
};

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
