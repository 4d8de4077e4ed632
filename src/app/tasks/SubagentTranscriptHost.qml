import QtQuick
import QtQuick.Controls
import Tolvane

// Shows the sub-agent transcript page over the window below its menu bar when a card asks for it; the
// page's back arrow (or Escape) leaves it.
Item {
    id: host
    objectName: "subagentTranscriptHost"
    property var request: null
    // Takes the keyboard when the page closes and what held it before was no field.
    property Item keyboardHome: null
    readonly property var page: popup.opened && pageLoader.item ? pageLoader.item : null
    // The overlay spans the menu bar too: the page starts below it so the menus stay usable.
    readonly property real menuBarHeight: ApplicationWindow.menuBar && ApplicationWindow.menuBar.visible
                                          ? ApplicationWindow.menuBar.height : 0
    // Whether the host lies inside the item.
    function liesWithin(item) {
        for (let p = host.parent; p; p = p.parent)
            if (p === item) return true
        return false
    }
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
        // The press that opened the page is also a tap on the transcript, which takes the
        // keyboard from the composer as soon as the press is handled: at a hand's pace that is
        // before the page shows, and what held the keyboard then is only a scope around the
        // transcript (the pane, the window). Keys given back to that reach no field, so the
        // composer takes them instead. The keyboard goes back before the page is unloaded.
        onClosed: {
            const target = !focusBefore || host.liesWithin(focusBefore) ? host.keyboardHome : focusBefore
            if (target) target.forceActiveFocus(Qt.PopupFocusReason)
            focusBefore = null
            pageLoader.active = false
        }
        // The page's file is compiled when a transcript is first asked for, not with the chat.
        contentItem: Loader {
            id: pageLoader
            active: false
            Component.onCompleted: setSource(Qt.resolvedUrl("SubagentTranscriptPage.qml"), {
                agentType: Qt.binding(() => host.request ? host.request.agentType : ""),
                description: Qt.binding(() => host.request ? host.request.description : ""),
                path: Qt.binding(() => host.request ? host.request.path : ""),
                initialStatus: Qt.binding(() => host.request ? host.request.status : "running")
            })
            onLoaded: item.closed.connect(() => popup.close())
        }
    }
}
