import QtQuick
import QtQuick.Controls
import Tolvane

// The update dialog: the offer, the download's progress, the install, or the failure with a
// retry. It never closes by a press outside it, nor by Escape while the update runs.
AppDialogShell {
    id: dialog
    objectName: "appUpdateDialog"
    readonly property var update: UpdateDialogState
    readonly property bool running: update.phase === "downloading" || update.phase === "installing"
    title: update.title
    closePolicy: running ? Popup.NoAutoClose : Popup.CloseOnEscape
    onDismissed: update.later()

    Connections {
        target: dialog.update
        function onChanged() {
            if (dialog.update.open && !dialog.opened) dialog.open()
            else if (!dialog.update.open && dialog.opened) dialog.finish()
        }
    }
    onOpened: Qt.callLater(() => update.shown())
    // Made when the update first asks to be shown.
    Component.onCompleted: if (update.open) open()

    Text {
        objectName: "updateVersionLine"
        width: parent.width
        text: dialog.update.versionLine
        font.pixelSize: 13
        color: Theme.text
        wrapMode: Text.Wrap
    }
    Item { width: 1; height: 12; visible: dialog.update.phase !== "idle" }
    ProgressBar {
        objectName: "updateProgressBar"
        visible: dialog.running
        width: parent.width
        indeterminate: dialog.update.phase === "installing" || dialog.update.progress <= 0
        value: dialog.update.progress
    }
    Item { width: 1; height: 6; visible: dialog.running }
    Text {
        objectName: "updateProgressText"
        visible: dialog.running
        width: parent.width
        text: dialog.update.phase === "installing" ? "正在安装，应用即将自动重启…" : dialog.update.progressText
        font.pixelSize: 12
        color: Theme.secondaryText
    }
    Text {
        objectName: "updateErrorText"
        visible: dialog.update.phase === "error"
        width: parent.width
        text: dialog.update.errorText
        font.pixelSize: 12
        color: Theme.error
        wrapMode: Text.Wrap
    }

    actions: [
        DialogButton {
            objectName: "updateIgnoreButton"
            visible: dialog.update.allowIgnore
            text: "忽略此版本"
            onClicked: dialog.update.ignore()
        },
        DialogButton {
            objectName: "updateLaterButton"
            visible: !dialog.running
            text: "稍后"
            onClicked: dialog.update.later()
        },
        DialogButton {
            objectName: "updateStartButton"
            visible: !dialog.running
            text: dialog.update.phase === "error" ? "重试" : "立即更新"
            filled: true
            onClicked: dialog.update.start()
        }
    ]
}
