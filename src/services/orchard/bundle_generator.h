#pragma once
// Drafts a whole protocol bundle with the auxiliary model: one recipe of each requested kind,
// strictly one after another, each saved as the user's private draft by the recipe drafter; a
// kind that fails is reported and the others are kept. The bundle that references the drafted
// recipes is saved unpublished.
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

#include "models/ai_model.h"
#include "services/orchard/bundle_repository.h"
#include "services/orchard/species_dictionary.h"

namespace tl {
class SessionCostAccumulator;
}

namespace tl::orchard {

/// Drafts one recipe of a kind for the species (with the cultivar and region when given, without
/// user instructions), saves it as the signed-in user's private draft and answers its id; the
/// model's usage goes to the accumulator (none: the process-wide one).
using RecipeDraftFn = std::function<QCoro::Task<QString>(RecipeKind kind, SpeciesEntity species, std::optional<CultivarEntity> cultivar,
                                                         std::optional<QString> region, SessionCostAccumulator *cost)>;

struct BundleAiDraftResult {
    /// As the backend stored it.
    ProtocolBundleEntity bundle;
    /// The recipe drafted for each kind that succeeded, in drafting order.
    QList<std::pair<RecipeKind, QString>> draftedRecipeIds;
    /// The error text of each kind that failed, in drafting order.
    QList<std::pair<RecipeKind, QString>> failures;

    bool isPartialFailure() const { return !failures.isEmpty(); }
};

class ProtocolBundleAiGenerator {
public:
    using ModelSource = std::function<QCoro::Task<std::optional<AiModel>>()>;

    ProtocolBundleAiGenerator(ModelSource auxiliaryModel, RecipeDraftFn draftRecipe, std::shared_ptr<ProtocolBundleRepository> bundles)
        : _model(std::move(auxiliaryModel)), _draftRecipe(std::move(draftRecipe)), _bundles(std::move(bundles)) {}

    /// Throws "请先在设置中配置辅助模型" without a usable auxiliary model (before any model
    /// call), "AI 起草全部失败，无法组合方案。详情: …" when no kind was drafted (nothing is
    /// saved), and the errors of saving the bundle (the recipe drafts then stay).
    QCoro::Task<BundleAiDraftResult> draft(SpeciesEntity species, std::optional<CultivarEntity> cultivar = std::nullopt,
                                           std::optional<QString> region = std::nullopt,
                                           QList<RecipeKind> kinds = allRecipeKinds(), SessionCostAccumulator *cost = nullptr) const;

private:
    /// "AI · <cultivar or species Chinese name> 栽培方案".
    static QString _makeTitle(const SpeciesEntity &species, const std::optional<CultivarEntity> &cultivar);
    /// "AI 为 <name> 起草的 <labels joined by " / "> 组合方案".
    static QString _makeDescription(const SpeciesEntity &species, const std::optional<CultivarEntity> &cultivar,
                                    const QList<RecipeKind> &kinds);

    ModelSource _model;
    RecipeDraftFn _draftRecipe;
    std::shared_ptr<ProtocolBundleRepository> _bundles;
};

}  // namespace tl::orchard
