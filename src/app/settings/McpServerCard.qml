import QtQuick
import QtQuick.Controls
import QtQml.Models
import Tolvane

// One configured MCP server: status dot, name, badges, transport line, last error and, when
// expanded, what the connected server offers. The overflow menu carries its actions; a tap
// anywhere else on the card expands or collapses it.
Item {
    id: card
    objectName: "mcpServerCard_" + name
    required property string name
    required property string status
    required property string statusLabel
    required property string subtitle
    required property string scopeBadge
    required property bool official
    required property string errorText
    /// The page's view model.
    property var page: null
    property bool expanded: false
    signal deleteRequested(string name)
    width: parent ? parent.width : implicitWidth
    height: box.height + 8

    Rectangle {
        id: box
        width: parent.width
        height: content.implicitHeight + 20
        radius: 12
        color: Theme.surface
        border.width: 1
        border.color: Qt.rgba(Theme.border.r, Theme.border.g, Theme.border.b, 0.6)
        clip: true

        MouseArea {
            objectName: "mcpCardTapArea"
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: card.expanded = !card.expanded
        }

        Column {
            id: content
            x: 12
            y: 10
            width: parent.width - 16
            spacing: 2
            Item {
                width: parent.width
                height: Math.max(menuButton.height, nameText.implicitHeight)
                McpStatusDot {
                    id: dot
                    objectName: "mcpStatusDot"
                    anchors.left: parent.left
                    anchors.verticalCenter: parent.verticalCenter
                    status: card.status
                    label: card.statusLabel
                }
                Text {
                    id: nameText
                    objectName: "mcpServerName"
                    textFormat: Text.PlainText
                    anchors.left: dot.right
                    anchors.leftMargin: 10
                    anchors.right: badges.left
                    anchors.rightMargin: 4
                    anchors.verticalCenter: parent.verticalCenter
                    text: card.name
                    elide: Text.ElideRight
                    font.pixelSize: Theme.bodySize
                    font.weight: Font.DemiBold
                    color: Theme.text
                }
                Row {
                    id: badges
                    anchors.right: menuButton.left
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 4
                    McpBadge {
                        objectName: "mcpOfficialBadge"
                        visible: card.official
                        official: true
                        text: "官方"
                    }
                    McpBadge {
                        objectName: "mcpScopeBadge"
                        visible: card.scopeBadge.length > 0
                        text: card.scopeBadge
                    }
                }
                AppToolButton {
                    id: menuButton
                    objectName: "mcpMenuButton"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: "⋮"
                    font.pixelSize: 18
                    ToolTip.visible: hovered
                    ToolTip.text: "更多操作"
                    onClicked: {
                        // The items are read when the menu opens, from the state of that moment.
                        menu.entries = card.page ? card.page.menuItems(card.name) : []
                        menu.popup(menuButton, 0, menuButton.height)
                    }
                }
            }
            Text {
                objectName: "mcpTransportLine"
                textFormat: Text.PlainText
                width: parent.width
                leftPadding: 18
                text: card.subtitle
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: 12
                color: Theme.secondaryText
            }
            Text {
                objectName: "mcpServerError"
                textFormat: Text.PlainText
                visible: card.errorText.length > 0
                width: parent.width
                leftPadding: 18
                text: card.errorText
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: Theme.error
            }
            Loader {
                width: parent.width
                active: card.expanded
                visible: active
                sourceComponent: McpServerDetailsPanel {
                    page: card.page
                    serverName: card.name
                    connected: card.status === "connected"
                }
            }
        }
    }

    AppMenu {
        id: menu
        objectName: "mcpOverflowMenu"
        property var entries: []
        Instantiator {
            model: menu.entries
            delegate: MenuItem {
                required property var modelData
                objectName: "mcpMenu_" + modelData.value
                text: modelData.label
                height: 48
                onTriggered: {
                    if (modelData.value === "delete") card.deleteRequested(card.name)
                    else if (card.page) card.page.runAction(card.name, modelData.value)
                }
            }
            onObjectAdded: (index, object) => menu.insertItem(index, object)
            onObjectRemoved: (index, object) => menu.removeItem(object)
        }
    }
}
