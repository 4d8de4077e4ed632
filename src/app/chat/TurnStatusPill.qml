import QtQuick
import Tolvane

// A small rounded pill with an icon and a text (elapsed time, token budget, live hooks).
Rectangle {
    id: pill
    property string icon: ""
    property string text: ""
    implicitWidth: row.implicitWidth + 16
    implicitHeight: row.implicitHeight + 4
    width: implicitWidth
    height: implicitHeight
    radius: height / 2
    color: Theme.card
    border.width: 1
    border.color: Theme.border
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 4
        Text { text: pill.icon; font.pixelSize: 12; color: Theme.secondaryText; anchors.verticalCenter: parent.verticalCenter }
        Text { objectName: "pillText"; text: pill.text; font.pixelSize: 12; color: Theme.secondaryText; anchors.verticalCenter: parent.verticalCenter }
    }
}
