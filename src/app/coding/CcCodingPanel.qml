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

    // The file editor host lives outside the body: made when the panel opens. While the panel is
    // closed it stays off stage only as long as a document holds unsaved edits (they and their
    // undo histories live in the editor's page); otherwise it goes with the body, and with it the
    // web view and all its page holds. Reopened, it is made anew from the open tabs.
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
        function follow() {
            if (panel.layout_.codingPanelOpen) active = true
            else if (!CodingWorkspace.hasDirtyTabs) active = false
        }
        Component.onCompleted: follow()
        Connections {
            target: panel.layout_
            function onChanged() { hostLoader.follow() }
        }
        Connections {
            target: CodingWorkspace
            function onTabsChanged() { hostLoader.follow() }
        }
    }
}
