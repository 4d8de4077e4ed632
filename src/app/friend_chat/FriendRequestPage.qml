import QtQuick
import QtQuick.Controls
import Tolvane

// Asks another user to become a friend: the greeting sent with the request and the user's own
// remark on that person. Leaving without sending keeps what the user changed in the remark.
PageFrame {
    id: page
    objectName: "friendRequestPage"
    title: ""
    interceptBack: true
    color: Theme.friendPage
    property string friendId: ""
        property var photos: []
    property bool sending: false
    property bool uploading: false
    property bool useAsUsual: false
    property bool finished: false

    function form() {
        return { greeting: greetingField.text, alias: aliasField.text, memo: memoField.text, photos: photos,
                 useAsUsualGreeting: useAsUsual }
    }
    function leave() {
        if (sending) return
        finished = true
        FriendPages.leaveRequestPage(friendId, form())
        Shell.router.back()
    }
    onBackRequested: leave()
    Component.onCompleted: {
        // Fixed at opening: the route's parameters move on before the page goes.
        friendId = Shell.router.params.friendId || ""
        const f = FriendPages.requestForm(friendId, Shell.router.params.prefill || "")
        greetingField.text = f.greeting
        aliasField.text = f.alias
        memoField.text = f.memo
        photos = f.photos
        useAsUsual = f.useAsUsualGreeting
    }
    // Any other way out (a route change elsewhere) still keeps the remark.
    Component.onDestruction: if (!finished) FriendPages.leaveRequestPage(friendId, form())

    Connections {
        target: FriendPages
        function onPageDone(p) { if (p === page) { page.finished = true; Shell.router.back() } }
        function onPageIdle(p) { if (p === page) { page.sending = false; page.uploading = false } }
        function onPhotoUploaded(p, url) { if (p === page) page.photos = page.photos.concat([url]) }
    }

    component SectionHeader: Text { leftPadding: 16; topPadding: 14; bottomPadding: 6; font.pixelSize: 12; color: Theme.secondaryText }
    component Card: Rectangle { x: 16; width: parent.width - 32; radius: 10; color: Theme.card }

    Flickable {
        anchors.fill: parent
        contentHeight: content.height + 40
        clip: true
        Column {
            id: content
            width: parent.width
            Text { width: parent.width; topPadding: 8; horizontalAlignment: Text.AlignHCenter; text: "申请添加朋友"; font.pixelSize: 22; font.bold: true; color: Theme.text }
            SectionHeader { text: "打招呼内容" }
            Card {
                height: greetingField.height + (hint.visible ? hint.height : 0) + 12
                TextArea {
                    id: greetingField
                    objectName: "greetingField"
                    width: parent.width
                    placeholderText: "请求添加你为好友"
                    wrapMode: TextEdit.Wrap
                    font.weight: Font.Medium
                    background: null
                    onTextChanged: {
                        const cut = FriendPages.truncateGreeting(text)
                        if (cut !== text) text = cut
                    }
                }
                Text {
                    textFormat: Text.PlainText
                    id: hint
                    objectName: "greetingHint"
                    readonly property int remaining: FriendPages.greetingRemaining(greetingField.text)
                    anchors.top: greetingField.bottom
                    leftPadding: 12
                    visible: remaining >= 0
                    text: "还可以写" + remaining + "个字"
                    font.pixelSize: 11
                    color: Theme.secondaryText
                }
            }
            Text {
                objectName: "usualGreetingToggle"
                leftPadding: 16
                topPadding: 8
                text: "设为常用打招呼内容"
                color: page.useAsUsual ? Theme.friendAccentBlue : Theme.friendToggleOff
                MouseArea {
                    anchors.fill: parent
                    onClicked: {
                        page.useAsUsual = !page.useAsUsual
                        Shell.toast("info", page.useAsUsual ? "已设为常用打招呼内容" : "已取消常用打招呼内容")
                    }
                }
            }
            SectionHeader { text: "备注名" }
            Card { height: 44; TextField { id: aliasField; objectName: "aliasField"; anchors.fill: parent; placeholderText: "添加备注名"; background: null } }
            SectionHeader { text: "标签" }
            Card {
                height: 44
                Text { anchors.left: parent.left; anchors.leftMargin: 12; anchors.verticalCenter: parent.verticalCenter; text: "添加标签"; color: Theme.text }
                Text { anchors.right: parent.right; anchors.rightMargin: 12; anchors.verticalCenter: parent.verticalCenter; text: "›"; color: Theme.friendGrey }
                MouseArea { anchors.fill: parent; onClicked: Shell.toast("info", "标签功能开发中...") }
            }
            SectionHeader { text: "备忘" }
            Card { height: memoField.height; TextArea { id: memoField; objectName: "memoField"; width: parent.width; placeholderText: "添加文字"; wrapMode: TextEdit.Wrap; background: null } }
            SectionHeader { text: "照片" }
            Card {
                height: photoRow.height + 24
                RemarkPhotoRow {
                    id: photoRow
                    x: 12; y: 12
                    width: parent.width - 24
                    photos: page.photos
                    uploading: page.uploading
                    onAddRequested: { page.uploading = true; FriendPages.pickRemarkPhoto(page, page.friendId) }
                    onRemoveRequested: url => page.photos = page.photos.filter(p => p !== url)
                }
            }
            Item { width: 1; height: 24 }
            Button {
                objectName: "sendRequestButton"
                anchors.horizontalCenter: parent.horizontalCenter
                width: 150
                height: 42
                enabled: !page.sending
                contentItem: Item {
                    Text { anchors.centerIn: parent; visible: !page.sending; text: "发送"; color: Theme.onAccent; font.bold: true }
                    BusyIndicator { anchors.centerIn: parent; visible: page.sending; running: visible; width: 18; height: 18 }
                }
                background: Rectangle { radius: 8; color: Theme.friendVoiceGreen; opacity: page.sending ? 0.6 : 1 }
                onClicked: { page.sending = true; FriendPages.sendRequest(page, page.friendId, page.form()) }
            }
        }
    }
}
