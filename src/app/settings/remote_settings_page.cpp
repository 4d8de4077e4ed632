#include "app/settings/remote_settings_page.h"

#include "chat_session/cc_remote_control_host.h"

namespace tl {

RemoteSettingsPageModel::RemoteSettingsPageModel(QObject *parent) : QObject(parent) {
    connect(&RemoteControlSwitches::instance(), &RemoteControlSwitches::changed, this, &RemoteSettingsPageModel::changed);
}

bool RemoteSettingsPageModel::allowRemoteControl() const { return RemoteControlSwitches::instance().allowRemoteControl(); }

void RemoteSettingsPageModel::setAllowRemoteControl(bool value) { RemoteControlSwitches::instance().setAllowRemoteControl(value); }

bool RemoteSettingsPageModel::allowOutgoingRemoteControl() const {
    return RemoteControlSwitches::instance().allowOutgoingRemoteControl();
}

void RemoteSettingsPageModel::setAllowOutgoingRemoteControl(bool value) {
    RemoteControlSwitches::instance().setAllowOutgoingRemoteControl(value);
}

}  // namespace tl
