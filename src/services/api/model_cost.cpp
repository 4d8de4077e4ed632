#include "services/api/model_cost.h"

#include "models/ai_model.h"
#include "services/api/usage_snapshot.h"

namespace tl {

double modelCallCost(const AiSubModel &sub, const UsageSnapshot &usage) {
    constexpr double perMillion = 1000000.0;
    return double(usage.inputTokens) / perMillion * sub.inputPricePerMtok +
           double(usage.outputTokens) / perMillion * sub.outputPricePerMtok +
           double(usage.cacheReadInputTokens) / perMillion * sub.cacheReadPricePerMtok +
           double(usage.cacheCreationInputTokens) / perMillion * sub.cacheWritePricePerMtok;
}

void addToTotalSessionCost(UsageCostSink &sink, const AiSubModel &subModel, const UsageSnapshot &usage) {
    sink.addModelCallCost(subModel.model, usage, modelCallCost(subModel, usage));
}

void accountModelCall(UsageCostSink &sink, const AiSubModel &subModel, const UsageSnapshot &usage, double elapsedMs) {
    sink.addInputTokens(usage.inputTokens);
    sink.addOutputTokens(usage.outputTokens);
    sink.addCacheReadTokens(usage.cacheReadInputTokens);
    sink.addCacheCreationTokens(usage.cacheCreationInputTokens);
    sink.addApiDuration(elapsedMs);
    addToTotalSessionCost(sink, subModel, usage);
}

QString modelCostRatioLabel(const AiModel &model) {
    return QString::number(model.chat().inputPricePerMtok / 2.5, 'f', 2) + QLatin1Char('x');
}

}  // namespace tl
