import QtQuick
import Tolvane

// A rounded box of rows with a divider between neighbouring rows (never after the last),
// indented `dividerIndent` on the left and 16 on the right.
Rectangle {
    id: group
    objectName: "settingsGroup"
    default property alias rows: column.data
    property real dividerIndent: 16
    readonly property var rowItems: {
        var out = []
        for (var i = 0; i < column.children.length; ++i) {
            var c = column.children[i]
            if (c.visible && c.height > 0) out.push(c)
        }
        return out
    }
    width: parent ? parent.width : implicitWidth
    height: column.height
    radius: 14
    color: Theme.lowestContainer
    border.width: 1
    border.color: Qt.rgba(Theme.border.r, Theme.border.g, Theme.border.b, 0.35)
    clip: false

    Column {
        id: column
        width: parent.width
    }
    Repeater {
        model: Math.max(0, group.rowItems.length - 1)
        Rectangle {
            objectName: "settingsGroupDivider"
            x: group.dividerIndent
            y: group.rowItems[index + 1] ? group.rowItems[index + 1].y : 0
            width: group.width - group.dividerIndent - 16
            height: 1
            color: Qt.rgba(Theme.border.r, Theme.border.g, Theme.border.b, 0.2)
        }
    }
}
