import QtQuick
import QtQuick.Controls
import Tolvane

// An attached image as a chip: "[Image #n]". Resting the pointer on it for 600 ms shows the
// image in a floating card whose longer side is 128 px, above the chip (below it when there is
// no room), kept inside the window.
RefChip {
    id: imageChip
    // { index, sourceUrl, thumbnail }
    property var ref: ({})
    readonly property string imageSource: {
        if (!ref) return ""
        if (ref.thumbnail) return "data:image/jpeg;base64," + ref.thumbnail
        return ref.sourceUrl || ""
    }
    icon: "▣"
    label: "[Image #" + (ref && ref.index !== undefined ? ref.index : 0) + "]"

    HoverHandler {
        id: hover
        onHoveredChanged: {
            if (hovered) showTimer.restart()
            else { showTimer.stop(); preview.close(); probe.source = "" }
        }
    }
    Timer {
        id: showTimer
        interval: 600
        onTriggered: if (!preview.opened) probe.source = imageChip.imageSource
    }
    // Resolves the natural size before the card opens; a load error gives 128 by 128.
    Image {
        id: probe
        visible: false
        asynchronous: true
        onStatusChanged: {
            if (status === Image.Ready) imageChip.openPreview(implicitWidth, implicitHeight, true)
            else if (status === Image.Error) imageChip.openPreview(128, 128, false)
        }
    }
    function openPreview(w, h, loaded) {
        if (!hover.hovered || w <= 0 || h <= 0) return
        const scale = Math.min(128 / w, 128 / h)
        preview.width = w * scale
        preview.height = h * scale
        preview.loaded = loaded
        const win = imageChip.Window.window
        const p = imageChip.mapToItem(null, 0, 0)
        let top = p.y - preview.height - 8
        if (top < 0) top = p.y + imageChip.height + 8
        let left = p.x + imageChip.width / 2 - preview.width / 2
        left = Math.max(0, Math.min(left, Math.max(0, (win ? win.width : 0) - preview.width)))
        preview.x = left
        preview.y = top
        preview.open()
    }
    Popup {
        id: preview
        objectName: "imagePreview"
        property bool loaded: false
        parent: Overlay.overlay
        padding: 0
        closePolicy: Popup.NoAutoClose
        background: Rectangle { color: Theme.card; radius: 8 }
        contentItem: Item {
            objectName: "imagePreviewCard"
            clip: true
            readonly property bool fromMemoryOrFile: imageChip.imageSource.startsWith("data:")
                                                     || imageChip.imageSource.startsWith("file:")
            Image {
                anchors.fill: parent
                visible: preview.loaded && parent.fromMemoryOrFile
                fillMode: Image.PreserveAspectFit
                source: preview.opened && parent.fromMemoryOrFile ? imageChip.imageSource : ""
            }
            CachedPhoto {
                anchors.fill: parent
                visible: !parent.fromMemoryOrFile
                url: preview.opened && !parent.fromMemoryOrFile ? imageChip.imageSource : ""
                fit: Image.PreserveAspectFit
                errorIcon: "▣"
                errorColor: Theme.secondaryText
            }
            Rectangle {
                anchors.fill: parent
                visible: !preview.loaded && parent.fromMemoryOrFile
                color: Theme.chip
                Text { anchors.centerIn: parent; text: "▣"; font.pixelSize: 14; color: Theme.secondaryText }
            }
        }
    }
}
