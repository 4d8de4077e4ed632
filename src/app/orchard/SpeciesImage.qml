import QtQuick
import Tolvane

// A species or cultivar picture from the shipped assets in cover fit; the placeholder asset when
// the picture cannot be loaded, and a drawn placeholder when that fails too.
Item {
    id: root
    /// "qrc:/assets/…" (see `treeDisplayItem`).
    property string source: ""
    readonly property string missing: "qrc:/assets/species/_missing.webp"
    property bool triedMissing: false
    clip: true
    onSourceChanged: triedMissing = false

    Image {
        id: image
        objectName: "speciesImage"
        anchors.fill: parent
        fillMode: Image.PreserveAspectCrop
        asynchronous: false
        source: root.triedMissing ? root.missing : root.source
        onStatusChanged: if (status === Image.Error && !root.triedMissing) root.triedMissing = true
    }
    Rectangle {
        anchors.fill: parent
        visible: image.status === Image.Error && root.triedMissing
        color: OrchardTheme.brokenFill
        Text {
            anchors.centerIn: parent
            text: "🖼"
            font.pixelSize: 18
            color: OrchardTheme.brokenIcon
        }
    }
}
