import QtQuick
import QtQuick.Controls
import Tolvane

// A project server that waits for the user's approval, with "批准" and "拒绝".
Item {
    id: tile
    objectName: "mcpPendingTile_" + name
    property string name: ""
    signal approved()
    signal denied()
    width: parent ? parent.width : implicitWidth
    height: box.height + 8

    Rectangle {
        id: box
        width: parent.width
        height: Math.max(row.implicitHeight, 36) + 16
        radius: 12
        readonly property color tint: Theme.mcpStatusColors["pending"]
        color: Qt.rgba(tint.r, tint.g, tint.b, 0.06)
        Row {
            id: row
            x: 12
            y: 8
            width: parent.width - 20
            spacing: 12
            // A shield with a question mark.
            Rectangle {
                anchors.verticalCenter: parent.verticalCenter
                width: 24
                height: 24
                radius: 8
                color: Theme.transparent
                border.width: 2
                border.color: box.tint
                Text {
                    anchors.centerIn: parent
                    text: "?"
                    font.pixelSize: 14
                    font.weight: Font.Bold
                    color: box.tint
                }
            }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                width: row.width - 12 * 3 - 24 - approve.width - deny.width
                spacing: 2
                Text {
                    textFormat: Text.PlainText
                    width: parent.width
                    text: tile.name
                    elide: Text.ElideRight
                    font.pixelSize: Theme.bodySize
                    font.weight: Font.DemiBold
                    color: Theme.text
                }
                Text {
                    width: parent.width
                    text: "项目共享服务器，待你批准后生效"
                    elide: Text.ElideRight
                    font.pixelSize: 12
                    color: Theme.secondaryText
                }
            }
            Button {
                id: approve
                objectName: "mcpApproveButton"
                anchors.verticalCenter: parent.verticalCenter
                flat: true
                text: "批准"
                onClicked: tile.approved()
            }
            Button {
                id: deny
                objectName: "mcpDenyButton"
                anchors.verticalCenter: parent.verticalCenter
                flat: true
                text: "拒绝"
                onClicked: tile.denied()
            }
        }
    }
}
