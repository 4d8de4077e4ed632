import QtQuick
import Tolvane

// The coding workspace's frame beside the chat: the explorer column on the left, the editor area
// (tab bar, breadcrumbs, tab content) on the right, the find bar along the bottom. While the
// coding panel is closed it is an empty box, so that closing it disposes everything inside.
// Both parts show web pages: they load through WebEngineViews, which starts the web engine first.
Item {
    id: panel
    objectName: "ccCodingPanel"
    readonly property var layout_: Shell.layout
    clip: true

    Loader {
        id: bodyLoader
        objectName: "codingPanelBodyLoader"
        anchors.fill: parent
        active: panel.layout_.codingPanelOpen
        source: active ? WebEngineViews.load(Qt.resolvedUrl("CodingPanelBody.qml")) : ""
    }

    // The file editor host lives outside the body: made the first time the panel opens and kept
    // off stage while it is closed, so that unsaved edits and dirty marks survive closing it.
    Item {
        id: offStage
        visible: false
    }
    Loader {
        id: hostLoader
        objectName: "fileEditorHostLoader"
        parent: bodyLoader.item ? bodyLoader.item.fileEditorHostSlot : offStage
        anchors.fill: parent
        active: false
        source: active ? WebEngineViews.load(Qt.resolvedUrl("FileEditorHostView.qml")) : ""
        Component.onCompleted: if (panel.layout_.codingPanelOpen) active = true
        Connections {
            target: panel.layout_
            function onChanged() { if (panel.layout_.codingPanelOpen) hostLoader.active = true }
        }
    }
}
