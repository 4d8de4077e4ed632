import QtQuick
import QtQuick.Controls
import Tolvane

// "关闭窗口": minimise to the tray or quit, optionally remembering the choice.
AppDialogShell {
    id: dialog
    objectName: "closeWindowDialog"
    readonly property var bridge: Shell.closeDialog
    property bool remember: false
    showTitle: false
    dialogWidth: Math.max(380, Math.min(implicitContentWidth + 40, (parent ? parent.width : 760) / 2))
    onDismissed: bridge.cancel()

    /// Opens afresh: the choice is not remembered unless ticked again.
    function ask() {
        remember = false
        open()
    }
    function choose(behavior) {
        finish()
        bridge.choose(behavior, remember)
    }

    Text {
        width: parent.width
        text: "关闭窗口"
        font.pixelSize: 12
        font.weight: Font.Black
        lineHeight: 1.4
        color: Theme.text
    }
    Item { width: 1; height: 6 }
    Text {
        width: parent.width
        text: "要直接退出应用，还是最小化到系统托盘继续在后台运行？"
        font.pixelSize: 12
        lineHeight: 1.4
        color: Theme.secondaryText
        wrapMode: Text.Wrap
    }
    Item { width: 1; height: 6 }
    CheckLine {
        objectName: "rememberChoice"
        label: "记住我的选择"
        checked: dialog.remember
        onToggled: value => dialog.remember = value
    }

    actions: [
        DialogButton {
            objectName: "closeCancel"
            text: "取消"
            onClicked: dialog.close()
        },
        DialogButton {
            objectName: "closeMinimize"
            text: "最小化到托盘"
            onClicked: dialog.choose("minimizeToTray")
        },
        DialogButton {
            objectName: "closeQuit"
            text: "退出应用"
            filled: true
            destructive: true
            onClicked: dialog.choose("quit")
        }
    ]
}
