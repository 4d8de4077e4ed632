import QtQuick
import QtQuick.Controls
import Tolvane

// The compact popup-menu entry: 26 high, blue when hovered, grey and semibold when selected.
MenuItem {
    id: item
    property bool selected: false
    readonly property bool highlighted_: hovered && enabled
    height: 26
    padding: 0
    hoverEnabled: true
    font.pixelSize: 12
    contentItem: Text {
        leftPadding: 12
        rightPadding: 12
        text: item.text
        font.pixelSize: 12
        font.weight: !item.highlighted_ && item.selected ? Font.DemiBold : Font.Normal
        color: item.highlighted_ ? "white" : item.enabled ? "#4E5067" : "#94A3B8"
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        objectName: "contextMenuItemBackground"
        implicitHeight: 26
        color: item.highlighted_ ? "#6597F7" : item.selected ? "#F1F5F9" : "transparent"
    }
    HoverHandler { cursorShape: item.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor }
}
