import QtQuick
import QtQuick.Controls
import Tolvane

// Edits the remark on a friend: name, phones, WeChat id, memo and photos. "取消" and back leave
// without saving; "完成" saves and closes.
Rectangle {
    id: page
    objectName: "editRemarkPage"
    color: Theme.friendPage
    property string friendId: ""
    property var phones: []
    property var photos: []
    property bool saving: false
    property bool uploading: false

    Component.onCompleted: {
        // Fixed at opening: the route's parameters move on before the page goes.
        friendId = Shell.router.params.friendId || ""
        const f = FriendPages.remarkForm(friendId)
        aliasField.text = f.alias
        phones = f.phones
        wechatField.text = f.wechatId
        memoField.text = f.memo
        photos = f.photos
    }
    function save() {
        if (saving || uploading) return
        saving = true
        FriendPages.saveRemark(page, friendId, { alias: aliasField.text, phones: phones, wechatId: wechatField.text,
                                                 memo: memoField.text, photos: photos })
    }
    Connections {
        target: FriendPages
        function onPageDone(p) { if (p === page) Shell.router.back() }
        function onPageIdle(p) { if (p === page) { page.saving = false; page.uploading = false } }
        function onPhotoUploaded(p, url) { if (p === page) page.photos = page.photos.concat([url]) }
    }

    component SectionHeader: Text { leftPadding: 16; topPadding: 14; bottomPadding: 6; font.pixelSize: 12; color: Theme.secondaryText }
    component Card: Rectangle { x: 16; width: parent.width - 32; radius: 10; color: Theme.card }

    Item {
        id: bar
        width: parent.width
        height: Theme.topBarHeight
        Text {
            textFormat: Text.PlainText
            objectName: "cancelRemark"
            anchors.left: parent.left; anchors.leftMargin: 16; anchors.verticalCenter: parent.verticalCenter
            text: "取消"; color: Theme.text
            MouseArea { anchors.fill: parent; onClicked: Shell.router.back() }
        }
        Rectangle {
            objectName: "doneRemark"
            anchors.right: parent.right; anchors.rightMargin: 16; anchors.verticalCenter: parent.verticalCenter
            width: 56; height: 30; radius: 15
            readonly property bool active: !page.saving && !page.uploading
            color: active ? Theme.friendVoiceGreen : Theme.border
            Text { anchors.centerIn: parent; visible: !page.saving; text: "完成"; font.bold: true; color: page.uploading ? Theme.friendPlaceholder : Theme.onAccent }
            BusyIndicator { anchors.centerIn: parent; visible: page.saving; running: visible; width: 16; height: 16 }
            MouseArea { anchors.fill: parent; enabled: parent.active; onClicked: page.save() }
        }
    }
    Flickable {
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        contentHeight: content.height + 40
        clip: true
        Column {
            id: content
            width: parent.width
            Text { width: parent.width; horizontalAlignment: Text.AlignHCenter; text: "编辑备注"; font.pixelSize: 22; font.bold: true; color: Theme.text }
            SectionHeader { text: "备注名" }
            Card { height: 44; TextField { id: aliasField; objectName: "remarkAliasField"; anchors.fill: parent; placeholderText: "添加备注名"; background: null } }
            SectionHeader { text: "电话" }
            Column {
                width: parent.width
                spacing: 6
                Repeater {
                    model: page.phones.length
                    delegate: Card {
                        required property int index
                        height: 44
                        Text {
                            textFormat: Text.PlainText
                            id: minus
                            anchors.left: parent.left; anchors.leftMargin: 12; anchors.verticalCenter: parent.verticalCenter
                            text: "⊖"; color: Theme.friendRed; font.pixelSize: 18
                            MouseArea { anchors.fill: parent; onClicked: { const p = page.phones.slice(); p.splice(index, 1); page.phones = p } }
                        }
                        TextField {
                            objectName: "phoneField_" + index
                            anchors.left: minus.right; anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter
                            placeholderText: "电话号码"
                            inputMethodHints: Qt.ImhDialableCharactersOnly
                            background: null
                            text: page.phones[index] || ""
                            onTextEdited: page.phones[index] = text
                        }
                    }
                }
                Card {
                    objectName: "addPhoneCard"
                    height: 44
                    Text { anchors.left: parent.left; anchors.leftMargin: 12; anchors.verticalCenter: parent.verticalCenter; text: "⊕ 添加电话"; color: Theme.text }
                    MouseArea { anchors.fill: parent; onClicked: page.phones = page.phones.concat([""]) }
                }
            }
            SectionHeader { text: "微信号" }
            Card { height: 44; TextField { id: wechatField; objectName: "wechatField"; anchors.fill: parent; placeholderText: "添加微信号"; background: null } }
            SectionHeader { text: "标签" }
            Card {
                height: 44
                Text { anchors.left: parent.left; anchors.leftMargin: 12; anchors.verticalCenter: parent.verticalCenter; text: "添加标签"; color: Theme.text }
                Text { anchors.right: parent.right; anchors.rightMargin: 12; anchors.verticalCenter: parent.verticalCenter; text: "›"; color: Theme.friendGrey }
                MouseArea { anchors.fill: parent; onClicked: Shell.toast("info", "标签功能开发中...") }
            }
            SectionHeader { text: "备忘" }
            Card { height: memoField.height; TextArea { id: memoField; objectName: "remarkMemoField"; width: parent.width; placeholderText: "添加文字"; wrapMode: TextEdit.Wrap; background: null } }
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
        }
    }
}
