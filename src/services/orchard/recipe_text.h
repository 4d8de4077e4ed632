#pragma once
// Recipes as plain Chinese text: the sectioned layout users read and edit in place of a form,
// the starting text of a new recipe, and the parser that turns free text back into the kind's
// snake_case JSON with the auxiliary model. The layout is also what the parser is told to read,
// so the formatter's words are the ones the prompts map back.
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

#include "models/ai_model.h"
#include "services/orchard/recipe_model.h"
#include "utils/json.h"

namespace tl {
class SessionCostAccumulator;
}

namespace tl::orchard {

QString formatSoilRecipe(const SoilRecipe &recipe);
QString formatFeedingRecipe(const FeedingRecipe &recipe);
QString formatPruningRecipe(const PruningRecipe &recipe);
QString formatRepotRecipe(const RepotRecipe &recipe);
/// The example text a new recipe of the kind starts from (the formatter's own output).
QString emptyTemplateFor(RecipeKind kind);

/// "育苗期" … "衰老期".
QString growthStageLabel(GrowthStage stage);
/// "占盆比例", "根系满盆", "到周期", anything else "自定义".
QString repotTriggerLabel(const QString &type);

class RecipeTextParser {
public:
    /// The auxiliary model; its own failures propagate.
    using ModelSource = std::function<QCoro::Task<std::optional<AiModel>>()>;
    explicit RecipeTextParser(ModelSource model) : _model(std::move(model)) {}

    /// The JSON object the model makes of `text`, as it gave it: no defaults, no checks.
    /// Fails with "请先在设置中配置辅助模型" without a usable auxiliary model.
    QCoro::Task<Json> parse(RecipeKind kind, QString text, SessionCostAccumulator *cost = nullptr);
    static QString systemPrompt(RecipeKind kind);

private:
    ModelSource _model;
};

}  // namespace tl::orchard
