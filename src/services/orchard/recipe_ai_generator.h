#pragma once
// The auxiliary model writes recipes: a draft of one kind for a species (optionally a cultivar,
// a region and the user's own requirements, which it must keep verbatim) saved as the user's
// private unpublished recipe, or a revision that applies a change stated in plain words to one
// of the user's drafts in place. Everything the model sees is Chinese; it answers one JSON
// object in the snake_case keys of the recipe rows.
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "models/ai_model.h"
#include "services/orchard/recipe_model.h"
#include "services/orchard/species_dictionary.h"
#include "utils/json.h"

namespace tl {
class SessionCostAccumulator;
}

namespace tl::orchard {

class RecipeRepository;

enum class ReviseRecipeStatus { success, notFound, published };

struct ReviseRecipeOutcome {
    QString recipeId;
    ReviseRecipeStatus status = ReviseRecipeStatus::success;

    static ReviseRecipeOutcome success(QString id) { return {std::move(id), ReviseRecipeStatus::success}; }
    static ReviseRecipeOutcome notFound(QString id) { return {std::move(id), ReviseRecipeStatus::notFound}; }
    static ReviseRecipeOutcome published(QString id) { return {std::move(id), ReviseRecipeStatus::published}; }
    bool operator==(const ReviseRecipeOutcome &) const = default;
};

class RecipeAiGenerator {
public:
    /// The auxiliary model; its own configuration errors propagate.
    using ModelSource = std::function<QCoro::Task<std::optional<AiModel>>()>;
    RecipeAiGenerator(ModelSource model, std::shared_ptr<RecipeRepository> recipes)
        : _model(std::move(model)), _recipes(std::move(recipes)) {}

    /// Saves a new private draft and returns its id. Fails with "请先在设置中配置辅助模型" without
    /// a usable auxiliary model; the JSON client's and the save's errors propagate, and an answer
    /// value of the wrong JSON type fails the call; nothing is saved then.
    QCoro::Task<QString> draft(std::optional<CultivarEntity> cultivar, RecipeKind kind, SpeciesEntity species,
                               std::optional<QString> region = {}, std::optional<QString> userInstructions = {},
                               SessionCostAccumulator *cost = nullptr) const;
    /// Rewrites the draft's body (and title or description when the answer gives them) under the
    /// same id. A missing or published recipe is an outcome, reported before any model call.
    /// Throws ArgumentError "userInstructions must be a non-empty diff" for blank instructions.
    QCoro::Task<ReviseRecipeOutcome> revise(RecipeKind kind, QString recipeId, QString userInstructions,
                                            SessionCostAccumulator *cost = nullptr) const;

    static QString systemPromptFor(RecipeKind kind, bool withRequirements);

private:
    static QString _userPrompt(const std::optional<CultivarEntity> &cultivar, const std::optional<QString> &region,
                               const SpeciesEntity &species, const std::optional<QString> &requirements);
    static QString _reviseSystemPromptFor(RecipeKind kind);
    static QString _reviseUserPrompt(const Json &current, const QString &instructions);
    /// The stored recipe row as the model reads it: the kind's body in snake_case, unset fields left out.
    static Json _payloadToPromptJson(RecipeKind kind, const Json &row);
    /// The kind's row columns built from an answer by the field rules.
    static Json _buildPayloadOnly(RecipeKind kind, const Json &answer);

    QCoro::Task<std::optional<AiModel>> _usableModel() const;

    ModelSource _model;
    std::shared_ptr<RecipeRepository> _recipes;
};

}  // namespace tl::orchard
