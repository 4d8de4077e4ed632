/*
 * Checks how resolveParams settles the temperature and token cap of a request: an enabled override
 * comes first, then the model's own tuning, then a default that depends on the protocol. Each
 * value is settled separately, so a source that sets just one of them leaves the other to the next
 * source.
 */
#include "services/api/generation_params.h"

#include <gtest/gtest.h>

namespace tl {
namespace {

TEST(GenerationParams, OverridesThenModelThenProtocolDefaults) {
    ModelTuningParams tuned;
    tuned.temperature = 0.5;
    tuned.defaultMaxTokens = 2000;
    ModelTuningParams temperatureOnly;
    temperatureOnly.temperature = 0.9;
    ModelOverrides on;
    on.enabled = true;
    on.maxTokens = 123;
    // The copy keeps maxTokens at 123, so a resolver that ignored the flag would give {0.1, 123}
    // instead of the tuned {0.5, 2000}.
    ModelOverrides off = on;
    off.enabled = false;
    off.temperature = 0.1;
    struct Case {
        const char *name;
        AiModelProtocol protocol;
        std::optional<ModelTuningParams> params;
        std::optional<ModelOverrides> overrides;
        EffectiveParams expected;
    };
    const Case cases[] = {
        {"messages defaults", AiModelProtocol::varavavav, std::nullopt, std::nullopt, {1.0, 8192}},
        {"chat completions defaults", AiModelProtocol::openaiCompat, std::nullopt, std::nullopt, {0.7, 4096}},
        {"model tuning", AiModelProtocol::openaiCompat, tuned, std::nullopt, {0.5, 2000}},
        {"partial tuning keeps the default cap", AiModelProtocol::varavavav, temperatureOnly, std::nullopt, {0.9, 8192}},
        {"enabled overrides win where set", AiModelProtocol::varavavav, tuned, on, {0.5, 123}},
        {"disabled overrides do not count", AiModelProtocol::varavavav, tuned, off, {0.5, 2000}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolveParams(c.protocol, c.params, c.overrides), c.expected);
    }
}

}  // namespace
}  // namespace tl
