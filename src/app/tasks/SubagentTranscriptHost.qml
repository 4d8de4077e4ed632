import QtQuick
import QtQuick.Controls
import Tolvane

// Shows the sub-agent transcript page over the window below its menu bar when a card asks for it; the
// page's back arrow (or Escape) leaves it.
Item {
    id: host
    objectName: "subagentTranscriptHost"
    property var request: null
    readonly property var page: popup.opened && pageLoader.item ? pageLoader.item : null
    // The overlay spans the menu bar too: the page starts below it so the menus stay usable.
    readonly property real menuBarHeight: ApplicationWindow.menuBar && ApplicationWindow.menuBar.visible
                                          ? ApplicationWindow.menuBar.height : 0
    Connections {
        target: TaskViews
        function onTranscriptRequested(request) {
            host.request = request
            pageLoader.active = false
            pageLoader.active = true
            popup.open()
        }
    }
    Popup {
        id: popup
        parent: Overlay.overlay
        x: 0
        y: host.menuBarHeight
        width: parent ? parent.width : 0
        height: parent ? parent.height - host.menuBarHeight : 0
        padding: 0
        modal: true
        // The page takes the keyboard while it shows (Escape reaches it only so) and gives it
        // back, on closing, to the item that held it before.
        focus: true
        closePolicy: Popup.CloseOnEscape
        background: Rectangle { color: Theme.card }
        property Item focusBefore: null
        onAboutToShow: focusBefore = host.Window.activeFocusItem
        // The keyboard goes back before the page is unloaded: unloaded first, the page's teardown
        // left the keyboard with the conversation pane about one time in three.
        onClosed: {
            if (focusBefore) focusBefore.forceActiveFocus(Qt.PopupFocusReason)
            focusBefore = null
            pageLoader.active = false
        }
        contentItem: Loader {
            id: pageLoader
            active: false
            sourceComponent: SubagentTranscriptPage {
                agentType: host.request ? host.request.agentType : ""
                description: host.request ? host.request.description : ""
                path: host.request ? host.request.path : ""
                initialStatus: host.request ? host.request.status : "running"
                onClosed: popup.close()
            }
        }
    }
}
