import QtQuick
import Tolvane

// One task-list entry: its status mark (joined to the next row's by a thin line), its title in
// up to three lines with its open blockers, and its owner when agent swarms are on.
Item {
    id: row
    property var entry: ({})
    property bool showOwner: false
    readonly property bool completed: !!entry.completed
    readonly property bool blocked: !!entry.blocked
    implicitHeight: Math.max(text.implicitHeight + 4, 17.6)
    height: implicitHeight
    Item {
        id: markColumn
        width: 16
        height: row.height
        TodoStatusMark { y: 0.8; status: row.entry.status || "pending" }
        Rectangle {
            visible: !!row.entry.hasNext
            x: 7
            y: 16.8
            width: 2
            height: Math.max(0, row.height - 16.8)
            color: Theme.border
        }
    }
    Text {
        id: text
        objectName: "todoRowText"
        x: 24
        width: row.width - x - (ownerChip.visible ? ownerChip.width + 8 : 0)
        maximumLineCount: 3
        elide: Text.ElideRight
        wrapMode: Text.Wrap
        textFormat: Text.StyledText
        font.pixelSize: 11
        lineHeightMode: Text.ProportionalHeight
        lineHeight: 1.6
        font.strikeout: row.completed
        color: row.completed || row.blocked ? Theme.mutedText : Theme.secondaryText
        text: row.escaped(row.entry.title || "") + row.blockerHtml
    }
    function escaped(t) { return t.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;") }
    // The blockers follow the title in grey at 12 px (never struck through with it).
    readonly property string blockerHtml: row.entry.blockedText
        ? "<font size=\"2\" color=\"" + Theme.mutedText + "\">" + escaped(row.entry.blockedText).replace(/ /g, "&nbsp;") + "</font>" : ""
    Rectangle {
        id: ownerChip
        visible: row.showOwner && !!row.entry.owner
        anchors.right: parent.right
        width: Math.min(ownerText.implicitWidth + 8, 120)
        height: ownerText.implicitHeight + 2
        radius: 4
        color: Theme.highestContainer
        Text {
            id: ownerText
            anchors.centerIn: parent
            width: parent.width - 8
            text: "@" + (row.entry.owner || "")
            elide: Text.ElideRight
            font.pixelSize: 12
            color: Theme.mutedText
        }
    }
}
