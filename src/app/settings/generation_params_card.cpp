/*
 * Shows and stores the override switch and the sampling temperature. While the slider moves,
 * _dragValue hides the stored temperature; release clears it and writes the final value. Writes
 * replace the whole override record with a changed copy, and both setEnabled and release then emit
 * changed.
 */
#include "app/settings/generation_params_card.h"

#include <algorithm>
#include <cmath>

#include "app/settings/settings_context.h"
#include "services/settings_sync/user_settings_controller.h"

namespace tl {

namespace {
/// The slider's steps are 0.05 apart; a released value is stored on its step.
double onSliderStep(double value) { return std::round(value * 20.0) / 20.0; }

std::optional<ModelOverrides> storedGenerationOverrides(const SettingsContext *context) {
    const UserSettingsPtr settings = context ? context->settings() : nullptr;
    // An empty result means that nothing is loaded or that no override was ever stored; the
    // callers treat both alike.
    if (!settings || !settings->ai.modelOverrides) return std::nullopt;
    return *settings->ai.modelOverrides;
}

/// Changes only the override record; every other key keeps its stored value.
void writeGenerationOverrides(const SettingsContext *context, const std::function<void(ModelOverrides &)> &change) {
    UserSettingsController *controller = context ? context->settingsController() : nullptr;
    if (!controller) return;
    controller->updateValue([&change](const UserSettings &current) {
        UserSettings next = current;
        // The first write starts from a default record. Switching the override on therefore stores
        // no temperature of its own.
        ModelOverrides o = current.ai.modelOverrides ? *current.ai.modelOverrides : ModelOverrides{};
        change(o);
        // The record is shared as const, so a new one is made on each write; holders of the old
        // pointer keep seeing the old values.
        next.ai.modelOverrides = std::make_shared<const ModelOverrides>(std::move(o));
        return next;
    });
}
}  // namespace

GenerationParamsCardModel::GenerationParamsCardModel(QObject *parent) : SettingsBoundModel(parent) {}

GenerationParamsCardModel::GenerationParamsCardModel(SettingsContext *context, QObject *parent) : SettingsBoundModel(parent) { setContext(context); }

void GenerationParamsCardModel::bind() {
    context()->followSettings(
        this, [](const UserSettings *s) { return s ? s->ai.modelOverrides : ModelOverridesPtr(); }, [this] { Q_EMIT changed(); });
}

bool GenerationParamsCardModel::enabled() const {
    const auto o = storedGenerationOverrides(context());
    return o && o->enabled;
}

double GenerationParamsCardModel::temperature() const {
    double t = kDefaultTemperature;
    // A running drag wins over the stored value, and that wins over the default 0.7. Clamping
    // comes last, so a stored 2.0 is shown as 1.5 while the stored value stays as it is.
    if (_dragValue) t = *_dragValue;
    else if (const auto o = storedGenerationOverrides(context()); o && o->temperature) t = *o->temperature;
    return std::clamp(t, kMinTemperature, kMaxTemperature);
}

void GenerationParamsCardModel::setEnabled(bool value) {
    writeGenerationOverrides(context(), [value](ModelOverrides &o) { o.enabled = value; });
    Q_EMIT changed();
}

void GenerationParamsCardModel::drag(double value) {
    // Snapped so that the text moves in the same steps as the stored value: 0.73 times 20 is 14.6,
    // rounds to 15 and gives 0.75.
    _dragValue = onSliderStep(value);
    Q_EMIT changed();
}

void GenerationParamsCardModel::release(double value) {
    // Cleared before the write, so that a change reported during it already shows the stored
    // temperature.
    _dragValue.reset();
    // Snapping comes first and clamping second: 1.62 becomes 1.6 and is stored as 1.5.
    const double stored = std::clamp(onSliderStep(value), kMinTemperature, kMaxTemperature);
    writeGenerationOverrides(context(), [stored](ModelOverrides &o) { o.temperature = stored; });
    Q_EMIT changed();
}

}  // namespace tl
