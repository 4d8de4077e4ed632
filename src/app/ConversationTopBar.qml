import QtQuick
import QtQuick.Controls
import Tolvane

// The bar across the top of the conversation pane: the menu button that brings the sidebar
// back, the centred title, the remote-devices button, the credits chip and the avatar menu.
// None of its buttons takes keyboard focus.
Rectangle {
    id: topBar
    objectName: "chatTopBar"
    // A fixed title (the friend chat pane); empty: the current AI conversation's title.
    property string fixedTitle: ""
    property bool narrow: false
    signal openDrawerRequested()
    readonly property var state_: Shell.mainState
    readonly property var list: ConversationList
    height: Theme.topBarHeight
    color: Theme.page

    AppToolButton {
        id: menuButton
        objectName: "menuButton"
        text: "☰"
        focusPolicy: Qt.NoFocus
        visible: topBar.narrow || !topBar.state_.sidebarOpen
        anchors.left: parent.left
        anchors.leftMargin: Theme.gap
        anchors.verticalCenter: parent.verticalCenter
        onClicked: {
            if (topBar.narrow) topBar.openDrawerRequested()
            else topBar.state_.sidebarOpen = true
        }
    }
    Text {
        objectName: "chatTopBarTitle"
        anchors.centerIn: parent
        // Centred between the buttons on either side and never under them: the wider side
        // decides, so that the title stays in the middle of the bar.
        readonly property real sideRoom: Math.max(menuButton.visible ? menuButton.x + menuButton.width : 0,
                                                  topBar.width - actions.x) + Theme.gap
        width: Math.max(0, Math.min(implicitWidth, 360, topBar.width - 2 * sideRoom))
        text: topBar.fixedTitle !== "" ? topBar.fixedTitle : topBar.list.currentTitle
        // Titles arrive with synced rows and from the model: text, never markup.
        textFormat: Text.PlainText
        elide: Text.ElideRight
        maximumLineCount: 1
        horizontalAlignment: Text.AlignHCenter
        font.pixelSize: Theme.titleSize
        color: Theme.text
    }

    Row {
        id: actions
        anchors.right: parent.right
        anchors.rightMargin: Theme.padding
        anchors.verticalCenter: parent.verticalCenter
        spacing: Theme.gap

        AppToolButton {
            objectName: "remoteDevicesButton"
            visible: topBar.list.remoteDevicesVisible
            text: "▭"
            focusPolicy: Qt.NoFocus
            ToolTip.visible: hovered
            ToolTip.text: "远程设备"
            onClicked: topBar.remote().devicesSheet.open()
        }
        Rectangle {
            objectName: "creditsChip"
            visible: Shell.preferences.showTopBarCredits
            height: 28
            width: creditsText.implicitWidth + 2 * Theme.padding
            radius: height / 2
            color: Theme.chip
            Text {
                id: creditsText
                anchors.centerIn: parent
                text: "◉ " + topBar.list.creditsText
                color: topBar.list.creditsLow ? Theme.error : Theme.secondaryText
                font.pixelSize: Theme.smallSize
            }
        }
        AppToolButton {
            id: avatar
            objectName: "avatarButton"
            focusPolicy: Qt.NoFocus
            implicitWidth: 36
            implicitHeight: 36
            padding: 0
            background: Rectangle { radius: width / 2; color: Theme.highestContainer }
            // The profile photo cropped to the circle with a thin green rim, else a person mark.
            contentItem: Item {
                Text { anchors.centerIn: parent; text: "☺"; color: Theme.mutedText; font.pixelSize: Theme.titleSize }
                CircularPhoto {
                    objectName: "avatarPhoto"
                    anchors.fill: parent
                    url: topBar.list.avatarUrl
                }
                Rectangle {
                    anchors.fill: parent
                    visible: topBar.list.avatarUrl !== ""
                    radius: width / 2
                    color: Theme.transparent
                    border.width: 1.5
                    border.color: Theme.accent
                    opacity: 0.45
                }
            }
            onClicked: {
                const menu = avatarMenu.createObject(avatar)
                menu.closed.connect(menu.destroy)
                menu.popup(avatar, 0, avatar.height)
            }
            Component {
                id: avatarMenu
                AppMenu {
                    MenuItem { objectName: "menuCoding"; text: "Coding 工作区"; onTriggered: Shell.runCommand("app.toggleCodingWorkspace") }
                    MenuSeparator {}
                    MenuItem { objectName: "menuSettings"; text: "设置"; onTriggered: Shell.router.push("/settings") }
                }
            }
        }
    }
    Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: Theme.divider; color: Theme.border }

    // ---- the remote browse ----
    // The sheets are made the first time they are asked for and kept from then on: most windows
    // never browse another device, and the sheets are a good share of the bar's objects.
    function remote() {
        if (!remoteLoader.item) remoteLoader.setSource(Qt.resolvedUrl("ConversationRemoteSheets.qml"), { "bar": topBar })
        return remoteLoader.item
    }
    Loader { id: remoteLoader }
    Connections {
        target: topBar.list
        function onRemoteSessionRequested(conversationId) {
            if (topBar.visible) topBar.remote().remoteSheet.openFor(conversationId)
        }
    }

    // ---- a remote device asks for something that runs here ----
    // The dialogs are made (and their files compiled) when first needed and kept from then on,
    // so that an answered dialog closes the way it always did.
    Loader {
        id: confirmationLoader
        readonly property bool asked: topBar.list.pendingRemoteConfirmation !== ""
        function make() { if (asked && !item) setSource(Qt.resolvedUrl("RemoteConfirmationDialog.qml"), { "bar": topBar }) }
        onAskedChanged: make()
        Component.onCompleted: make()
    }

    // A conversation of another device whose project exists here: continue it as a fork, or
    // only look at it.
    Connections {
        target: topBar.list
        function onForkOffered(conversationId) {
            if (!topBar.visible) return
            if (!forkLoader.item) forkLoader.setSource(Qt.resolvedUrl("ConversationTopBarForkDialog.qml"), { "bar": topBar })
            const dialog = forkLoader.item.dialog
            dialog.conversationId = conversationId
            dialog.open()
        }
    }
    Loader { id: forkLoader }
}
