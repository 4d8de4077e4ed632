import QtQuick
import QtQuick.Controls
import Tolvane

// One other user: avatar and names; for a friend the conversation, the call, the remark and
// deleting; for anyone else the request message and "添加到通讯录".
PageFrame {
    id: page
    objectName: "friendProfilePage"
    title: ""
    property string friendId: Shell.router.params.friendId || ""
    readonly property var info: friendView.profile
    FriendView { id: friendView; friendId: page.friendId }
    color: Theme.friendPage
    Component.onCompleted: Qt.callLater(() => FriendPages.refreshProfile(page.friendId))

    Connections {
        target: FriendPages
        function onPageDone(p) { if (p === page) Shell.router.back() }
    }

    function addToContacts() {
        if (info.addAccepts) FriendPages.accept(page, friendId)
        else Shell.router.push("/friends/request/" + encodeURIComponent(friendId) + "?prefill="
                               + encodeURIComponent(info.requestMessage.trim()))
    }

    AppToolButton {
        objectName: "profileMoreButton"
        parent: page
        visible: page.info.isFriend
        anchors.right: parent.right
        y: (Theme.topBarHeight - height) / 2
        text: "⋯"
        onClicked: moreSheet.open()
    }

    Flickable {
        anchors.fill: parent
        contentHeight: body.height + 24
        clip: true
        Column {
            id: body
            width: parent.width
            spacing: 12
            Rectangle {
                width: parent.width
                height: 104
                color: Theme.card
                FriendAvatar {
                    id: avatar
                    x: 20
                    anchors.verticalCenter: parent.verticalCenter
                    url: page.info.avatarUrl
                    size: 64
                    radius: 10
                    iconSize: 30
                }
                Column {
                    anchors.left: avatar.right
                    anchors.leftMargin: 16
                    anchors.right: parent.right
                    anchors.rightMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 4
                    Text { textFormat: Text.PlainText; objectName: "profileName"; width: parent.width; text: page.info.name; elide: Text.ElideRight; font.pixelSize: 20; font.bold: true; color: Theme.text }
                    Text { textFormat: Text.PlainText; objectName: "profileNickname"; width: parent.width; text: "昵称：" + page.info.nickname; elide: Text.ElideRight; color: Theme.secondaryText }
                    Text { textFormat: Text.PlainText; objectName: "profileUsername"; width: parent.width; text: "用户名：" + page.info.username; elide: Text.ElideRight; color: Theme.secondaryText }
                }
            }
            Rectangle {
                visible: !page.info.isFriend
                x: 16
                width: parent.width - 32
                height: requestText.implicitHeight + 24
                radius: 8
                color: Theme.friendPlaceholder
                Text {
                    textFormat: Text.PlainText
                    id: requestText
                    objectName: "profileRequestMessage"
                    anchors.fill: parent
                    anchors.margins: 12
                    text: page.info.requestMessage
                    wrapMode: Text.Wrap
                    maximumLineCount: 3
                    elide: Text.ElideRight
                    color: Theme.text
                }
            }
            Rectangle {
                objectName: "profileInfoRow"
                width: parent.width
                height: 64
                color: Theme.card
                Column {
                    anchors.left: parent.left
                    anchors.leftMargin: 20
                    anchors.verticalCenter: parent.verticalCenter
                    Text { text: "朋友资料"; font.pixelSize: Theme.bodySize; color: Theme.text }
                    Text { text: "添加朋友的备注名、电话、标签、备忘、照片等"; font.pixelSize: Theme.smallSize; color: Theme.secondaryText }
                }
                Text { anchors.right: parent.right; anchors.rightMargin: 16; anchors.verticalCenter: parent.verticalCenter; text: "›"; color: Theme.friendGrey }
                MouseArea { anchors.fill: parent; onClicked: Shell.router.push("/friends/info/" + encodeURIComponent(page.friendId)) }
            }
            Column {
                visible: page.info.isFriend
                x: 16
                width: parent.width - 32
                spacing: 10
                HeightButton { objectName: "profileChatButton"; width: parent.width; text: "💬 发消息"; onClicked: FriendPages.openChat(page.friendId) }
                HeightButton { objectName: "profileCallButton"; width: parent.width; text: "📹 音视频通话"; onClicked: FriendPages.startCall(page.friendId) }
            }
        }
    }
    HeightButton {
        objectName: "addToContactsButton"
        visible: !page.info.isFriend
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        fill: Theme.friendVoiceGreen
        textColor: Theme.onAccent
        text: "添加到通讯录"
        onClicked: page.addToContacts()
    }

    Popup {
        id: moreSheet
        objectName: "profileMoreSheet"
        parent: Overlay.overlay
        modal: true
        width: parent ? parent.width : 400
        y: parent ? parent.height - height : 0
        padding: 12
        background: Rectangle { color: Theme.card; radius: 14 }
        Column {
            width: parent.width
            Rectangle { anchors.horizontalCenter: parent.horizontalCenter; width: 36; height: 4; radius: 2; color: Theme.border }
            ItemDelegate { width: parent.width; text: "✎ 修改备注"; onClicked: { moreSheet.close(); Shell.router.push("/friends/edit_remark/" + encodeURIComponent(page.friendId)) } }
            ItemDelegate {
                objectName: "deleteContactEntry"
                width: parent.width
                contentItem: Text { text: "🗑 删除联系人"; color: Theme.friendRed }
                onClicked: { moreSheet.close(); deleteSheet.clearChat = true; deleteSheet.open() }
            }
        }
    }
    Popup {
        id: deleteSheet
        objectName: "deleteFriendSheet"
        property bool clearChat: true
        parent: Overlay.overlay
        modal: true
        Overlay.modal: Rectangle { color: Theme.scrim }
        width: parent ? parent.width : 400
        y: parent ? parent.height - height : 0
        padding: 20
        background: Rectangle { color: Theme.card; radius: 22 }
        Column {
            width: parent.width
            spacing: 14
            Text { textFormat: Text.PlainText; width: parent.width; horizontalAlignment: Text.AlignHCenter; font.bold: true; wrapMode: Text.Wrap; text: "即将删除联系人“" + page.info.name + "”" }
            Text { width: parent.width; horizontalAlignment: Text.AlignHCenter; color: Theme.secondaryText; text: "删除后对方不会收到通知" }
            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 8
                Rectangle {
                    width: 18; height: 18; radius: 9
                    color: deleteSheet.clearChat ? Theme.friendRed : "transparent"
                    border.color: deleteSheet.clearChat ? Theme.friendRed : Theme.friendGrey
                    Text { anchors.centerIn: parent; visible: deleteSheet.clearChat; text: "✓"; color: Theme.onAccent; font.pixelSize: 11 }
                }
                Text { text: "删除联系人同时清空聊天记录" }
                MouseArea { width: 240; height: 20; onClicked: deleteSheet.clearChat = !deleteSheet.clearChat }
            }
            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 12
                Button {
                    width: 152; height: 46; text: "取消"
                    background: Rectangle { radius: 10; color: Theme.friendPlaceholder }
                    onClicked: deleteSheet.close()
                }
                Button {
                    objectName: "confirmDeleteButton"
                    width: 152; height: 46
                    contentItem: Text { text: "删除"; color: Theme.onAccent; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
                    background: Rectangle { radius: 10; color: Theme.friendRed }
                    onClicked: { deleteSheet.close(); FriendPages.deleteFriend(page, page.friendId, deleteSheet.clearChat) }
                }
            }
        }
    }
}
