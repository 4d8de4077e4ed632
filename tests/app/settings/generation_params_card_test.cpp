// The generation-parameter override card: the switch, the shown temperature, and that a drag
// stores once, at release, without touching the other override keys.
#include <gtest/gtest.h>

#include "app/settings/generation_params_card.h"
#include "app/settings/settings_fixture.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

TEST(GenerationParamsCard, SwitchTemperatureAndReleaseOnlyWrites) {
    test::SettingsPagesEnv env;
    env.start({}, std::nullopt);
    GenerationParamsCardModel card(env.context.get());
    // Nothing stored: off, and 0.70 once switched on.
    EXPECT_FALSE(card.enabled());
    card.setEnabled(true);
    ASSERT_TRUE(env.settings()->ai.modelOverrides);
    EXPECT_TRUE(env.settings()->ai.modelOverrides->enabled);
    EXPECT_EQ(env.settings()->ai.modelOverrides->temperature, std::nullopt);
    EXPECT_EQ(card.temperatureText(), QStringLiteral("0.70"));

    // Dragging shows each step; only the release stores.
    const auto before = env.settings();
    card.drag(0.93);
    EXPECT_EQ(card.temperatureText(), QStringLiteral("0.95"));
    card.drag(1.2);
    EXPECT_EQ(card.temperatureText(), QStringLiteral("1.20"));
    EXPECT_EQ(env.settings(), before);
    card.release(1.2);
    EXPECT_EQ(env.settings()->ai.modelOverrides->temperature, 1.2);

    // Off keeps the temperature; on again shows it.
    card.setEnabled(false);
    EXPECT_FALSE(card.enabled());
    EXPECT_EQ(env.settings()->ai.modelOverrides->temperature, 1.2);
    card.setEnabled(true);
    EXPECT_EQ(card.temperatureText(), QStringLiteral("1.20"));
}

TEST(GenerationParamsCard, OutOfRangeValuesShowClampedAndOtherKeysSurvive) {
    test::SettingsPagesEnv env;
    env.start({}, std::nullopt);
    env.controller->updateValue([](const UserSettings &s) {
        UserSettings n = s;
        ModelOverrides o;
        o.enabled = true;
        o.temperature = 1.9;  // written elsewhere
        o.topP = 0.5;
        o.seed = 42;
        o.stop = QStringList{"END"};
        n.ai.modelOverrides = std::make_shared<const ModelOverrides>(o);
        return n;
    });
    GenerationParamsCardModel card(env.context.get());
    EXPECT_EQ(card.temperatureText(), QStringLiteral("1.50"));
    EXPECT_EQ(env.settings()->ai.modelOverrides->temperature, 1.9);  // not stored anew by showing it
    card.release(1.5);
    const ModelOverrides &o = *env.settings()->ai.modelOverrides;
    EXPECT_EQ(o.temperature, 1.5);
    EXPECT_TRUE(o.enabled);
    EXPECT_EQ(o.topP, 0.5);
    EXPECT_EQ(o.seed, 42);
    EXPECT_EQ(o.stop, QStringList{"END"});
    // The stored override is what the model clients then apply.
    EXPECT_EQ(env.ai->modelOverrides(), o);
}

}  // namespace

}  // namespace TL_UNITY_ID
