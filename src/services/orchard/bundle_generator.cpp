/*
 * Turns a species and an optional cultivar into a saved bundle of AI-drafted recipes. The draft
 * coroutine checks the auxiliary model, runs the recipe drafter kind by kind, collects ids and
 * error texts in one result, then fills a bundle and hands it to the repository. The caller gets
 * back the stored bundle together with the per-kind outcome.
 */
#include "services/orchard/bundle_generator.h"

#include "utils/errors.h"
#include "utils/json_fields.h"

namespace tl::orchard {

QString ProtocolBundleAiGenerator::_makeTitle(const SpeciesEntity &species, const std::optional<CultivarEntity> &cultivar) {
    return QStringLiteral("AI · ") + (cultivar ? cultivar->displayNameZh : species.displayNameZh) + QStringLiteral(" 栽培方案");
}

QString ProtocolBundleAiGenerator::_makeDescription(const SpeciesEntity &species, const std::optional<CultivarEntity> &cultivar,
                                                    const QList<RecipeKind> &kinds) {
    QStringList labels;
    for (RecipeKind kind : kinds) labels << recipeKindLabel(kind);
    return QStringLiteral("AI 为 ") + (cultivar ? cultivar->displayNameZh : species.displayNameZh) + QStringLiteral(" 起草的 ") +
           labels.join(QStringLiteral(" / ")) + QStringLiteral(" 组合方案");
}

QCoro::Task<BundleAiDraftResult> ProtocolBundleAiGenerator::draft(SpeciesEntity species, std::optional<CultivarEntity> cultivar,
                                                                  std::optional<QString> region, QList<RecipeKind> kinds,
                                                                  SessionCostAccumulator *cost) const {
    std::optional<AiModel> model;
    if (_model) model = co_await _model();
    // The model serves here as a gate and as the source of the bundle's model id; it is not passed
    // to the recipe drafter.
    if (!model || !model->isUsable()) throw StateError(QStringLiteral("请先在设置中配置辅助模型"));

    BundleAiDraftResult result;
    for (RecipeKind kind : kinds) {
        try {
            // Thrown inside the try, so a missing drafter is recorded as a failure of each kind
            // and ends in the total-failure error below.
            if (!_draftRecipe) throw StateError(QStringLiteral("Recipe drafting is not available"));
            const QString id = co_await _draftRecipe(kind, species, cultivar, region, cost);
            result.draftedRecipeIds.append(std::pair(kind, id));
        } catch (const std::exception &error) {
            result.failures.append(std::pair(kind, QString::fromUtf8(error.what())));
        }
    }
    // An empty list of kinds lands here too, with no details after the colon.
    if (result.draftedRecipeIds.isEmpty()) {
        QStringList details;
        for (const auto &[kind, error] : result.failures) details << recipeKindDbValue(kind) + QStringLiteral(": ") + error;
        throw StateError(QStringLiteral("AI 起草全部失败，无法组合方案。详情: ") + details.join(QStringLiteral(" | ")));
    }

    ProtocolBundleEntity bundle;
    bundle.id = json_fields::newUuid();
    bundle.title = _makeTitle(species, cultivar);
    QList<RecipeKind> drafted;
    for (const auto &[kind, id] : result.draftedRecipeIds) {
        drafted << kind;
        // If a kind was requested twice, the later id takes the slot while both stay in
        // draftedRecipeIds.
        bundle.recipeId(kind) = id;
    }
    bundle.description = _makeDescription(species, cultivar, drafted);
    bundle.coverEmoji = QStringLiteral("📦");
    bundle.applicableSpeciesIds = {species.id};
    if (cultivar) bundle.applicableCultivarIds = {cultivar->id};
    if (region) bundle.regionCodes = {*region};
    bundle.aiSourceModelId = model->id;
    bundle.createdAt = bundle.updatedAt = QDateTime::currentDateTimeUtc();
    // The stored row replaces the local values, so the times set above do not reach the result.
    result.bundle = co_await _bundles->upsert(bundle);
    co_return result;
}

}  // namespace tl::orchard
