import QtQuick
import QtQuick.Controls
import Tolvane

// A photo of the transcript over the whole window: fitted and centred, zoomed with the wheel or
// a pinch (1× to 5×) and panned by dragging once zoomed, with a close button in the top right.
// It opens at once, without inset or animation.
Popup {
    id: dialog
    property url url

    parent: Overlay.overlay
    x: 0
    y: 0
    width: parent ? parent.width : 800
    height: parent ? parent.height : 600
    modal: true
    padding: 0
    enter: null
    exit: null
    closePolicy: Popup.CloseOnEscape
    background: Rectangle { color: Theme.page }
    onClosed: destroy()

    contentItem: Item {
        objectName: "fullscreenPhoto"
        Flickable {
            id: pan
            anchors.fill: parent
            objectName: "fullscreenPhotoPan"
            // The zoom a test or the wheel set; 1 is the photo fitted inside the window.
            property real zoom: 1
            clip: true
            contentWidth: width * zoom
            contentHeight: height * zoom
            interactive: zoom > 1
            boundsBehavior: Flickable.StopAtBounds
            function zoomTo(value, cx, cy) {
                const next = Math.max(1, Math.min(5, value))
                const fx = (contentX + cx) / contentWidth
                const fy = (contentY + cy) / contentHeight
                zoom = next
                contentX = Math.max(0, fx * contentWidth - cx)
                contentY = Math.max(0, fy * contentHeight - cy)
                returnToBounds()
            }
            CachedPhoto {
                objectName: "fullscreenPhotoImage"
                width: pan.contentWidth
                height: pan.contentHeight
                url: dialog.url
                fit: Image.PreserveAspectFit
                backgroundColor: Theme.transparent
                showSpinner: true
                errorIcon: "▨"
            }
            PinchArea {
                anchors.fill: parent
                property real startZoom: 1
                onPinchStarted: startZoom = pan.zoom
                onPinchUpdated: pinch => pan.zoomTo(startZoom * pinch.scale, pinch.center.x - pan.contentX, pinch.center.y - pan.contentY)
            }
            // Both live in the content: their points are turned into the viewport's.
            WheelHandler {
                onWheel: event => pan.zoomTo(pan.zoom * (event.angleDelta.y > 0 ? 1.25 : 0.8), event.x - pan.contentX,
                                             event.y - pan.contentY)
            }
        }

        AppToolButton {
            objectName: "fullscreenPhotoClose"
            anchors.top: parent.top
            anchors.right: parent.right
            anchors.topMargin: 12
            anchors.rightMargin: 12
            z: 1
            contentItem: Text { text: "✕"; color: Theme.text; font.pixelSize: 18; horizontalAlignment: Text.AlignHCenter }
            background: Rectangle { radius: width / 2; color: Theme.surface; opacity: 0.85 }
            onClicked: dialog.close()
        }
    }
}
