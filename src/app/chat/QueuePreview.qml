import QtQuick
import Tolvane

// What waits in the conversation's queue while a turn runs: one row per queued prompt ("↳")
// or shell command (">"), then up to three finished background tasks ("◷") and a count of the
// rest. `preview` is ChatSession.queuePreview ({rows, more}); an empty queue shows nothing.
Item {
    id: root
    objectName: "queuePreview"
    property var preview: ({ rows: [], more: "" })
    readonly property var rows: preview && preview.rows ? preview.rows : []
    readonly property string more: preview && preview.more ? preview.more : ""
    readonly property bool hasContent: rows.length > 0

    visible: hasContent
    implicitHeight: hasContent ? panel.height + 4 : 0

    Rectangle {
        id: panel
        x: 8
        width: root.width - 16
        height: column.implicitHeight + 16
        radius: 12
        color: Theme.lowestContainer
        border.width: 1
        border.color: Theme.border

        Column {
            id: column
            x: 12
            y: 8
            width: panel.width - 24
            Repeater {
                model: root.rows
                delegate: Row {
                    objectName: "queuedRow"
                    required property var modelData
                    width: column.width
                    topPadding: 2
                    bottomPadding: 2
                    spacing: 0
                    Text {
                        id: marker
                        text: parent.modelData.marker + " "
                        font.pixelSize: 12
                        color: Theme.secondaryText
                    }
                    Text {
                        objectName: "queuedText"
                        width: parent.width - marker.width
                        text: parent.modelData.text
                        font.pixelSize: 12
                        color: Theme.secondaryText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        wrapMode: Text.NoWrap
                        textFormat: Text.PlainText
                    }
                }
            }
            Text {
                objectName: "queuedMore"
                textFormat: Text.PlainText
                visible: root.more !== ""
                topPadding: 2
                text: root.more
                font.pixelSize: 12
                color: Theme.secondaryText
            }
        }
    }
}
