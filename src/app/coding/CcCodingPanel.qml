import QtQuick
import Tolvane

// The coding workspace's frame beside the chat: the explorer column on the left, the editor area
// (tab bar, breadcrumbs, tab content) on the right, the find bar along the bottom. While the
// coding panel is closed it is an empty box, so that closing it disposes everything inside.
Item {
    id: panel
    objectName: "ccCodingPanel"
    readonly property var layout_: Shell.layout
    clip: true

    Loader {
        objectName: "codingPanelBodyLoader"
        anchors.fill: parent
        active: panel.layout_.codingPanelOpen
        sourceComponent: CodingPanelBody {}
    }
}
