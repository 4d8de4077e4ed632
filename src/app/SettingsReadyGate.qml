import QtQuick
import QtQuick.Controls
import Tolvane

// Shows its child only once the user settings document has loaded; before that a loading
// view, and after a failed first load an error view with a retry button.
Item {
    id: gate
    objectName: "settingsReadyGate"
    default property alias content: holder.data
    readonly property string state_: Shell.settingsGate.state

    Item {
        id: holder
        anchors.fill: parent
        visible: gate.state_ === "loaded"
    }

    Column {
        objectName: "settingsLoading"
        anchors.centerIn: parent
        spacing: Theme.padding
        visible: gate.state_ === "loading"
        BusyIndicator { anchors.horizontalCenter: parent.horizontalCenter; running: parent.visible }
        Text { text: "正在加载设置…"; font.pixelSize: 14; color: Theme.text; anchors.horizontalCenter: parent.horizontalCenter }
    }

    Column {
        objectName: "settingsError"
        anchors.centerIn: parent
        spacing: Theme.padding
        visible: gate.state_ === "error"
        Text { text: "☁"; font.pixelSize: 48; color: Theme.mutedText; anchors.horizontalCenter: parent.horizontalCenter }
        Text { text: "设置加载失败，正在自动重试…"; color: Theme.text; anchors.horizontalCenter: parent.horizontalCenter }
        FilledButton {
            objectName: "settingsRetry"
            text: "重试"
            anchors.horizontalCenter: parent.horizontalCenter
            onClicked: Shell.settingsGate.retry()
        }
    }
}
