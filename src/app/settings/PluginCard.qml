import QtQuick
import QtQuick.Controls
import Tolvane

// One plugin of a marketplace's catalogue: its name with a check mark when installed (green
// while enabled, grey when not), its description, and "安装" or a progress indicator.
Item {
    id: card
    objectName: "pluginCard_" + card.pluginId
    property string pluginId: ""
    property string name: ""
    property string description: ""
    property bool installed: false
    property bool enabledPlugin: false
    property bool installing: false
    signal tapped()
    signal installRequested()
    width: parent ? parent.width : implicitWidth
    height: box.height + 8

    Rectangle {
        id: box
        y: 4
        width: parent.width
        height: Math.max(56, textColumn.implicitHeight + 24)
        radius: 10
        color: Theme.card
        border.width: 1
        border.color: Theme.border
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: card.tapped()
        }
        Column {
            id: textColumn
            anchors.left: parent.left
            anchors.leftMargin: 16
            anchors.right: trailing.left
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            Row {
                width: parent.width
                spacing: 6
                Text {
                    id: nameText
                    textFormat: Text.PlainText
                    width: Math.min(implicitWidth, parent.width - (check.visible ? check.width + 6 : 0))
                    text: card.name
                    font.pixelSize: Theme.bodySize
                    font.weight: Font.DemiBold
                    color: Theme.text
                    elide: Text.ElideRight
                }
                Text {
                    id: check
                    objectName: "pluginCardCheck_" + card.pluginId
                    visible: card.installed
                    text: "✔"
                    font.pixelSize: 12
                    color: card.enabledPlugin ? Theme.strongGreen : Theme.mutedText
                    anchors.verticalCenter: nameText.verticalCenter
                }
            }
            Text {
                textFormat: Text.PlainText
                width: parent.width
                visible: card.description.length > 0
                text: card.description
                font.pixelSize: 12
                color: Theme.mutedText
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
        }
        Item {
            id: trailing
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            width: card.installed ? 0 : 64
            height: 36
            BusyIndicator {
                anchors.centerIn: parent
                visible: card.installing
                running: visible
                width: 24
                height: 24
            }
            Button {
                objectName: "pluginInstall_" + card.pluginId
                anchors.centerIn: parent
                visible: !card.installed && !card.installing
                flat: true
                text: "安装"
                onClicked: card.installRequested()
            }
        }
    }
}
