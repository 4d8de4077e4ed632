import QtQuick
import QtQuick.Controls
import Tolvane

// The full-screen black viewer of an album: one photo per page, zoom and pan from 1× to 5× (wheel
// and pinch), the position and capture time, arrows on screens at least 800 wide, and the delete
// of the shown photo when the album allows it.
Popup {
    id: viewer
    objectName: "ownerPhotoViewer"
    property var photos: []
    property int initialIndex: 0
    property bool allowDelete: false
    readonly property bool wide: width >= 800
    readonly property alias model: viewerModel

    parent: Overlay.overlay
    x: 0
    y: 0
    width: parent ? parent.width : 800
    height: parent ? parent.height : 600
    modal: true
    padding: 0
    closePolicy: Popup.CloseOnEscape
    background: Rectangle { color: OrchardTheme.photoBlack }

    OwnerPhotoViewerModel {
        id: viewerModel
        context: OrchardContext
        // A jump, not a slide: the photo after a deleted one simply stands there.
        onListReplaced: {
            pager.highlightMoveDuration = 0
            pager.currentIndex = viewerModel.index
            pager.positionViewAtIndex(viewerModel.index, ListView.Beginning)
            pager.highlightMoveDuration = 220
        }
        onCloseRequested: viewer.close()
    }
    Component.onCompleted: viewerModel.start(photos, initialIndex)

    contentItem: Item {
        Text {
            objectName: "viewerEmpty"
            anchors.centerIn: parent
            visible: viewerModel.count === 0
            text: "已无照片"
            color: OrchardTheme.white
            font.pixelSize: 16
        }

        Item {
            id: topBar
            visible: viewerModel.count > 0
            width: parent.width
            height: Theme.topBarHeight
            AppToolButton {
                objectName: "viewerClose"
                anchors.left: parent.left
                anchors.leftMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                contentItem: Text { text: "✕"; color: OrchardTheme.white; font.pixelSize: 18; horizontalAlignment: Text.AlignHCenter }
                onClicked: viewer.close()
            }
            Text {
                objectName: "viewerTitle"
                anchors.left: parent.left
                anchors.leftMargin: 56
                anchors.verticalCenter: parent.verticalCenter
                text: viewerModel.title
                color: OrchardTheme.white
                font.pixelSize: 16
            }
            AppToolButton {
                objectName: "viewerDelete"
                visible: viewer.allowDelete
                enabled: !viewerModel.deleting
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                contentItem: Text { text: "🗑"; color: OrchardTheme.white; font.pixelSize: 18; horizontalAlignment: Text.AlignHCenter }
                ToolTip.visible: hovered
                ToolTip.text: "删除"
                onClicked: deleteDialog.show("删除", "删除后将无法恢复。", { destructive: true })
            }
        }

        ListView {
            id: pager
            objectName: "viewerPager"
            visible: viewerModel.count > 0
            anchors.top: topBar.bottom
            anchors.bottom: metaBar.top
            width: parent.width
            orientation: ListView.Horizontal
            snapMode: ListView.SnapOneItem
            highlightRangeMode: ListView.StrictlyEnforceRange
            highlightMoveDuration: 220
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            model: viewerModel.photos
            // The settled page becomes the shown photo.
            onCurrentIndexChanged: if (currentIndex >= 0) viewerModel.index = currentIndex
            delegate: Flickable {
                id: page
                objectName: "viewerPage_" + index
                required property var modelData
                required property int index
                property real zoom: 1
                width: pager.width
                height: pager.height
                contentWidth: width * zoom
                contentHeight: height * zoom
                interactive: zoom > 1
                clip: true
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
                    width: page.contentWidth
                    height: page.contentHeight
                    url: modelData.storageUrl
                    fit: Image.PreserveAspectFit
                    backgroundColor: "transparent"
                    showSpinner: true
                    errorIcon: "🖼"
                    errorColor: OrchardTheme.photoFaintWhite
                    errorLabel: "该照片已删除或无法加载"
                }
                PinchArea {
                    anchors.fill: parent
                    property real startZoom: 1
                    onPinchStarted: startZoom = page.zoom
                    onPinchUpdated: pinch => page.zoomTo(startZoom * pinch.scale, pinch.center.x - page.contentX, pinch.center.y - page.contentY)
                }
                // Both live in the content: their points are turned into the viewport's.
                WheelHandler {
                    onWheel: event => page.zoomTo(page.zoom * (event.angleDelta.y > 0 ? 1.25 : 0.8), event.x - page.contentX,
                                                  event.y - page.contentY)
                }
            }
        }

        RoundButton {
            objectName: "viewerPrev"
            visible: viewer.wide && viewerModel.count > 0 && viewerModel.index > 0
            x: 12
            anchors.verticalCenter: pager.verticalCenter
            padding: 6
            background: Rectangle { radius: width / 2; color: OrchardTheme.photoArrow }
            contentItem: Text { text: "‹"; color: OrchardTheme.white; font.pixelSize: 28; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
            onClicked: viewer.goPrev()
        }
        RoundButton {
            objectName: "viewerNext"
            visible: viewer.wide && viewerModel.count > 0 && viewerModel.index < viewerModel.count - 1
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: pager.verticalCenter
            padding: 6
            background: Rectangle { radius: width / 2; color: OrchardTheme.photoArrow }
            contentItem: Text { text: "›"; color: OrchardTheme.white; font.pixelSize: 28; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
            onClicked: viewer.goNext()
        }

        Rectangle {
            id: metaBar
            objectName: "viewerMetaBar"
            visible: viewerModel.count > 0
            anchors.bottom: parent.bottom
            width: parent.width
            height: viewerModel.count > 0 ? 44 : 0
            color: OrchardTheme.photoBar
            Row {
                x: 16
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6
                Text { text: "🕒"; color: OrchardTheme.white; font.pixelSize: 13 }
                Text {
                    objectName: "viewerCapturedAt"
                    text: viewerModel.current.capturedAt || ""
                    color: OrchardTheme.white
                    font.pixelSize: 13
                }
            }
        }
    }

    function goNext() { if (viewerModel.index < viewerModel.count - 1) pager.incrementCurrentIndex() }
    function goPrev() { if (viewerModel.index > 0) pager.decrementCurrentIndex() }

    AppConfirmDialog {
        id: deleteDialog
        showTitle: true
        title: "删除照片"
        cancelLabel: "取消"
        onFinished: result => { if (result && result.confirmed && viewer.opened) viewerModel.deleteCurrent() }
    }
}
