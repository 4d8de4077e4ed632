import QtQuick
import Tolvane

// One list of a connected server's details: a header with the number of entries, the first
// 12 entries and how many more there are.
Rectangle {
    id: section
    property string title: ""
    property string icon: ""
    /// { count, shown, more }
    property var list: ({ "count": 0, "shown": [], "more": 0 })
    width: parent ? parent.width : implicitWidth
    height: column.implicitHeight + 16
    radius: 8
    color: Theme.lowestContainer
    border.width: 1
    border.color: Qt.rgba(Theme.border.r, Theme.border.g, Theme.border.b, 0.35)
    Column {
        id: column
        x: 8
        y: 8
        width: parent.width - 16
        Row {
            spacing: 6
            Text { text: section.icon; font.pixelSize: 14; color: Theme.secondaryText }
            Text {
                objectName: "mcpListHeader_" + section.title
                text: section.title + " (" + (section.list.count || 0) + ")"
                font.pixelSize: 12
                font.weight: Font.Medium
                color: Theme.text
            }
        }
        Item { width: 1; height: 6 }
        Repeater {
            model: section.list.shown || []
            Text {
                textFormat: Text.PlainText
                required property string modelData
                width: column.width
                bottomPadding: 2
                elide: Text.ElideRight
                text: modelData
                font.pixelSize: 12
                color: Theme.secondaryText
            }
        }
        Text {
            visible: (section.list.count || 0) === 0
            text: "无"
            font.pixelSize: 12
            color: Theme.secondaryText
        }
        Text {
            objectName: "mcpListMore_" + section.title
            visible: (section.list.more || 0) > 0
            topPadding: 2
            text: "…还有 " + section.list.more + " 项"
            font.pixelSize: 12
            color: Theme.mutedText
        }
    }
}
