#pragma once
// Pricing of reported token usage and where the model clients book it.
#include <QString>

namespace tl {

struct AiModel;
struct AiSubModel;
struct UsageSnapshot;

/// What the model clients book after a call: the session's token totals, the time spent in
/// model APIs, and the priced call under the provider's model name. The session cost
/// accumulator implements it: addModelCallCost takes the model's usage record (a new zero
/// record when there is none), adds the snapshot's five counts and the cost to it, and stores
/// it back while adding the cost to the session total.
class UsageCostSink {
public:
    virtual ~UsageCostSink() = default;
    virtual void addInputTokens(qint64 tokens) = 0;
    virtual void addOutputTokens(qint64 tokens) = 0;
    virtual void addCacheReadTokens(qint64 tokens) = 0;
    virtual void addCacheCreationTokens(qint64 tokens) = 0;
    virtual void addApiDuration(double milliseconds) = 0;
    virtual void addModelCallCost(const QString &modelName, const UsageSnapshot &usage, double costUsd) = 0;
};

/// US dollars for `usage` at the sub-model's prices per million tokens.
double modelCallCost(const AiSubModel &subModel, const UsageSnapshot &usage);
/// Prices the call and books it under the sub-model's provider model name.
void addToTotalSessionCost(UsageCostSink &sink, const AiSubModel &subModel, const UsageSnapshot &usage);
/// Books one finished call: the four token totals, the elapsed time, then the priced call.
void accountModelCall(UsageCostSink &sink, const AiSubModel &subModel, const UsageSnapshot &usage,
                      double elapsedMs);
/// The chat sub-model's input price relative to 2.5 dollars, two decimals and "x" ("1.20x").
QString modelCostRatioLabel(const AiModel &model);

}  // namespace tl
