import QtQuick
import QtQuick.Controls
import Tolvane

// The page of "/" and "/c/:conversationId": the navigation sidebar, the conversation pane and,
// on wide windows, the coding panel. Below 600 the sidebar lives in a drawer.
Rectangle {
    id: page
    objectName: "mainPage"
    property string conversationId: ""
    readonly property var state_: Shell.mainState
    readonly property var layout_: Shell.layout
    readonly property var ctl: Shell.createMainPageController(page)
    // The friend of the open friend conversation, for the title.
    FriendView { id: openFriend; friendId: page.state_.activeFriendChatId }
    readonly property real menuBarHeight: ApplicationWindow.menuBar && ApplicationWindow.menuBar.visible
                                          ? ApplicationWindow.menuBar.height : 0
    color: Theme.page

    onWidthChanged: ctl.width = width
    Component.onCompleted: {
        ctl.width = width
        Shell.mainPageShown()
        Qt.callLater(page.correctFriendsTab)
    }

    // ---- the conversation pane ----
    Component {
        id: conversationPane
        Item {
            id: pane
            readonly property bool friendsOn: false
            ConversationTopBar {
                id: topBar
                anchors.left: parent.left
                anchors.right: parent.right
                narrow: page.ctl.narrow
                // The friends tab names the open conversation's friend.
                fixedTitle: page.state_.chatSidebarTab !== "friends" ? ""
                            : page.state_.activeFriendChatId === "" ? "好友"
                            : openFriend.displayName
                onOpenDrawerRequested: drawer.open()
            }
            // The chat body: a spinner while the conversation's model is first resolved, the
            // error body when that fails, else the transcript (kept built meanwhile).
            readonly property bool aiPane: page.state_.chatSidebarTab !== "friends"
            BusyIndicator {
                objectName: "chatModelLoading"
                anchors.centerIn: chatArea
                visible: pane.aiPane && SessionModel.state === "loading"
                running: visible
            }
            // Made (and compiled) the first time a model cannot be used.
            MadeOnFirstShow {
                anchors.fill: chatArea
                shown: pane.aiPane && SessionModel.state === "error"
                Component.onCompleted: setSource(Qt.resolvedUrl("chat/ChatErrorBody.qml"), { errorText: Qt.binding(() => SessionModel.errorText) })
                onLoaded: {
                    item.retry.connect(() => SessionModel.retry())
                    // Custom models' keys are entered on the models page.
                    item.openSettings.connect(() => Shell.router.push("/settings/models"))
                }
            }
            ChatArea {
                id: chatArea
                anchors.top: topBar.bottom
                anchors.bottom: commandBar.top
                anchors.bottomMargin: 6
                anchors.left: parent.left
                anchors.right: parent.right
                visible: pane.aiPane && SessionModel.state === "ready"
                smallModelError: SessionModel.smallModelError
                rowModel: ChatSession.rowModel
                conversationId: ChatSession.conversationId
                busy: ChatSession.busy
                errorText: ChatSession.errorText
                streamingText: ChatSession.streamingText
                streamingThinking: ChatSession.streamingThinking
                hasMoreHistory: ChatSession.hasMoreHistory
                isLoadingHistory: ChatSession.isLoadingHistory
                bashModeInput: ChatSession.bashModeInput
                bashModeCwd: ChatSession.bashModeCwd
                liveBudgetTokens: ChatSession.liveBudgetTokens
                liveBudgetLimit: ChatSession.liveBudgetLimit
                activeHookLabels: ChatSession.activeHookLabels
                autoModeChecking: ChatSession.autoModeChecking
                creditBalance: ChatSession.creditBalance
                personas: ChatSession.personas
                personaId: ChatSession.draftPersonaId
                enabledPersonaIds: ChatSession.enabledPersonaIds
                onPersonaSelected: id => ChatSession.selectDraftPersona(id)
                keyboardHome: commandBar.input
                onBackgroundTapped: page.state_.chatBackgroundTap()
                onOpenFeaturePage: page.state_.openFeaturePage()
                onLoadOlderRequested: ChatSession.loadOlder()
                // Photos of earlier messages: a local file opens in the coding workspace's editor,
                // any other address in the full-screen viewer.
                onPhotoTapped: ref => {
                    const url = ref && ref.sourceUrl ? ref.sourceUrl : ""
                    if (url.startsWith("file://")) ToolCards.openFile(decodeURIComponent(url.substring(7)))
                    else if (url !== "") page.showFullscreenPhoto(url)
                }
            }
            // A breadcrumb segment dragged from the coding panel adds its file to the composer.
            DropArea {
                objectName: "breadcrumbDropArea"
                anchors.fill: chatArea
                enabled: pane.aiPane
                keys: ["tl-breadcrumb"]
                onDropped: drop => {
                    TabActions.addToChat(drop.source.path)
                    drop.accept()
                }
                Rectangle {
                    anchors.fill: parent
                    color: Theme.transparent
                    border.width: 2
                    border.color: Theme.changeAdded
                    visible: parent.containsDrag
                }
            }
            MouseArea {
                objectName: "friendChatArea"
                anchors.top: topBar.bottom
                anchors.bottom: parent.bottom
                anchors.left: parent.left
                anchors.right: parent.right
                visible: page.state_.chatSidebarTab === "friends"
                onClicked: page.state_.chatBackgroundTap()
                Text {
                    anchors.centerIn: parent
                    visible: page.state_.activeFriendChatId === ""
                    text: "请选择一个好友会话"
                    color: Theme.secondaryText
                }
                // Compiled when a friend's conversation first opens, not with the main page.
                Loader {
                    anchors.fill: parent
                    active: parent.visible && page.state_.activeFriendChatId !== ""
                    Component.onCompleted: setSource(Qt.resolvedUrl("friend_chat/FriendChatPage.qml"), { embedded: true })
                    onLoaded: item.friendId = Qt.binding(() => page.state_.activeFriendChatId)
                }
            }
            // What is dropped from outside the application (the file manager) anywhere on the AI
            // pane joins the composer; drags from inside the window (breadcrumbs) pass on to
            // their own targets below.
            DropArea {
                objectName: "fileDropArea"
                anchors.fill: parent
                enabled: pane.aiPane
                z: 1
                onEntered: drag => { if (drag.source) drag.accepted = false }
                onDropped: drop => {
                    ChatSession.attachDroppedFiles(drop.hasUrls ? drop.urls : [])
                    drop.accept(Qt.CopyAction)
                }
            }
            CommandBar {
                id: commandBar
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.leftMargin: page.ctl.narrow ? 0 : 10
                anchors.rightMargin: page.ctl.narrow ? 0 : 10
                anchors.bottomMargin: page.ctl.narrow ? 0 : 10
                height: implicitHeight
                narrow: page.ctl.narrow
                visible: page.state_.chatSidebarTab !== "friends"
                // The photo action, then those of the enabled personas' domains.
                plusActions: [{ label: "照片", icon: "🖼", run: function() { ComposerDocks.pickPhotosForChat() } }]
                    .concat(Shell.features.chatPlusActions.filter(label => label === "植物")
                            .map(label => ({ label: label, icon: "🌸", run: function() { page.openPlantPhotoPicker() } })))
            }
        }
    }

    // ---- the navigation sidebar's content ----
    // Its file is compiled when a sidebar is first made (the page opens with it closed), not with
    // the page: it, its rows and what they import stay out of the first screen's load.
    readonly property url navBarFile: Qt.resolvedUrl("NavigationSidebar.qml")
    function wireNavBar(sidebar) {
        sidebar.narrow = Qt.binding(() => page.ctl.narrow)
        sidebar.overlay = Qt.binding(() => page.ctl.overlay)
        sidebar.closeDrawerRequested.connect(drawer.close)
    }

    // Which layout is on (these items hold nothing).
    Item { objectName: "narrowLayout"; anchors.fill: parent; visible: page.ctl.narrow }
    Item { objectName: "desktopLayout"; anchors.fill: parent; visible: !page.ctl.narrow }
    Drawer {
        id: drawer
        objectName: "navDrawer"
        width: Math.min(Theme.sidebarWidth, page.width * 0.85)
        // The overlay spans the menu bar too: the drawer lines up with the page below it.
        y: page.menuBarHeight
        height: page.height
        interactive: page.ctl.narrow
        background: Rectangle { objectName: "navDrawerBackground"; color: Theme.highestContainer }
        // A narrow page opens with the drawer closed: its sidebar is made the first time the
        // drawer opens (by a tap or a swipe from the edge), then kept.
        Loader {
            id: drawerSidebar
            anchors.fill: parent
            active: false
            source: active ? page.navBarFile : ""
            onLoaded: page.wireNavBar(item)
        }
        onVisibleChanged: if (visible) drawerSidebar.active = true
    }

    // ---- the layout: the coding panel and its divider, then the main area ----
    // Narrow, the panel and the divider are 0 wide and the main area spans the page without its
    // sidebar, so the one conversation pane stays built across the narrow width: the transcript
    // keeps its place, the composer its text and its open panel.
    Item {
        anchors.fill: parent

        // Made (and its file compiled) when the panel first opens, then kept: closed, it is 0 wide.
        Loader {
            id: panelBox
            x: 0
            width: page.ctl.panelBox
            height: parent.height
            visible: width > 0
            active: false
            source: active ? Qt.resolvedUrl("coding/CcCodingPanel.qml") : ""
            onWidthChanged: if (width > 0) active = true
            Component.onCompleted: if (width > 0) active = true
            onLoaded: item.objectName = "codingPanel"
        }
        CodingDivider {
            objectName: "codingPanelDivider"
            x: panelBox.width
            width: page.ctl.panelBox > 0 && !page.ctl.hideChat ? page.ctl.dividerWidth : 0
            height: parent.height
            visible: width > 0
            property real startX: NaN
            property real startWidth: NaN
            onStarted: x0 => {
                startX = x0
                startWidth = Shell.layout.codingPanelWidth
            }
            onMoved: x1 => {
                if (!isNaN(startX)) CodingDividers.applyPanelDrag(startWidth, startX, x1, page.width)
            }
            onReleased: {
                startX = NaN
                CodingDividers.saveWidths()
            }
        }
        // With the chat hidden the main area stays built offstage at its width, so that the
        // transcript, the composer and their state come back as they were.
        KeepAliveVisibility {
            id: mainArea
            objectName: "mainArea"
            x: parent.width - page.ctl.mainWidth
            width: page.ctl.mainWidth
            height: parent.height
            shown: !page.ctl.hideChat
            hiddenWidth: page.ctl.mainWidth
            clip: true

            // One conversation pane in the window at a time: each pane's composer follows the
            // chat, and two would both take what the chat hands back.
            Loader {
                objectName: "conversationPane"
                x: page.ctl.docked ? Theme.sidebarBoxWidth : 0
                width: parent.width - x
                height: parent.height
                sourceComponent: conversationPane
                Behavior on x { NumberAnimation { duration: Theme.animationMs; easing.type: Easing.OutCubic } }
            }
            Rectangle {
                objectName: "scrim"
                anchors.fill: parent
                color: Theme.scrim
                opacity: page.ctl.overlay ? 1 : 0
                Behavior on opacity { NumberAnimation { duration: Theme.animationMs } }
                MouseArea {
                    anchors.fill: parent
                    enabled: page.ctl.overlay
                    onClicked: page.state_.sidebarOpen = false
                }
            }
            Item {
                objectName: "sidebarBox"
                // Narrow, the sidebar lives in the drawer.
                visible: !page.ctl.narrow
                x: page.state_.sidebarOpen ? 0 : -Theme.sidebarBoxWidth
                width: Theme.sidebarBoxWidth
                height: parent.height
                Behavior on x { NumberAnimation { duration: Theme.animationMs; easing.type: Easing.OutCubic } }
                // The page opens with the sidebar closed: it is made the first time it opens, then kept.
                Loader {
                    id: sidebarLoader
                    width: Theme.sidebarWidth
                    height: parent.height
                    active: false
                    source: active ? page.navBarFile : ""
                    onLoaded: page.wireNavBar(item)
                    function follow() { if (page.state_.sidebarOpen) active = true }
                    Component.onCompleted: follow()
                }
                Connections {
                    target: page.state_
                    function onChanged() { sidebarLoader.follow() }
                }
                Rectangle {
                    x: Theme.sidebarWidth
                    width: Theme.divider
                    height: parent.height
                    color: page.ctl.overlay ? Theme.transparent : Theme.border
                }
                Rectangle {
                    visible: page.ctl.overlay
                    x: Theme.sidebarBoxWidth
                    width: 8
                    height: parent.height
                    gradient: Gradient {
                        orientation: Gradient.Horizontal
                        GradientStop { position: 0; color: Theme.shadow }
                        GradientStop { position: 1; color: Theme.transparent }
                    }
                }
            }
        }
    }

    // ---- what the sidebar offers while it is closed, or not made yet ----
    // After a change the friends tab falls back: to the AI tab once the friend feature is off,
    // to the first friend's chat while none is chosen (after the frame, never during a build).
    function correctFriendsTab() { FriendPages.correctSidebar() }
    Connections { target: page.state_; function onChanged() { Qt.callLater(page.correctFriendsTab) } }
    Connections { target: FriendPages; function onChanged() { Qt.callLater(page.correctFriendsTab) } }
    // A conversation recorded on another device: continue it as a branch, or only view it.
    // Made (and its file compiled) when a branch is first offered, kept from then on.
    Loader {
        id: forkLoader
        active: false
        source: Qt.resolvedUrl("ConversationForkDialog.qml")
    }
    Connections {
        target: ConversationList
        function onForkOffered(id) {
            forkLoader.active = true
            const dialog = forkLoader.item
            dialog.conversationId = id
            dialog.show("创建分支", "继续编辑会基于现有内容创建一个新对话（分支），原对话保持不变。", {})
        }
    }

    // ---- remote-control banner over both layouts ----
    Rectangle {
        objectName: "remoteControlBanner"
        visible: page.state_.remoteControlledBy !== ""
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: 28
        color: Theme.error
        Text {
            anchors.centerIn: parent
            text: "🖥  正被 " + page.state_.remoteControlledBy + " 控制"
            font.pixelSize: 13
            color: Theme.onAccent
        }
    }

    // The orchard's "植物" action: a fresh picker over the window; the chosen photos go to the
    // open conversation's composer. The picker and the photo viewer are compiled on first use.
    function openPlantPhotoPicker() {
        const picker = Qt.createComponent(Qt.resolvedUrl("orchard/photos/PlantPhotoPickerPage.qml")).createObject(page)
        picker.closed.connect(function() { picker.destroy() })
        picker.open()
    }

    function showFullscreenPhoto(url) {
        const viewer = Qt.createComponent(Qt.resolvedUrl("FullscreenPhotoDialog.qml")).createObject(page, { url: url })
        viewer.open()
    }
}
