import QtQuick
import QtQuick.Controls
import Tolvane

// The application's root view: the menu bar of the menu host, the routed page under the
// sync and network banners, the toast layer and the close dialog.
ApplicationWindow {
    id: window
    objectName: "mainWindow"
    title: "TolvaneEngine"
    width: 1200
    height: 800
    minimumWidth: 400
    minimumHeight: 300
    visible: true
    color: Theme.page
    font.family: Theme.bodyFont
    font.pixelSize: Theme.bodySize

    menuBar: AppMenuBar {
        objectName: "appMenuBar"
        visible: Shell.menuHost.active
        appWindow: window
    }

    // Every routed page lies under the sync banner, and both under the network banner.
    SyncStatusBanner {
        anchors.fill: parent
        pendingLabels: Shell.sync.pendingLabels
        RouterView {
            id: routerView
            anchors.fill: parent
        }
    }

    // Hangs from the bottom of the pages' top bar, as the toasts do.
    NetworkBanner {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.topMargin: Theme.topBarHeight
    }

    AppToastLayer {
        anchors.fill: parent
    }

    // The close and update dialogs are compiled and made the first time they open, and kept from
    // then on: most starts show neither, and their files stay out of the first screen's load.
    function makeDialog(file) { return Qt.createComponent(Qt.resolvedUrl(file)).createObject(window.contentItem) }
    property var madeCloseDialog: null
    Connections {
        target: Shell.closeDialog
        function onOpenRequested() {
            if (!window.madeCloseDialog) window.madeCloseDialog = window.makeDialog("CloseWindowDialog.qml")
            window.madeCloseDialog.ask()
        }
    }
    // The update dialog opens itself once made.
    property var madeUpdateDialog: null
    readonly property bool updateAsked: UpdateDialogState.open
    function followUpdate() {
        if (updateAsked && !madeUpdateDialog) madeUpdateDialog = makeDialog("settings/AppUpdateDialogView.qml")
    }
    onUpdateAskedChanged: followUpdate()
    Component.onCompleted: followUpdate()

    WorkEnvironmentOfferHost {}

    // The shortcuts of the menu items: a shortcut runs its command the way a menu pick does.
    Repeater {
        model: Shell.shortcuts
        delegate: Item {
            Shortcut {
                sequence: modelData.shortcut.sequence
                enabled: modelData.enabled
                context: Qt.ApplicationShortcut
                onActivated: Shell.menuHost.handleNativeCall("onCommand", { "id": modelData.id, "arguments": modelData.arguments })
            }
        }
    }
}
