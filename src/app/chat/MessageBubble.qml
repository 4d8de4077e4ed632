import QtQuick
import Tolvane

// The user's own message: a right-aligned green bubble whose text keeps its inline references
// ("[Image #n]" with that image, attached files where their path occurs) as chips, and the
// name of the device that relayed it above. Chip taps stay inside the bubble.
Item {
    id: root
    // { renderable, hasText, segments: [{ kind: text|image|file, text, image, path, fileName, lineRangeSuffix }], originDeviceName }
    property var bubble: ({})
    signal photoTapped(var ref)
    visible: bubble && bubble.renderable === true
    implicitHeight: visible ? column.height + 8 : 0

    function escapeHtml(s) {
        return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;")
                .replace(/\n/g, "<br/>")
    }
    function chip(label, href) {
        return "<a href=\"" + href + "\" style=\"text-decoration:none; color:" + Theme.secondaryText + ";\">"
             + "<span style=\"background-color:" + Theme.chip + ";\">&nbsp;" + escapeHtml(label) + "&nbsp;</span></a>"
    }
    // A file chip leads with the file's type icon, a glyph of the "seti" font in its colour.
    function fileChip(s, href) {
        const icon = CodingWorkspace.fileIcon(s.fileName)
        return "<a href=\"" + href + "\" style=\"text-decoration:none; color:" + Theme.secondaryText + ";\">"
             + "<span style=\"background-color:" + Theme.chip + ";\">&nbsp;<span style=\"font-family:seti; color:"
             + icon.color + ";\">" + icon.glyph + "</span> " + escapeHtml(s.fileName + s.lineRangeSuffix) + "&nbsp;</span></a>"
    }
    readonly property string html: {
        const segs = bubble && bubble.segments ? bubble.segments : []
        let out = ""
        for (let i = 0; i < segs.length; ++i) {
            const s = segs[i]
            if (s.kind === "image") out += chip("▣ [Image #" + s.image.index + "]", "chip:image/" + i)
            else if (s.kind === "file") out += fileChip(s, "chip:file/" + i)
            else out += escapeHtml(s.text)
        }
        return out
    }

    Column {
        id: column
        y: 4
        anchors.right: parent.right
        anchors.rightMargin: 8
        spacing: 2
        Row {
            objectName: "originDevice"
            visible: !!(root.bubble && root.bubble.originDeviceName)
            anchors.right: parent.right
            spacing: 4
            Text { text: "▭"; font.pixelSize: 12; color: Theme.mutedText }
            Text { text: root.bubble ? (root.bubble.originDeviceName || "") : ""; font.pixelSize: 12; color: Theme.mutedText }
        }
        ChatBubbleContent {
            anchors.right: parent.right
            isOwn: true
            // The row's width less the margin on either side.
            availableWidth: root.width - 16
            TextEdit {
                id: userText
                objectName: "userText"
                visible: root.bubble && root.bubble.hasText === true
                readOnly: true
                selectByMouse: true
                textFormat: TextEdit.RichText
                wrapMode: TextEdit.Wrap
                width: Math.min(implicitWidth, parent.width)
                text: root.html
                font.family: Theme.bodyFont
                font.pixelSize: 13
                font.weight: Font.Medium
                color: Theme.text
                onLinkActivated: link => {
                    const m = /^chip:image\/(\d+)$/.exec(link)
                    if (m) root.photoTapped(root.bubble.segments[Number(m[1])].image)
                    const f = /^chip:file\/(\d+)$/.exec(link)
                    if (f) {
                        const seg = root.bubble.segments[Number(f[1])]
                        ToolCards.openFile(seg.path, false, seg.startLine)
                    }
                }
            }
        }
    }
}
