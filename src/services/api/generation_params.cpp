/*
 * Settles temperature and token limit separately, each later layer replacing only the values it
 * holds, without range checks.
 */
#include "services/api/generation_params.h"

namespace tl {

EffectiveParams resolveParams(AiModelProtocol protocol, const std::optional<ModelTuningParams> &modelParams,
                              const std::optional<ModelOverrides> &userOverrides) {
    const bool varavavav = protocol == AiModelProtocol::varavavav;
    EffectiveParams p{varavavav ? 1.0 : 0.7, varavavav ? 8192 : 4096};
    if (modelParams) {
        if (modelParams->temperature) p.temperature = *modelParams->temperature;
        if (modelParams->defaultMaxTokens) p.maxTokens = *modelParams->defaultMaxTokens;
    }
    // With defaults 0.7 and 4096, a model limit of 8000 and a user temperature of 0.2, the result
    // is 0.2 and 8000.
    if (userOverrides && userOverrides->enabled) {
        if (userOverrides->temperature) p.temperature = *userOverrides->temperature;
        if (userOverrides->maxTokens) p.maxTokens = *userOverrides->maxTokens;
    }
    return p;
}

}  // namespace tl
