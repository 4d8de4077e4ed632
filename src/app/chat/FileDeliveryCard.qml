import QtQuick
import Tolvane

// A file the agent delivered: the message text in muted colour and, below it, one chip per
// image (a tap opens the photo) and per file (a tap opens it in the editor). No chip removes.
Item {
    id: root
    // The tool-delivery user message's content, its photo references ([{ index, sourceUrl, thumbnail }])
    // and its file references ([{ path, fileName, lineRangeSuffix }]).
    property string content: ""
    property var photoRefs: []
    property var fileRefs: []
    signal photoTapped(var ref)
    readonly property bool hasChips: (photoRefs && photoRefs.length > 0) || (fileRefs && fileRefs.length > 0)
    implicitHeight: column.height + 8
    Column {
        id: column
        y: 4
        width: root.width
        spacing: 4
        Text {
            objectName: "deliveryText"
            textFormat: Text.PlainText
            visible: root.content !== ""
            width: parent.width
            wrapMode: Text.Wrap
            text: root.content
            color: Theme.mutedText
            font.pixelSize: 13
            lineHeight: 2.0
        }
        Flow {
            objectName: "deliveryChips"
            visible: root.hasChips
            width: parent.width
            spacing: 4
            Repeater {
                model: root.photoRefs || []
                ImageRefChip { ref: modelData; onTapped: root.photoTapped(modelData) }
            }
            Repeater {
                model: root.fileRefs || []
                FileRefChip { ref: modelData; onTapped: ToolCards.openFile(modelData.path) }
            }
        }
    }
}
