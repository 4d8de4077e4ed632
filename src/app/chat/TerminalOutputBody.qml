import QtQuick
import QtQuick.Controls
import Tolvane

// The prompt and command over the output segments, at most 200 px high, scrolling.
Item {
    id: root
    property var segments: []
    property string command: ""
    property string promptPrefix: ""
    property bool followOutput: false
    readonly property bool empty: command === "" && (segments || []).length === 0

    width: parent ? parent.width : implicitWidth
    implicitHeight: empty ? 0 : Math.min(200, column.implicitHeight + 8)
    visible: !empty

    // The live card jumps to the end whenever it is handed new output (not on the first build).
    property bool _built: false
    Component.onCompleted: _built = true
    onSegmentsChanged: if (_built && followOutput) Qt.callLater(() => flick.contentY = Math.max(0, flick.contentHeight - flick.height))

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: column.implicitHeight + 8
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
        Column {
            id: column
            x: 12; y: 4
            width: flick.width - 24
            Item {
                visible: root.command !== ""
                width: parent.width
                implicitHeight: commandText.implicitHeight + 9
                Text {
                    id: commandText
                    width: parent.width
                    wrapMode: Text.Wrap
                    textFormat: Text.StyledText
                    font.family: Theme.monoFont
                    font.pixelSize: Theme.monoSize
                    lineHeight: 1.5
                    color: Theme.secondaryText
                    function esc(s) { return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/\n/g, "<br>") }
                    text: (root.promptPrefix !== "" ? "<font color='" + Theme.mutedText + "'>" + esc(root.promptPrefix) + "</font>" : "")
                          + esc(root.command)
                }
                Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.border }
            }
            Repeater {
                model: root.segments
                SegmentLine { segment: modelData; width: column.width }
            }
        }
    }
}
