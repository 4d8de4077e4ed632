import QtQuick
import QtQuick.Controls
import Tolvane

// Received requests with their greetings and the friends already added; opening it marks the
// received requests seen.
PageFrame {
    id: page
    objectName: "newFriendsPage"
    title: "新的朋友"
    readonly property var rows: FriendPages.newFriends
    readonly property int unseen: FriendPages.unseenRequestCount
    onUnseenChanged: if (unseen > 0) Qt.callLater(FriendPages.markRequestsSeen)
    Component.onCompleted: if (unseen > 0) Qt.callLater(FriendPages.markRequestsSeen)

    Text {
        objectName: "newFriendsEmpty"
        anchors.centerIn: parent
        visible: page.rows.count === 0
        text: "暂无新的好友申请"
        color: Theme.friendSlate
    }
    ListView {
        anchors.fill: parent
        visible: page.rows.count > 0
        topMargin: 8
        bottomMargin: 16
        clip: true
        model: page.rows
        delegate: FriendListItem {
            required property var model
            objectName: "requestRow_" + model.friendId
            width: ListView.view.width
            title: model.title
            subtitle: model.subtitle
            avatarUrl: model.avatarUrl
            trailingText: model.status
            onTapped: Shell.router.push("/friends/profile/" + encodeURIComponent(model.friendId))
        }
    }
}
