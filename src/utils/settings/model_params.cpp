/*
 * Converts the stored overrides from and to JSON and works out the parameters of a call.
 * resolveParams starts from providerDefaults and replaces each field on its own. Only temperature
 * and the token limit are resolved here; the other overrides are just read and written.
 */
#include "utils/settings/model_params.h"

#include "utils/json.h"
#include "utils/settings/settings_json_read.h"

namespace tl {

ModelOverrides ModelOverrides::fromJson(const Json &o) {
    using namespace settings_read;
    ModelOverrides m;
    m.enabled = flag(o, "enabled", false);
    m.temperature = optReal(o, "temperature");
    m.topP = optReal(o, "top_p");
    m.maxTokens = optInteger(o, "max_tokens");
    m.frequencyPenalty = optReal(o, "frequency_penalty");
    m.presencePenalty = optReal(o, "presence_penalty");
    m.seed = optInteger(o, "seed");
    m.stop = optTextList(o, "stop");
    return m;
}

// The keys must stay the same as those in fromJson, or a saved override would not be found again.
Json ModelOverrides::toJson() const {
    Json j = Json::object();
    j["enabled"] = enabled;
    j["temperature"] = temperature;
    j["top_p"] = topP;
    j["max_tokens"] = maxTokens;
    j["frequency_penalty"] = frequencyPenalty;
    j["presence_penalty"] = presencePenalty;
    j["seed"] = seed;
    j["stop"] = stop;
    return j;
}

EffectiveParams providerDefaults(AiModelProtocol protocol) {
    switch (protocol) {
    case AiModelProtocol::varavavav: return {1.0, 8192};
    case AiModelProtocol::openaiCompat: return {0.7, 4096};
    }
    return {0.7, 4096};
}

EffectiveParams resolveParams(AiModelProtocol protocol, const std::optional<ModelTuningParams> &modelParams,
                              const std::optional<ModelOverrides> &userOverrides) {
    EffectiveParams p = providerDefaults(protocol);
    // Null stands for both absent and switched-off overrides, so one test covers the two cases
    // below.
    const ModelOverrides *counting = userOverrides && userOverrides->enabled ? &*userOverrides : nullptr;
    // With openaiCompat, a model temperature of 0.3 and enabled overrides that set only maxTokens
    // to 2000, the result is 0.3 and 2000.
    if (counting && counting->temperature) p.temperature = *counting->temperature;
    else if (modelParams && modelParams->temperature) p.temperature = *modelParams->temperature;
    if (counting && counting->maxTokens) p.maxTokens = *counting->maxTokens;
    else if (modelParams && modelParams->defaultMaxTokens) p.maxTokens = *modelParams->defaultMaxTokens;
    return p;
}

}  // namespace tl
