import QtQuick
import QtQuick.Controls
import Tolvane

// This device's remote-control switches. They are kept on this device only and take effect at
// once: the top bar's remote-devices entry and the handling of other devices' signals follow.
SettingsScaffold {
    id: page
    objectName: "remoteSettingsPage"
    title: "远程管理"
    maxWidth: 720
    fallbackRoute: "/settings"

    RemoteSettingsPageModel { id: remote; context: SettingsContext }

    SettingsGroup {
        clip: true
        RemoteSwitchRow {
            objectName: "allowRemoteControlRow"
            title: "允许被其他机器远程"
            subtitle: "开启后，同账号的其他设备可控制本机"
            switchedOn: remote.allowRemoteControl
            onFlipRequested: (value) => remote.allowRemoteControl = value
        }
        RemoteSwitchRow {
            objectName: "allowOutgoingRemoteControlRow"
            title: "开启本机器远程别人"
            subtitle: "开启后，顶栏显示远程设备入口"
            switchedOn: remote.allowOutgoingRemoteControl
            onFlipRequested: (value) => remote.allowOutgoingRemoteControl = value
        }
    }
    Item { width: 1; height: 8 }
    Text {
        objectName: "remoteSettingsNote"
        x: 16
        width: parent.width - 32
        text: "远程控制开关仅保存在本机，不会随账号同步到其他设备。"
        wrapMode: Text.Wrap
        font.pixelSize: 11
        lineHeight: 1.4
        color: Theme.mutedText
    }
}
