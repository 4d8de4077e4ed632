import QtQuick
import QtQuick.Controls
import Tolvane

// "关闭窗口": minimise to the tray or quit, optionally remembering the choice.
Dialog {
    id: dialog
    objectName: "closeWindowDialog"
    readonly property var bridge: Shell.closeDialog
    title: "关闭窗口"
    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: Overlay.overlay
    width: 360
    property bool answered: false

    Connections {
        target: dialog.bridge
        function onOpenRequested() {
            remember.checked = false
            dialog.answered = false
            dialog.open()
        }
    }
    onClosed: if (!answered) bridge.cancel()

    contentItem: Column {
        spacing: Theme.padding
        CheckBox {
            id: remember
            objectName: "rememberChoice"
            text: "记住我的选择"
        }
        Row {
            spacing: Theme.gap
            Button {
                objectName: "closeCancel"
                text: "取消"
                onClicked: dialog.close()
            }
            Button {
                objectName: "closeMinimize"
                text: "最小化到托盘"
                onClicked: { dialog.answered = true; dialog.bridge.choose("minimizeToTray", remember.checked); dialog.close() }
            }
            FilledButton {
                objectName: "closeQuit"
                text: "退出应用"
                onClicked: { dialog.answered = true; dialog.bridge.choose("quit", remember.checked); dialog.close() }
            }
        }
    }
}
