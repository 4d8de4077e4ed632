#pragma once
// The generation parameters of one model call: the user's per-model overrides (when enabled)
// win over the model's own tuning, which wins over the protocol's defaults.
#include <QStringList>

#include <optional>

#include "models/ai_model.h"

namespace tl {

/// The user's per-model generation overrides from the settings.
struct ModelOverrides {
    bool enabled = false;
    std::optional<double> temperature;
    std::optional<double> topP;
    std::optional<qint64> maxTokens;
    std::optional<double> frequencyPenalty;
    std::optional<double> presencePenalty;
    std::optional<qint64> seed;
    std::optional<QStringList> stop;
    bool operator==(const ModelOverrides &) const = default;
};

struct EffectiveParams {
    double temperature = 0;
    qint64 maxTokens = 0;
    bool operator==(const EffectiveParams &) const = default;
};

/// Protocol defaults: Messages API 1.0 and 8192 tokens; OpenAI-compatible 0.7 and 4096.
EffectiveParams resolveParams(AiModelProtocol protocol, const std::optional<ModelTuningParams> &modelParams,
                              const std::optional<ModelOverrides> &userOverrides);

}  // namespace tl
