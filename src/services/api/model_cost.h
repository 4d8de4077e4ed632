#pragma once
// Pricing of reported token usage and booking it into the session's cost accounting.
#include <QString>

namespace tl {

struct AiModel;
struct AiSubModel;
struct UsageSnapshot;
class SessionCostAccumulator;

/// US dollars for `usage` at the sub-model's prices per million tokens.
double modelCallCost(const AiSubModel &subModel, const UsageSnapshot &usage);
/// Prices the call and adds it to the usage record of the sub-model's provider model name (a
/// new zero record when there is none), which goes back into the accumulator with the cost.
void addToTotalSessionCost(SessionCostAccumulator &accumulator, const AiSubModel &subModel, const UsageSnapshot &usage);
/// Books one finished call: the four token totals, the elapsed time, then the priced call.
void accountModelCall(SessionCostAccumulator &accumulator, const AiSubModel &subModel, const UsageSnapshot &usage,
                      double elapsedMs);
/// The chat sub-model's input price relative to 2.5 dollars, two decimals and "x" ("1.20x").
QString modelCostRatioLabel(const AiModel &model);

}  // namespace tl
