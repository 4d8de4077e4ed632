import QtQuick
import Tolvane

// A bordered row that reacts to taps: an icon, the title (with a subtitle below when given) and
// a chevron, in the tile's accent colour when it has one.
Rectangle {
    id: tile
    property string icon: ""
    property string title: ""
    property string subtitle: ""
    property color accent: "transparent"
    readonly property bool accented: accent !== Qt.color("transparent")
    signal tapped()
    width: parent ? parent.width : implicitWidth
    height: Math.max(48, texts.implicitHeight + 28)
    radius: 8
    color: "transparent"
    border.width: 1
    border.color: Theme.settingsCardEdge
    Text {
        id: glyph
        x: 14
        anchors.verticalCenter: parent.verticalCenter
        text: tile.icon
        font.pixelSize: 20
        color: tile.accented ? tile.accent : Theme.settingsHint
    }
    Column {
        id: texts
        anchors.left: glyph.right
        anchors.leftMargin: 12
        anchors.right: chevron.left
        anchors.verticalCenter: parent.verticalCenter
        // Both texts take the column's width and wrap, so that the last glyph is never cut.
        Text { width: parent.width; text: tile.title; wrapMode: Text.Wrap; font.pixelSize: Theme.bodySize; font.weight: Font.DemiBold; color: tile.accented ? tile.accent : Theme.text }
        Text { width: parent.width; visible: tile.subtitle !== ""; text: tile.subtitle; wrapMode: Text.Wrap; font.pixelSize: 12; color: Theme.mutedText }
    }
    Text {
        id: chevron
        anchors.right: parent.right
        anchors.rightMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        text: "›"
        font.pixelSize: 18
        color: Theme.settingsHint
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: tile.tapped()
    }
}
