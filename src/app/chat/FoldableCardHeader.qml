import QtQuick
import Tolvane

// The header of the generic and search cards: a spinner while running, the header text, and
// the fold toggle when there is something to fold.
Item {
    id: root
    property var header: null
    property bool running: false
    property bool foldable: false
    property bool expanded: false
    property bool hovered: hover.hovered
    signal toggled()

    readonly property real reserve: running ? 18 : (foldable ? 16 : 0)
    width: parent ? parent.width : implicitWidth
    implicitHeight: Math.max(title.implicitHeight, 14)

    HoverHandler { id: hover }
    Row {
        spacing: 0
        Item {
            visible: root.running
            width: 14; height: title.height
            CardSpinner { anchors.verticalCenter: parent.verticalCenter; size: 12 }
        }
        ToolCardHeaderRow {
            id: title
            header: root.header
            width: Math.max(0, Math.min(implicitWidth, root.width - root.reserve))
        }
        Rectangle {
            visible: root.foldable && !root.running
            width: 16; height: title.height
            radius: 4
            color: Theme.transparent
            CardChevron {
                anchors.centerIn: parent
                expanded: root.expanded
                shown: root.hovered || root.expanded
            }
            TapHandler { onTapped: root.toggled() }
        }
    }
}
