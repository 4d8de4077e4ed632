import QtQuick
import QtQuick.Controls
import Tolvane

// One entry of a menu of the window's menu bar: a command, an edit action or a window action,
// with its shortcut on the right.
MenuItem {
    id: menuEntry
    required property var bar
    property var node: ({})
    // The command's state now: it follows the sign-in and the shortcuts while this menu
    // is open, when the menus themselves wait until it closes.
    readonly property string commandId: node.kind === "command" && !node.arguments ? node.id
                                        : node.kind === "editRole" ? "app.edit." + node.role : ""
    readonly property var live: commandId ? bar.host.commandStates[commandId] : undefined
    readonly property string shortcutText: live ? live.shortcut : node.shortcut ? node.shortcut.sequence : ""
    text: node.title || ""
    // The title on the left, the shortcut on the right.
    contentItem: Item {
        implicitWidth: titleText.implicitWidth + (shortcutLabel.text ? 32 + shortcutLabel.implicitWidth : 0)
        implicitHeight: titleText.implicitHeight
        Text {
            id: titleText
            anchors.verticalCenter: parent.verticalCenter
            leftPadding: menuEntry.checkable ? menuEntry.indicator.width + menuEntry.spacing : 0
            text: menuEntry.text
            font: menuEntry.font
            color: menuEntry.enabled ? Theme.text : Theme.mutedText
        }
        Text {
            id: shortcutLabel
            objectName: "menuShortcut_" + menuEntry.text
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: menuEntry.shortcutText
            font: menuEntry.font
            color: Theme.mutedText
        }
    }
    enabled: node.kind === "nativeRole" || (live ? live.enabled : node.enabled)
    checkable: node.kind === "command" && node.checked !== null && node.checked !== undefined
    checked: node.checked === true
    onTriggered: {
        if (node.kind === "command")
            bar.host.handleNativeCall("onCommand", { "id": node.id, "arguments": node.arguments })
        else if (node.kind === "editRole")
            bar.host.handleNativeCall("textAction", node.role + ":")
        else if (node.kind === "nativeRole")
            bar.nativeRole(node.role)
    }
}
