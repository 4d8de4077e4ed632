import QtQuick
import QtQuick.Controls
import Tolvane

// The conversation top bar's browse of another device: its devices, then a device's
// conversations, then one conversation's sheet.
Item {
    required property Item bar
    readonly property alias devicesSheet: devicesSheet
    readonly property var remoteSheet: remoteSheetLoader.item
    Drawer {
        id: devicesSheet
        objectName: "remoteDevicesSheet"
        edge: Qt.BottomEdge
        width: bar.Window.width
        height: Math.min(devicesColumn.implicitHeight + 2 * Theme.padding, bar.Window.height * 0.6)
        parent: Overlay.overlay
        Column {
            id: devicesColumn
            anchors.fill: parent
            anchors.margins: Theme.padding
            Text { text: "远程设备"; font.pixelSize: Theme.titleSize; color: Theme.text }
            Repeater {
                model: bar.list.remoteDevices
                delegate: ItemDelegate {
                    id: device
                    required property var model
                    objectName: "remoteDevice_" + device.model.deviceId
                    width: devicesColumn.width
                    focusPolicy: Qt.NoFocus
                    text: "▭  " + device.model.name + "\n" + device.model.deviceId
                    onClicked: {
                        devicesSheet.close()
                        sessionsSheet.sessions = []
                        sessionsSheet.waiting = true
                        sessionsSheet.open()
                        bar.list.browseRemoteSessions(device.model.deviceId)
                    }
                }
            }
        }
    }
    Drawer {
        id: sessionsSheet
        objectName: "remoteSessionsSheet"
        property var sessions: []
        property bool waiting: false
        edge: Qt.BottomEdge
        width: bar.Window.width
        height: Math.min(sessionsColumn.implicitHeight + 2 * Theme.padding, bar.Window.height * 0.6)
        parent: Overlay.overlay
        Connections {
            target: bar.list
            function onRemoteSessionsReady(deviceId, sessions) {
                sessionsSheet.sessions = sessions
                sessionsSheet.waiting = false
            }
        }
        Column {
            id: sessionsColumn
            anchors.fill: parent
            anchors.margins: Theme.padding
            Text { text: "远程会话"; font.pixelSize: Theme.titleSize; color: Theme.text }
            SpinnerGlyph { visible: sessionsSheet.waiting }
            Text {
                visible: !sessionsSheet.waiting && sessionsSheet.sessions.length === 0
                text: "该设备暂无会话"
                color: Theme.secondaryText
            }
            Repeater {
                model: sessionsSheet.sessions
                delegate: ItemDelegate {
                    required property var modelData
                    objectName: "remoteSession_" + modelData.id
                    width: sessionsColumn.width
                    focusPolicy: Qt.NoFocus
                    text: modelData.title + "\n" + modelData.lastEntryAt
                    onClicked: {
                        sessionsSheet.close()
                        remoteSheet.openFor(modelData.id)
                    }
                }
            }
        }
    }

    // Named by its file, so that it is compiled with the browse sheets and not with the bar.
    Loader {
        id: remoteSheetLoader
        source: Qt.resolvedUrl("chat/RemoteSessionSheet.qml")
    }
}
