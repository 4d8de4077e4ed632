import QtQuick
import Tolvane

// One pill of the task pill row: an icon and a label; green when active or hovered, the
// plan-mode pill outlined in green otherwise.
Rectangle {
    id: pill
    property string icon: "circle"
    property string label: ""
    property bool active: false
    property bool accent: false
    signal tapped()
    signal pressedDown()
    readonly property bool highlighted: active || hover.hovered
    readonly property color foreground: highlighted ? Theme.card : (accent ? Theme.primary : Theme.secondaryText)
    implicitWidth: row.implicitWidth + 24
    implicitHeight: row.implicitHeight + 8
    radius: height / 2
    color: highlighted ? Theme.primary : (accent ? Theme.card : Theme.highestContainer)
    border.width: accent ? 1 : 0
    border.color: highlighted ? Theme.primary : Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.45)
    Row {
        id: row
        x: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        TaskGlyph { name: pill.icon; size: 14; tint: pill.foreground; anchors.verticalCenter: parent.verticalCenter }
        Text {
            objectName: "pillLabel"
            text: pill.label
            color: pill.foreground
            font.pixelSize: 12
            lineHeightMode: Text.ProportionalHeight
            lineHeight: 1.25
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    HoverHandler { id: hover; cursorShape: Qt.PointingHandCursor }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onPressed: pill.pressedDown()
        onClicked: pill.tapped()
    }
}
