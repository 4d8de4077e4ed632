import QtQuick
import Tolvane

// A tree's picture: in "cover" mode its species image filling the parent; in "circle" mode a disc
// tinted by the planting mode with the picture (or the species emoji) inside and, when asked, the
// growth-stage badge overlapping its corner.
Item {
    id: root
    /// A tree display item (`treeDisplayItem`).
    property var item: ({})
    property string mode: "cover"
    property real size: 96
    property bool showStageBadge: false
    readonly property real inset: 0.06 * size
    readonly property real badge: Math.max(18, Math.min(36, 0.34 * size))
    width: mode === "circle" ? size : implicitWidth
    height: mode === "circle" ? size : implicitHeight

    SpeciesImage {
        visible: root.mode === "cover"
        anchors.fill: parent
        source: root.item.assetUrl || ""
    }
    Rectangle {
        id: disc
        visible: root.mode === "circle"
        width: root.size
        height: root.size
        radius: root.size / 2
        color: root.item.ground ? OrchardTheme.lightGreen : OrchardTheme.paleOrange
        border.width: 2.5
        border.color: OrchardTheme.line
        CircleImage {
            visible: !!root.item.hasImage
            anchors.centerIn: parent
            width: root.size - 2 * root.inset
            height: width
            source: root.item.assetUrl || ""
        }
        Text {
            visible: !root.item.hasImage
            anchors.centerIn: parent
            text: root.item.emoji || "🌿"
            font.pixelSize: 0.5 * root.size
            font.family: OrchardTheme.emojiFont
        }
    }
    Rectangle {
        objectName: "stageBadge"
        visible: root.mode === "circle" && root.showStageBadge
        width: root.badge
        height: root.badge
        radius: root.badge / 2
        x: root.size + 2 - root.badge
        y: root.size + 2 - root.badge
        color: OrchardTheme.white
        border.width: 1
        border.color: OrchardTheme.line
        Text {
            anchors.centerIn: parent
            text: root.item.stageEmoji || ""
            font.pixelSize: 0.58 * root.badge
            font.family: OrchardTheme.emojiFont
        }
    }
}
