#pragma once
// The auto-mode classifier's view of the small fast model: its chat sub-model behind the JSON
// completion client, charged to the conversation's cost.
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "models/ai_model.h"
#include "utils/permissions/auto_mode_classifier.h"

namespace tl {

class SessionCostAccumulator;

/// Throws what `AiModel::chat` throws for a model without a chat sub-model.
AutoModeClassifierModel autoModeClassifierModelOf(const AiModel &model, std::function<SessionCostAccumulator *()> cost);

/// A resolver over the application's small fast model (none when none is configured).
AutoModeClassifier::ModelResolver autoModeModelResolver(std::function<QCoro::Task<std::optional<AiModel>>()> smallFastModel,
                                                        std::function<SessionCostAccumulator *()> cost);

}  // namespace tl
