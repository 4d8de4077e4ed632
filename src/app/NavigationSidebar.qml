import QtQuick
import QtQuick.Controls
import Tolvane

// The left column of the main page: a header that collapses it, the content of the chosen tab
// (the AI conversations of the active project with "发起新对话" and the search, the friends,
// the enabled features) and the tab bar at its foot.
Rectangle {
    id: bar
    objectName: "mainNavBar"
    readonly property var state_: Shell.mainState
    readonly property var list: ConversationList
    // On a narrow window the sidebar lives in the drawer: opening something closes it.
    property bool narrow: false
    // Laid over the chat (a chat pane too narrow to sit beside it): a new conversation must not
    // start hidden under it.
    property bool overlay: false
    signal closeDrawerRequested()
    color: Theme.surface

    function closeDrawerOnMobile() { if (narrow) closeDrawerRequested() }

    // ---- header ----
    Item {
        id: header
        anchors.left: parent.left
        anchors.right: parent.right
        height: Theme.topBarHeight
        AppToolButton {
            objectName: "sidebarCollapse"
            text: "☰"
            focusPolicy: Qt.NoFocus
            anchors.left: parent.left
            anchors.leftMargin: Theme.gap
            anchors.verticalCenter: parent.verticalCenter
            visible: !bar.narrow
            onClicked: bar.state_.sidebarOpen = false
        }
    }

    // ---- the AI tab ----
    Item {
        id: aiTab
        objectName: "sidebarAiTab"
        visible: bar.state_.chatSidebarTab === "ai"
        anchors.top: header.bottom
        anchors.bottom: tabBar.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: Theme.padding
        anchors.rightMargin: Theme.padding

        FilledButton {
            id: newChatButton
            objectName: "newChatButton"
            anchors.left: parent.left
            anchors.right: parent.right
            text: "＋  发起新对话"
            focusPolicy: Qt.NoFocus
            onClicked: {
                bar.list.newChat()
                bar.closeDrawerOnMobile()
                if (bar.overlay) bar.state_.sidebarOpen = false
            }
        }
        TextField {
            id: searchField
            objectName: "chatSearchField"
            anchors.top: newChatButton.bottom
            anchors.topMargin: Theme.gap
            anchors.left: parent.left
            anchors.right: parent.right
            placeholderText: "搜索对话…"
            activeFocusOnTab: false
            color: Theme.text
            leftPadding: Theme.padding + searchGlyph.width + Theme.gap
            Text {
                id: searchGlyph
                anchors.left: parent.left
                anchors.leftMargin: Theme.padding
                anchors.verticalCenter: parent.verticalCenter
                text: "⌕"
                color: Theme.mutedText
                font.pixelSize: Theme.titleSize
            }
            // Created with the stored query, so that it survives the sidebar being rebuilt.
            Component.onCompleted: text = bar.list.searchQuery
            onTextChanged: bar.list.searchQuery = text.trim()
        }
        Column {
            id: results
            objectName: "chatSearchResults"
            anchors.top: searchField.bottom
            anchors.topMargin: Theme.gap
            anchors.left: parent.left
            anchors.right: parent.right
            visible: bar.list.searchQuery !== ""
            height: visible ? implicitHeight : 0
            spacing: 0
            SpinnerGlyph {
                visible: bar.list.searchStatus === "loading"
                anchors.horizontalCenter: parent.horizontalCenter
            }
            Text {
                objectName: "chatSearchError"
                visible: bar.list.searchStatus === "error"
                width: parent.width
                wrapMode: Text.Wrap
                text: "搜索失败: " + bar.list.searchError
                color: Theme.error
                font.pixelSize: Theme.smallSize
            }
            Text {
                objectName: "chatSearchEmpty"
                visible: bar.list.searchStatus === "ready" && bar.list.searchResults.count === 0
                text: "无匹配结果"
                color: Theme.secondaryText
                font.pixelSize: Theme.smallSize
            }
            Rectangle {
                objectName: "chatSearchHits"
                visible: bar.list.searchStatus === "ready" && bar.list.searchResults.count > 0
                width: parent.width
                height: hitColumn.implicitHeight
                radius: Theme.radius
                color: Theme.page
                border.color: Theme.border
                Column {
                    id: hitColumn
                    width: parent.width
                    Repeater {
                        model: bar.list.searchResults
                        delegate: Column {
                            id: hit
                            required property var model
                            required property int index
                            width: hitColumn.width
                            Rectangle {
                                visible: hit.index > 0
                                width: parent.width
                                height: Theme.divider
                                color: Theme.border
                            }
                            ItemDelegate {
                                objectName: "chatSearchHit"
                                width: parent.width
                                focusPolicy: Qt.NoFocus
                                onClicked: {
                                    bar.list.openConversation(hit.model.sessionId)
                                    bar.closeDrawerOnMobile()
                                }
                                contentItem: Column {
                                    spacing: 2
                                    Text {
                                        objectName: "chatSearchHitTitle"
                                        textFormat: Text.PlainText
                                        width: parent.width
                                        text: hit.model.title
                                        font.bold: true
                                        font.pixelSize: Theme.bodySize
                                        color: Theme.text
                                        elide: Text.ElideRight
                                        maximumLineCount: 1
                                    }
                                    Text {
                                        objectName: "chatSearchHitSnippet"
                                        textFormat: Text.PlainText
                                        width: parent.width
                                        text: hit.model.snippet
                                        font.pixelSize: Theme.smallSize
                                        color: Theme.secondaryText
                                        wrapMode: Text.WrapAnywhere
                                        maximumLineCount: 2
                                        elide: Text.ElideRight
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }

        // ---- the history list ----
        // While a query is typed the results stand in for the list: a list left below them
        // would show conversations the search did not match.
        Item {
            objectName: "conversationHistory"
            visible: bar.list.searchQuery === ""
            anchors.top: results.bottom
            anchors.topMargin: Theme.gap
            anchors.bottom: parent.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            SpinnerGlyph {
                visible: bar.list.status === "loading"
                anchors.centerIn: parent
            }
            Text {
                objectName: "conversationListError"
                visible: bar.list.status === "error"
                width: parent.width
                wrapMode: Text.Wrap
                text: "加载失败: " + bar.list.errorText
                color: Theme.error
            }
            Text {
                objectName: "conversationListEmpty"
                visible: bar.list.status === "ready" && bar.list.count === 0
                width: parent.width
                wrapMode: Text.Wrap
                text: "还没有对话，开始聊点什么吧。"
                color: Theme.secondaryText
                font.pixelSize: Theme.bodySize
            }
            ListView {
                id: history
                objectName: "conversationList"
                anchors.fill: parent
                visible: bar.list.status === "ready"
                clip: true
                model: bar.list.model
                delegate: ConversationTile {
                    width: history.width
                    onOpened: bar.closeDrawerOnMobile()
                }
            }
        }
    }

    // ---- the friends tab ----
    Item {
        id: friendsTab
        objectName: "sidebarFriendsTab"
        readonly property bool chosen: bar.state_.chatSidebarTab === "friends"
        // Built the first time the tab is chosen, then kept (its filter's text with it).
        property bool built: false
        onChosenChanged: if (chosen) built = true
        Component.onCompleted: if (chosen) built = true
        visible: chosen
        anchors.top: header.bottom
        anchors.bottom: tabBar.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: Theme.padding
        Loader {
            anchors.fill: parent
            active: friendsTab.built
            sourceComponent: friendsContent
        }
    }
    Component {
        id: friendsContent
        Item {
            TextField {
                id: friendField
                objectName: "sidebarFriendFilter"
                anchors.left: parent.left
                anchors.right: parent.right
                placeholderText: "搜索好友…"
                activeFocusOnTab: false
            }
            ItemDelegate {
                id: contactsEntry
                objectName: "sidebarContactsEntry"
                anchors.top: friendField.bottom
                anchors.topMargin: Theme.gap
                width: parent.width
                text: "通讯录"
                onClicked: Shell.router.push("/friends")
                Rectangle {
                    objectName: "sidebarContactsBadge"
                    visible: FriendPages.badgeText !== ""
                    anchors.right: parent.right
                    anchors.rightMargin: Theme.gap
                    anchors.verticalCenter: parent.verticalCenter
                    height: 18
                    width: Math.max(18, sidebarBadge.implicitWidth + 10)
                    radius: 9
                    color: Theme.friendRed
                    Text { id: sidebarBadge; anchors.centerIn: parent; text: FriendPages.badgeText; color: Theme.onAccent; font.pixelSize: 11; font.bold: true }
                }
            }
            Text {
                objectName: "sidebarFriendsEmpty"
                anchors.top: contactsEntry.bottom
                anchors.topMargin: Theme.gap
                visible: friendList.count === 0
                text: FriendPages.friendCount === 0 ? "还没有好友。" : "无匹配结果"
                color: Theme.secondaryText
            }
            ListView {
                id: friendList
                objectName: "sidebarFriendList"
                anchors.top: contactsEntry.bottom
                anchors.bottom: parent.bottom
                width: parent.width
                clip: true
                model: FriendPages.sidebarFriends
                Binding { target: FriendPages; property: "friendFilter"; value: friendField.text }
                delegate: ItemDelegate {
                    required property var model
                    objectName: "sidebarFriend_" + model.friendId
                    width: ListView.view.width
                    height: 56
                    highlighted: bar.state_.activeFriendChatId === model.friendId
                    onClicked: {
                        bar.state_.activeFriendChatId = model.friendId
                        bar.closeDrawerRequested()
                    }
                    contentItem: Item {
                        FriendAvatar {
                            id: friendAvatar
                            anchors.verticalCenter: parent.verticalCenter
                            url: model.avatarUrl
                            size: 32
                            iconSize: 16
                            showDot: model.unread
                        }
                        Column {
                            anchors.left: friendAvatar.right
                            anchors.leftMargin: Theme.gap
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            Text { textFormat: Text.PlainText; width: parent.width; text: model.title; elide: Text.ElideRight; color: Theme.text }
                            Text { textFormat: Text.PlainText; width: parent.width; text: model.subtitle; elide: Text.ElideRight; color: Theme.secondaryText; font.pixelSize: Theme.smallSize }
                        }
                    }
                }
            }
        }
    }

    // ---- the features tab ----
    Item {
        id: featuresTab
        objectName: "sidebarFeaturesTab"
        readonly property bool chosen: bar.state_.chatSidebarTab === "features"
        // Built the first time the tab is chosen, then kept.
        property bool built: false
        onChosenChanged: if (chosen) built = true
        Component.onCompleted: if (chosen) built = true
        visible: chosen
        anchors.top: header.bottom
        anchors.bottom: tabBar.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: Theme.padding
        readonly property var rows: Shell.features ? Shell.features.features : null
        // Feature icon names as glyphs of the interface's font.
        readonly property var glyphs: ({ yard: "🌳", task_alt: "✔", bug_report: "🐞", sticky_note: "🗒", contacts: "👥",
                                         restaurant: "🍽", kitchen: "🍳", liquor: "🧂", code: "⌨", terminal: "▣" })
        Loader {
            anchors.fill: parent
            active: featuresTab.built
            sourceComponent: featuresContent
        }
    }
    Component {
        id: featuresContent
        Item {
            Text {
                visible: !featuresTab.rows || featuresTab.rows.count === 0
                width: parent.width
                wrapMode: Text.Wrap
                text: "无启用功能，请前往设置开启。"
                color: Theme.secondaryText
            }
            Column {
                width: parent.width
                Repeater {
                    model: featuresTab.rows
                    delegate: ItemDelegate {
                        required property var model
                        objectName: "featureRow_" + model.id
                        width: parent.width
                        height: 44
                        focusPolicy: Qt.NoFocus
                        onClicked: {
                            Shell.router.push(model.route)
                            bar.closeDrawerOnMobile()
                        }
                        contentItem: Item {
                            Text {
                                id: featureIcon
                                anchors.left: parent.left
                                anchors.verticalCenter: parent.verticalCenter
                                // One column for every glyph, so the titles line up whatever its width.
                                width: Theme.titleSize + 8
                                horizontalAlignment: Text.AlignHCenter
                                text: featuresTab.glyphs[model.icon] || "▦"
                                font.pixelSize: Theme.titleSize
                                Rectangle {
                                    objectName: "featureRedDot"
                                    // Friend requests waiting for an answer light the contacts row.
                                    visible: model.redDot || (model.id === "friend_contacts" && FriendPages.badgeText !== "")
                                    width: 7; height: 7; radius: 3.5
                                    color: Theme.error
                                    anchors.right: parent.right
                                    anchors.top: parent.top
                                }
                            }
                            Column {
                                anchors.left: featureIcon.right
                                anchors.leftMargin: Theme.gap
                                anchors.right: chevron.left
                                anchors.verticalCenter: parent.verticalCenter
                                Text {
                                    textFormat: Text.PlainText
                                    width: parent.width
                                    text: model.title
                                    elide: Text.ElideRight
                                    color: Theme.text
                                }
                                Text {
                                    objectName: "featureSummary"
                                    textFormat: Text.PlainText
                                    visible: model.summary !== ""
                                    width: parent.width
                                    text: model.summary
                                    elide: Text.ElideRight
                                    color: Theme.mutedText
                                    font.pixelSize: Theme.smallSize
                                }
                            }
                            Text {
                                id: chevron
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                text: "›"
                                color: Theme.mutedText
                            }
                        }
                    }
                }
            }
        }
    }

    // ---- the tab bar ----
    Row {
        id: tabBar
        objectName: "sidebarTabBar"
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        height: Theme.topBarHeight
        Repeater {
            // The friends item shows only while the friend feature is on.
            // Red dots: friend requests not seen yet on 功能, unread friend messages on 好友.
            model: FriendPages.friendsOn
                   ? [{ tab: "features", label: "功能", glyph: "▦", dot: FriendPages.unseenRequestCount > 0 },
                      { tab: "ai", label: "AI", glyph: "◉", dot: false },
                      { tab: "friends", label: "好友", glyph: "☺", dot: FriendPages.unreadConversationCount > 0 }]
                   : [{ tab: "features", label: "功能", glyph: "▦", dot: FriendPages.unseenRequestCount > 0 },
                      { tab: "ai", label: "AI", glyph: "◉", dot: false }]
            delegate: ItemDelegate {
                required property var modelData
                objectName: "sidebarTab_" + modelData.tab
                width: tabBar.width / (FriendPages.friendsOn ? 3 : 2)
                height: tabBar.height
                // The glyph and its label centred in the bar's height: the toolkit's own padding
                // would push the label past the window's edge.
                topPadding: Math.max(0, (height - implicitContentHeight) / 2)
                bottomPadding: 0
                focusPolicy: Qt.NoFocus
                readonly property bool selected: bar.state_.chatSidebarTab === modelData.tab
                onClicked: bar.state_.chatSidebarTab = modelData.tab
                contentItem: Column {
                    spacing: 2
                    Text {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: modelData.glyph
                        color: parent.parent.selected ? Theme.accent : Theme.mutedText
                        font.pixelSize: Theme.titleSize
                        Rectangle {
                            objectName: "sidebarTabDot_" + modelData.tab
                            visible: modelData.dot
                            width: 7; height: 7; radius: 3.5
                            color: Theme.error
                            anchors.right: parent.right
                            anchors.top: parent.top
                        }
                    }
                    Text {
                        objectName: "sidebarTabLabel_" + modelData.tab
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: modelData.label
                        color: parent.parent.selected ? Theme.accent : Theme.mutedText
                        font.pixelSize: Theme.smallSize
                        font.weight: parent.parent.selected ? Font.Medium : Font.Light
                    }
                }
            }
        }
    }
    Rectangle { anchors.bottom: tabBar.top; width: parent.width; height: Theme.divider; color: Theme.border }
}
