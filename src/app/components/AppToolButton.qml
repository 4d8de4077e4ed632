import QtQuick
import QtQuick.Controls
import Tolvane

// A flat tool button: no fill at rest, a light one under the pointer and a deeper one while
// pressed or checked. Only as large as its content and padding, so that bars laid out around
// their buttons keep their width.
ToolButton {
    id: control
    background: Rectangle {
        implicitWidth: 20
        implicitHeight: 20
        radius: 4
        visible: control.down || control.checked || control.highlighted || (control.enabled && control.hovered)
        color: control.down || control.checked || control.highlighted ? Theme.tileSelected : Theme.tileHovered
    }
}
