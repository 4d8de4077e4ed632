#include "app/settings/remote_settings_page.h"

#include "chat_session/cc_remote_control_host.h"

namespace tl {

RemoteSettingsPageModel::RemoteSettingsPageModel(QObject *parent) : SettingsBoundModel(parent) {}

RemoteSettingsPageModel::RemoteSettingsPageModel(SettingsContext *context, QObject *parent) : RemoteSettingsPageModel(parent) {
    setContext(context);
}

void RemoteSettingsPageModel::bind() {
    if (RemoteControlSwitches *s = switches()) connect(s, &RemoteControlSwitches::changed, this, &RemoteSettingsPageModel::changed);
}

RemoteControlSwitches *RemoteSettingsPageModel::switches() const { return context() ? context()->remoteSwitches.data() : nullptr; }

bool RemoteSettingsPageModel::allowRemoteControl() const { return switches() && switches()->allowRemoteControl(); }

void RemoteSettingsPageModel::setAllowRemoteControl(bool value) {
    if (RemoteControlSwitches *s = switches()) s->setAllowRemoteControl(value);
}

bool RemoteSettingsPageModel::allowOutgoingRemoteControl() const { return switches() && switches()->allowOutgoingRemoteControl(); }

void RemoteSettingsPageModel::setAllowOutgoingRemoteControl(bool value) {
    if (RemoteControlSwitches *s = switches()) s->setAllowOutgoingRemoteControl(value);
}

}  // namespace tl
