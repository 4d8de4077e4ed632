#pragma once
// The sampling temperature and output token limit of one model call: the user's overrides
// (only while switched on) win over the model catalogue's tuning, which wins over the
// protocol's defaults. Presence is all that counts: a 0 from a higher source is taken as is.
#include <QStringList>

#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "models/ai_model.h"

namespace tl {

using Json = nlohmann::ordered_json;

/// The user's generation-parameter overrides (settings key "model_overrides").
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

    /// Any JSON object; numbers of the wrong kind throw SettingsTypeError.
    static ModelOverrides fromJson(const Json &object);
    Json toJson() const;
};

struct EffectiveParams {
    double temperature = 0;
    qint64 maxTokens = 0;
    bool operator==(const EffectiveParams &) const = default;
};

/// The defaults of a protocol: Messages API 1.0 and 8192 tokens; OpenAI-compatible 0.7 and 4096.
EffectiveParams providerDefaults(AiModelProtocol protocol);

EffectiveParams resolveParams(AiModelProtocol protocol, const std::optional<ModelTuningParams> &modelParams = std::nullopt,
                              const std::optional<ModelOverrides> &userOverrides = std::nullopt);

}  // namespace tl
