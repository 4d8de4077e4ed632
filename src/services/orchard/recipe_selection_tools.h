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

class ListTreeSelectionsTool : public OrchardTool {
public:
    ListTreeSelectionsTool(std::shared_ptr<const RecipeSelectionRepository> selections, std::shared_ptr<RecipeRepository> recipes)
        : _selections(std::move(selections)), _recipes(std::move(recipes)) {}
    QString name() const override { return QStringLiteral("orchard_list_tree_selections"); }
    QString description() const override;
    Json parametersSchema() const override;
    bool isReadOnlyTool() const override { return true; }
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    std::shared_ptr<const RecipeSelectionRepository> _selections;
    std::shared_ptr<RecipeRepository> _recipes;
};

class SelectRecipeTool : public OrchardTool {
public:
    SelectRecipeTool(std::shared_ptr<const RecipeSelectionRepository> selections, std::shared_ptr<RecipeRepository> recipes,
                     std::shared_ptr<const TreeRepository> trees)
        : _selections(std::move(selections)), _recipes(std::move(recipes)), _trees(std::move(trees)) {}
    QString name() const override { return QStringLiteral("orchard_select_recipe"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    std::shared_ptr<const RecipeSelectionRepository> _selections;
    std::shared_ptr<RecipeRepository> _recipes;
    std::shared_ptr<const TreeRepository> _trees;
};

class UnselectRecipeTool : public ConfirmedOrchardTool {
public:
    UnselectRecipeTool(std::shared_ptr<const RecipeSelectionRepository> selections, std::shared_ptr<RecipeRepository> recipes)
        : _selections(std::move(selections)), _recipes(std::move(recipes)) {}
    QString name() const override { return QStringLiteral("orchard_unselect_recipe"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;
    PermissionDecision checkPermissions(const Json &input) override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    std::shared_ptr<const RecipeSelectionRepository> _selections;
    std::shared_ptr<RecipeRepository> _recipes;
};

}  // namespace tl::orchard
