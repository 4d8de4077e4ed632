import QtQuick
import QtQuick.Controls
import Tolvane

// A small toolbar button of the page previews: one symbol, a tooltip.
Rectangle {
    id: button
    property string glyph
    property string tip
    signal tapped()
    anchors.verticalCenter: parent.verticalCenter
    width: 24; height: 24; radius: 3
    color: hover.hovered ? Theme.tileHovered : Theme.transparent
    Text { anchors.centerIn: parent; text: button.glyph; font.pixelSize: 15; color: Theme.secondaryText }
    HoverHandler { id: hover; cursorShape: Qt.PointingHandCursor }
    ToolTip.visible: hover.hovered
    ToolTip.delay: 600
    ToolTip.text: button.tip
    TapHandler { onTapped: button.tapped() }
}
