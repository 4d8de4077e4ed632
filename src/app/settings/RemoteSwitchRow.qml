import QtQuick
import QtQuick.Controls
import Tolvane

// A row with a title, a second line and a switch; a tap anywhere on the row flips it.
ItemDelegate {
    id: row
    property string title: ""
    property string subtitle: ""
    property bool switchedOn: false
    signal flipRequested(bool value)
    width: parent ? parent.width : implicitWidth
    focusPolicy: Qt.NoFocus
    padding: 16
    onClicked: row.flipRequested(!row.switchedOn)
    contentItem: Item {
        implicitHeight: Math.max(texts.implicitHeight, toggle.implicitHeight)
        Column {
            id: texts
            anchors.left: parent.left
            anchors.right: toggle.left
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            Text { width: parent.width; text: row.title; font.pixelSize: Theme.bodySize; color: Theme.text; elide: Text.ElideRight }
            Text { width: parent.width; text: row.subtitle; font.pixelSize: Theme.smallSize; color: Theme.secondaryText; wrapMode: Text.Wrap }
        }
        Switch {
            id: toggle
            objectName: row.objectName + "Switch"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            focusPolicy: Qt.NoFocus
            // The row's value drives the switch; a click asks for the flip (the binding stays).
            checkable: false
            checked: row.switchedOn
            onClicked: row.flipRequested(!row.switchedOn)
        }
    }
}
