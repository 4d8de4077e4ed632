import QtQuick
import Tolvane

// An image tab: the picture fitted into a zoom-and-pan view (0.1× to 10×, movable up to 80
// pixels beyond each edge) above a status bar with the pixel size and the zoom. A raster image
// smaller than the view keeps its own size.
Item {
    id: root
    objectName: "ccTabContentImage"
    property string filePath
    property string fileName
    readonly property string ext: PreviewTabs.extension(fileName)
    readonly property string kind: PreviewTabs.imageKind(ext)
    readonly property bool exists: PreviewTabs.fileExists(filePath)
    property real shownScale: 1.0
    property size pixelSize: Qt.size(-1, -1)
    readonly property string statusText: [PreviewTabs.sizeText(pixelSize), PreviewTabs.zoomText(shownScale)]
                                         .filter(t => t.length > 0).join("    ")

    Component.onCompleted: if (kind === "raster" && exists) Qt.callLater(() => root.pixelSize = PreviewTabs.imageSize(root.filePath))

    Column {
        objectName: "imageNotFound"
        visible: !root.exists
        anchors.centerIn: parent
        spacing: 6
        Text { anchors.horizontalCenter: parent.horizontalCenter; text: "\u{1F5BC}"; font.pixelSize: 40; color: Theme.mutedText }
        Text { anchors.horizontalCenter: parent.horizontalCenter; text: "Image not found"; font.pixelSize: 13; color: Theme.mutedText }
        Text { anchors.horizontalCenter: parent.horizontalCenter; text: root.filePath; font.pixelSize: 11; color: Theme.mutedText }
    }

    Item {
        id: viewport
        visible: root.exists
        anchors { left: parent.left; right: parent.right; top: parent.top; bottom: statusBar.top }
        clip: true
        Item {
            id: stage
            width: viewport.width
            height: viewport.height
            onScaleChanged: if (Math.abs(scale - root.shownScale) >= 0.0005) root.shownScale = scale
            Image {
                id: picture
                objectName: "imagePicture"
                // A raster picture is only ever made smaller to fit, so that at 100 % a small
                // image shows its own pixels; a vector picture fills the view.
                readonly property real fit: implicitWidth > 0 && implicitHeight > 0
                                            ? Math.min(1, stage.width / implicitWidth, stage.height / implicitHeight) : 1
                anchors.centerIn: parent
                width: root.kind === "raster" ? implicitWidth * fit : stage.width
                height: root.kind === "raster" ? implicitHeight * fit : stage.height
                visible: root.kind !== "unsupported"
                source: root.kind !== "unsupported" && root.exists ? PreviewTabs.fileUrl(root.filePath) : ""
                fillMode: Image.PreserveAspectFit
                asynchronous: true
                smooth: true
                mipmap: true
                sourceSize: root.kind === "svg" ? Qt.size(Math.max(1, width * 2), Math.max(1, height * 2)) : undefined
            }
        }
        WheelHandler {
            onWheel: event => root.zoomTo(stage.scale * (event.angleDelta.y > 0 ? 1.1 : 1 / 1.1))
        }
        PinchHandler { target: stage; minimumScale: 0.1; maximumScale: 10 }
        DragHandler {
            target: stage
            xAxis.minimum: -root.slack(viewport.width); xAxis.maximum: root.slack(viewport.width)
            yAxis.minimum: -root.slack(viewport.height); yAxis.maximum: root.slack(viewport.height)
        }
        SpinnerGlyph { anchors.centerIn: parent; visible: picture.status === Image.Loading; size: 16 }
        Column {
            objectName: "imageFailed"
            visible: picture.status === Image.Error || root.kind === "unsupported"
            anchors.centerIn: parent
            spacing: 6
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                visible: root.kind === "raster"
                text: "\u{1F5BC}"; font.pixelSize: 40; color: Theme.mutedText
            }
            Text {
                objectName: "imageFailedText"
                anchors.horizontalCenter: parent.horizontalCenter
                text: root.kind === "unsupported" ? "Unsupported image format: ." + root.ext
                      : root.kind === "svg" ? "Failed to load SVG" : "Failed to load image"
                font.pixelSize: 13
                color: Theme.mutedText
            }
        }
    }

    // How far the picture may move from the centre: its overhang plus 80 pixels.
    function slack(extent) { return Math.max(0, (extent * stage.scale - extent) / 2) + 80 }
    function zoomTo(scale) { stage.scale = Math.min(10, Math.max(0.1, scale)) }

    Rectangle {
        id: statusBar
        visible: root.exists
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        height: 26
        color: Theme.card
        Rectangle { width: parent.width; height: 1; color: Theme.border }
        Row {
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 16
            Text {
                objectName: "imagePixelSize"
                visible: text.length > 0
                text: PreviewTabs.sizeText(root.pixelSize)
                font.pixelSize: 11
                color: Theme.mutedText
            }
            Text {
                objectName: "imageZoom"
                text: PreviewTabs.zoomText(root.shownScale)
                font.pixelSize: 11
                color: Theme.mutedText
            }
        }
    }
}
