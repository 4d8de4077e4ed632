import QtQuick
import QtQuick.Controls
import Tolvane

// Finds other users by their complete user name; each result leads to the request page.
PageFrame {
    id: page
    objectName: "friendSearchPage"
    title: "搜好友"
    FriendSearch { id: search }

    TextField {
        id: field
        objectName: "friendSearchField"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 12
        leftPadding: 34
        rightPadding: 34
        placeholderText: "输入完整用户名（全匹配）"
        focus: true
        onTextChanged: search.query = text
        background: Rectangle { radius: 12; color: Theme.card; border.color: Theme.border; implicitHeight: 40 }
        Text { anchors.left: parent.left; anchors.leftMargin: 10; anchors.verticalCenter: parent.verticalCenter; text: "🔍" }
        BusyIndicator {
            objectName: "friendSearchSpinner"
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            width: 18
            height: 18
            running: search.loading
            visible: search.loading
        }
    }
    Text {
        objectName: "friendSearchEmpty"
        anchors.centerIn: parent
        visible: search.results.count === 0
        text: "输入完整用户名开始搜索"
        color: Theme.friendSlate
    }
    ListView {
        objectName: "friendSearchResults"
        anchors.top: field.bottom
        anchors.topMargin: 12
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        clip: true
        model: search.results
        delegate: Item {
            id: result
            required property var model
            width: ListView.view.width
            height: 64
            FriendAvatar {
                id: avatar
                anchors.left: parent.left
                anchors.leftMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                url: result.model.avatarUrl
                size: 40
                radius: 20
            }
            Column {
                anchors.left: avatar.right
                anchors.leftMargin: 12
                anchors.right: addButton.left
                anchors.verticalCenter: parent.verticalCenter
                Text { textFormat: Text.PlainText; width: parent.width; text: result.model.name; elide: Text.ElideRight; color: Theme.text; font.pixelSize: Theme.bodySize }
                Text { textFormat: Text.PlainText; width: parent.width; text: "@" + result.model.username; elide: Text.ElideRight; color: Theme.secondaryText; font.pixelSize: Theme.smallSize }
            }
            Button {
                id: addButton
                objectName: "addResult_" + result.model.id
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                text: "添加"
                onClicked: Shell.router.push("/friends/request/" + encodeURIComponent(result.model.id))
            }
            Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.border }
        }
    }
}
