#pragma once
// The view model of the generation-parameter override card: a switch for the override and,
// while it is on, the sampling temperature (0 to 1.5 in steps of 0.05). Dragging only moves
// the shown value; the value is stored once, when the slider is released.
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <optional>

#include "app/settings/settings_context.h"

namespace tl {

class GenerationParamsCardModel : public tl::SettingsBoundModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
    Q_PROPERTY(double temperature READ temperature NOTIFY changed)
    /// The temperature with exactly two decimals.
    Q_PROPERTY(QString temperatureText READ temperatureText NOTIFY changed)
public:
    static constexpr double kMinTemperature = 0;
    static constexpr double kMaxTemperature = 1.5;
    static constexpr double kDefaultTemperature = 0.7;

    explicit GenerationParamsCardModel(QObject *parent = nullptr);
    explicit GenerationParamsCardModel(SettingsContext *context, QObject *parent = nullptr);

    bool enabled() const;
    double temperature() const;
    QString temperatureText() const { return QString::number(temperature(), 'f', 2); }

    Q_INVOKABLE void setEnabled(bool value);
    /// The thumb moved to `value` (nothing is stored).
    Q_INVOKABLE void drag(double value);
    /// The drag ended at `value`: stored as the temperature.
    Q_INVOKABLE void release(double value);

Q_SIGNALS:
    void changed();

private:
    void bind() override;
    std::optional<double> _dragValue;
};

}  // namespace tl
