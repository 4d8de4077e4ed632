import QtQuick
import QtWebEngine
import Tolvane

// An HTML file tab: a toolbar with Reload and the file name above the page, reloaded whenever
// the file is modified on disk.
Item {
    id: root
    objectName: "ccTabContentHtml"
    property string filePath
    property string fileName
    property int checks: 0  // redraws "File not found" after a change of the file
    readonly property bool exists: checks >= 0 && PreviewTabs.fileExists(filePath)

    function load() { if (PreviewTabs.fileExists(filePath)) page.reload() }

    Connections {
        target: PreviewTabs
        function onFileChangesUpdated() {
            root.checks++
            if (PreviewTabs.isModified(root.filePath)) root.load()
        }
    }

    PreviewMessage { objectName: "htmlNotFound"; visible: !root.exists; text: "File not found: " + root.filePath }

    Rectangle {
        id: toolbar
        visible: root.exists
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: 30
        color: Theme.card
        Row {
            anchors.fill: parent
            anchors.leftMargin: 6
            spacing: 6
            PreviewToolButton { objectName: "htmlReload"; glyph: "\u21BB"; tip: "Reload"; onTapped: root.load() }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 40
                text: root.fileName
                elide: Text.ElideRight
                font.pixelSize: 12
                color: Theme.secondaryText
            }
        }
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.border }
    }
    PreviewWebView {
        id: page
        objectName: "htmlPage"
        visible: root.exists
        anchors { left: parent.left; right: parent.right; top: toolbar.bottom; bottom: parent.bottom }
        url: PreviewTabs.fileUrl(root.filePath)
    }
}
