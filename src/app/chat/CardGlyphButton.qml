import QtQuick
import QtQuick.Controls
import Tolvane

// A 20 × 20 icon button of a card's title bar, with a 4 px gap on its right.
Item {
    id: root
    property string glyph: ""
    property string tooltip: ""
    signal tapped()
    implicitWidth: 24
    implicitHeight: 20
    Rectangle {
        width: 20; height: 20
        radius: 4
        color: hover.hovered ? Theme.highestContainer : Theme.transparent
        Text {
            anchors.centerIn: parent
            text: root.glyph
            color: Theme.mutedText
            font.pixelSize: 14
        }
        HoverHandler { id: hover }
        TapHandler { onTapped: root.tapped() }
        ToolTip.visible: hover.hovered && root.tooltip !== ""
        ToolTip.text: root.tooltip
    }
}
