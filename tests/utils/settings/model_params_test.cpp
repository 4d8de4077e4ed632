/*
 * Checks how resolveParams picks a temperature and a token cap from three sources: user overrides,
 * the model's own tuning and the defaults of the protocol. The two values are resolved separately,
 * so one result can mix sources. Overrides take part only when they are enabled, and a field left
 * unset falls through to the next source.
 */
#include "utils/settings/model_params.h"

#include <gtest/gtest.h>
#include "support/unity_id.h"

namespace tl {
namespace TL_UNITY_ID {
namespace {

TEST(ModelParams, OverridesThenModelThenProtocolDefaults) {
    ModelTuningParams tuned;
    tuned.temperature = 0.5;
    tuned.defaultMaxTokens = 2000;
    ModelTuningParams temperatureOnly;
    temperatureOnly.temperature = 0.9;
    ModelTuningParams capOnly;
    capOnly.defaultMaxTokens = 64000;
    ModelTuningParams lowTemp;
    lowTemp.temperature = 0.3;
    lowTemp.defaultMaxTokens = 2000;
    ModelOverrides on;
    on.enabled = true;
    on.maxTokens = 123;
    // Takes over the cap of 123 from on and adds a temperature, so both fields are set. The result
    // must still be tuned's {0.5, 2000}, which shows that the enabled switch governs the whole
    // set.
    ModelOverrides off = on;
    off.enabled = false;
    off.temperature = 0.2;
    ModelOverrides capOverride;
    capOverride.enabled = true;
    capOverride.maxTokens = 1000;
    // Guards against testing a value for truth instead of presence: with such a test these zeros
    // would give way to 0.5 and 2000.
    ModelOverrides zero;
    zero.enabled = true;
    zero.temperature = 0;
    zero.maxTokens = 0;
    ModelOverrides ignoredExtras;  // only temperature and max tokens enter the result
    ignoredExtras.enabled = true;
    ignoredExtras.topP = 0.1;
    ignoredExtras.seed = 7;
    struct Case {
        const char *name;
        AiModelProtocol protocol;
        std::optional<ModelTuningParams> params;
        std::optional<ModelOverrides> overrides;
        EffectiveParams expected;
    };
    // In the row with tuned and on, the override has no temperature, so 0.5 comes from the model
    // while 123 comes from the override.
    const Case cases[] = {
        {"messages defaults", AiModelProtocol::varavavav, std::nullopt, std::nullopt, {1.0, 8192}},
        {"chat completions defaults", AiModelProtocol::openaiCompat, std::nullopt, std::nullopt, {0.7, 4096}},
        {"model tuning", AiModelProtocol::openaiCompat, tuned, std::nullopt, {0.5, 2000}},
        {"partial tuning keeps the default cap", AiModelProtocol::varavavav, temperatureOnly, std::nullopt, {0.9, 8192}},
        {"tuned cap with the default temperature", AiModelProtocol::varavavav, capOnly, std::nullopt, {1.0, 64000}},
        {"enabled overrides win where set", AiModelProtocol::varavavav, tuned, on, {0.5, 123}},
        {"disabled overrides do not count", AiModelProtocol::varavavav, tuned, off, {0.5, 2000}},
        {"override cap, model temperature", AiModelProtocol::openaiCompat, lowTemp, capOverride, {0.3, 1000}},
        {"zero is a value, not a gap", AiModelProtocol::varavavav, tuned, zero, {0.0, 0}},
        {"other override fields are ignored", AiModelProtocol::openaiCompat, std::nullopt, ignoredExtras, {0.7, 4096}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolveParams(c.protocol, c.params, c.overrides), c.expected);
    }
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl
