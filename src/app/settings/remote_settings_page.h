#pragma once
// The view model of the remote-control settings page: this device's two switches, live.
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "app/settings/settings_context.h"

namespace tl {

class RemoteControlSwitches;

class RemoteSettingsPageModel : public tl::SettingsBoundModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool allowRemoteControl READ allowRemoteControl WRITE setAllowRemoteControl NOTIFY changed)
    Q_PROPERTY(bool allowOutgoingRemoteControl READ allowOutgoingRemoteControl WRITE setAllowOutgoingRemoteControl NOTIFY changed)
public:
    explicit RemoteSettingsPageModel(QObject *parent = nullptr);
    explicit RemoteSettingsPageModel(SettingsContext *context, QObject *parent = nullptr);
    bool allowRemoteControl() const;
    void setAllowRemoteControl(bool value);
    bool allowOutgoingRemoteControl() const;
    void setAllowOutgoingRemoteControl(bool value);

Q_SIGNALS:
    void changed();

protected:
    void bind() override;

private:
    /// The context's switches; none before a context is handed over (both read off).
    RemoteControlSwitches *switches() const;
};

}  // namespace tl
