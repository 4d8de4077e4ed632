/*
 * Prices the tokens of a model call in dollars and books them in the session's accumulator.
 * accountModelCall raises the session-wide counters, then passes the same usage to
 * addToTotalSessionCost, which prices it through modelCallCost and updates the record of that
 * model. modelCostRatioLabel stands apart from the booking and formats a price for display.
 */
#include "services/api/model_cost.h"

#include "models/ai_model.h"
#include "services/api/usage_snapshot.h"
#include "services/state/session_cost_accumulator.h"

namespace tl {

double modelCallCost(const AiSubModel &sub, const UsageSnapshot &usage) {
    // The division is done in floating point, so small calls keep their cost: 2,000 input tokens
    // at 3 dollars per million give 0.002 * 3 = 0.006 dollars.
    constexpr double perMillion = 1000000.0;
    return double(usage.inputTokens) / perMillion * sub.inputPricePerMtok +
           double(usage.outputTokens) / perMillion * sub.outputPricePerMtok +
           double(usage.cacheReadInputTokens) / perMillion * sub.cacheReadPricePerMtok +
           double(usage.cacheCreationInputTokens) / perMillion * sub.cacheWritePricePerMtok;
}

void addToTotalSessionCost(SessionCostAccumulator &accumulator, const AiSubModel &subModel, const UsageSnapshot &usage) {
    const double cost = modelCallCost(subModel, usage);
    ModelUsage record = accumulator.usageForModel(subModel.model).value_or(ModelUsage{});
    record.inputTokens += usage.inputTokens;
    record.outputTokens += usage.outputTokens;
    record.cacheReadTokens += usage.cacheReadInputTokens;
    record.cacheCreationTokens += usage.cacheCreationInputTokens;
    record.webSearchRequests += usage.webSearchRequests;
    record.costUSD += cost;
    // The record carries this model's running totals, while the last argument is the cost of this
    // call alone.
    accumulator.addToTotalCostState(record, subModel.model, cost);
}

void accountModelCall(SessionCostAccumulator &sink, const AiSubModel &subModel, const UsageSnapshot &usage, double elapsedMs) {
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
