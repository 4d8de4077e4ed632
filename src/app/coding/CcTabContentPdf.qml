import QtQuick
import QtQuick.Pdf
import Tolvane

// A PDF tab: the document's pages on grey, 8 pixels apart, pannable in every direction.
Item {
    id: root
    objectName: "ccTabContentPdf"
    property string filePath
    readonly property bool exists: PreviewTabs.fileExists(filePath)

    PreviewMessage { objectName: "pdfNotFound"; visible: !root.exists; text: "File not found: " + root.filePath }
    Rectangle {
        anchors.fill: parent
        visible: root.exists
        color: Theme.pdfBackdrop
        PdfMultiPageView {
            id: view
            objectName: "pdfView"
            anchors.fill: parent
            anchors.margins: 8
            document: PdfDocument { source: root.exists ? PreviewTabs.fileUrl(root.filePath) : "" }
        }
    }
}
