import QtQuick
import QtQuick.Controls
import Tolvane

// The address book: the search entry, "新的朋友" with its badge, and the accepted friends grouped
// by the initial letter of their names, with a letter index at the right edge.
PageFrame {
    id: page
    objectName: "contactsPage"
    title: "通讯录"
    readonly property var groups: FriendPages.contactGroups
    readonly property var presentLetters: FriendPages.contactLetters
    readonly property var allLetters: "ABCDEFGHIJKLMNOPQRSTUVWXYZ#".split("")

    function scrollToLetter(letter) {
        const header = list.headerFor(letter)
        if (!header) return
        const target = header.mapToItem(list.contentItem, 0, 0).y - list.height * 0.02
        scrollAnim.to = Math.max(0, Math.min(target, list.contentHeight - list.height))
        scrollAnim.restart()
    }

    AppToolButton {
        objectName: "addFriendButton"
        parent: page
        anchors.right: parent.right
        y: (Theme.topBarHeight - height) / 2
        text: "＋"
        ToolTip.visible: hovered
        ToolTip.text: "添加好友"
        onClicked: Shell.router.push("/friends/search")
    }

    Flickable {
        id: list
        objectName: "contactsList"
        anchors.fill: parent
        contentHeight: column.height + 24
        clip: true
        function headerFor(letter) {
            for (let i = 0; i < groupRepeater.count; ++i) {
                const g = groupRepeater.itemAt(i)
                if (g && g.letter === letter) return g
            }
            return null
        }
        NumberAnimation on contentY { id: scrollAnim; running: false; duration: 180; easing.type: Easing.OutCubic }
        Column {
            id: column
            width: list.width
            Item {
                width: parent.width
                height: 56
                Rectangle {
                    objectName: "contactsSearchEntry"
                    anchors.fill: parent
                    anchors.leftMargin: 12
                    anchors.rightMargin: 12
                    anchors.topMargin: 8
                    anchors.bottomMargin: 8
                    radius: 10
                    color: Theme.lowestContainer
                    border.color: Qt.rgba(Theme.border.r, Theme.border.g, Theme.border.b, 0.25)
                    Text {
                        anchors.left: parent.left
                        anchors.leftMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        text: "🔍 搜索"
                        color: Theme.secondaryText
                    }
                    MouseArea { anchors.fill: parent; onClicked: Shell.router.push("/friends/search") }
                }
            }
            Item {
                objectName: "newFriendsEntry"
                width: parent.width
                height: 62
                Rectangle {
                    id: orange
                    x: 26
                    anchors.verticalCenter: parent.verticalCenter
                    width: 42
                    height: 42
                    radius: 8
                    color: Theme.friendOrange
                    Text { anchors.centerIn: parent; text: "👤+"; color: Theme.onAccent; font.pixelSize: 16 }
                    Rectangle {
                        objectName: "newFriendsBadge"
                        visible: FriendPages.badgeText !== ""
                        x: parent.width - width / 2 + 6 - width / 2
                        y: -6
                        height: 18
                        width: Math.max(18, badgeLabel.implicitWidth + 10)
                        radius: 9
                        color: Theme.friendRed
                        Text {
                            textFormat: Text.PlainText
                            id: badgeLabel
                            objectName: "newFriendsBadgeText"
                            anchors.centerIn: parent
                            text: FriendPages.badgeText
                            color: Theme.onAccent
                            font.pixelSize: 11
                            font.bold: true
                        }
                    }
                }
                Text {
                    anchors.left: orange.right
                    anchors.leftMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    text: "新的朋友"
                    font.pixelSize: Theme.bodySize
                    color: Theme.text
                }
                Text {
                    anchors.right: parent.right
                    anchors.rightMargin: 30
                    anchors.verticalCenter: parent.verticalCenter
                    text: "›"
                    color: Theme.friendGrey
                }
                MouseArea { anchors.fill: parent; onClicked: Shell.router.push("/friends/new") }
            }
            Text {
                objectName: "contactsEmpty"
                visible: page.groups.count === 0
                width: parent.width
                topPadding: 48
                bottomPadding: 48
                horizontalAlignment: Text.AlignHCenter
                text: "还没有好友，先去添加吧。"
                color: Theme.friendSlate
            }
            Repeater {
                id: groupRepeater
                model: page.groups
                delegate: Column {
                    required property string letter
                    required property var rows
                    width: column.width
                    Rectangle {
                        objectName: "letterHeader_" + parent.letter
                        width: parent.width
                        height: 30
                        color: Theme.lowestContainer
                        Text {
                            textFormat: Text.PlainText
                            anchors.left: parent.left
                            anchors.leftMargin: 16
                            anchors.verticalCenter: parent.verticalCenter
                            text: parent.parent.letter
                            font.bold: true
                            color: Theme.friendSlate
                        }
                    }
                    Repeater {
                        model: parent.rows
                        delegate: FriendListItem {
                            required property var modelData
                            objectName: "friendRow_" + modelData.friendId
                            width: column.width
                            title: modelData.title
                            subtitle: modelData.subtitle
                            avatarUrl: modelData.avatarUrl
                            onTapped: Shell.router.push("/friends/profile/" + encodeURIComponent(modelData.friendId))
                        }
                    }
                }
            }
        }
    }

    Column {
        objectName: "letterIndexBar"
        anchors.right: parent.right
        anchors.rightMargin: 2
        y: 96 - Theme.topBarHeight
        width: 20
        height: parent.height - y - 24
        enabled: page.groups.count > 0
        Repeater {
            model: page.allLetters
            delegate: Text {
                textFormat: Text.PlainText
                required property string modelData
                readonly property bool present: page.presentLetters.indexOf(modelData) >= 0
                objectName: "indexKey_" + modelData
                width: 20
                height: parent.height / 27
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                text: modelData
                font.pixelSize: 11
                font.weight: present ? Font.DemiBold : Font.Normal
                color: present ? Theme.friendSlate : Theme.friendGrey
                MouseArea {
                    anchors.fill: parent
                    enabled: parent.present
                    onClicked: page.scrollToLetter(parent.modelData)
                }
            }
        }
    }
}
