import QtQuick
import Tolvane

// A DOCX tab: the document rendered as one continuous flow in a page served only this file.
Item {
    id: root
    objectName: "ccTabContentDocx"
    property string filePath
    readonly property bool exists: PreviewTabs.fileExists(filePath)
    readonly property url pageUrl: PreviewTabs.docxPageUrl(filePath)
    Component.onDestruction: PreviewTabs.releaseDocument(pageUrl)

    PreviewMessage { objectName: "docxNotFound"; visible: !root.exists; text: "File not found: " + root.filePath }
    PreviewWebView {
        objectName: "docxPage"
        visible: root.exists
        anchors.fill: parent
        url: root.exists ? root.pageUrl : "about:blank"
    }
}
