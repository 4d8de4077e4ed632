import QtQuick
import QtQuick.Controls
import Tolvane

// A Markdown tab: the file read once as UTF-8 and rendered in the document style, selectable,
// with links not followed.
Item {
    id: root
    objectName: "ccTabContentMarkdown"
    property string filePath
    property var loaded: null

    Component.onCompleted: loaded = PreviewTabs.readText(filePath)

    PreviewMessage { objectName: "markdownError"; visible: !!root.loaded && root.loaded.error !== undefined; text: root.loaded && root.loaded.error ? root.loaded.error : "" }
    SpinnerGlyph { anchors.centerIn: parent; visible: !root.loaded; size: 16 }

    Flickable {
        id: flick
        visible: !!root.loaded && root.loaded.text !== undefined
        anchors.fill: parent
        contentWidth: width
        contentHeight: prose.height + 40
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        MarkdownProse {
            id: prose
            objectName: "markdownProse"
            x: 24
            y: 20
            width: flick.width - 48
            source: root.loaded && root.loaded.text !== undefined ? root.loaded.text : ""
            sheet: Shell.markdown.document
            linkPaths: false
            handleLinks: false
        }
    }
}
