import QtQuick
import QtQuick.Controls
import Tolvane

// The conversation with one friend, as a page of its own or inside the main page: the messages
// newest at the bottom with the unread and new-message capsules, the error line, the composer,
// and the call dialogs.
Rectangle {
    id: page
    objectName: "friendChatPage"
    property string friendId: ""
    property bool embedded: false
    color: Theme.card
    readonly property var scroll: session.scroll

    FriendChatSession {
        id: session
        objectName: "friendChatSession"
        friendId: page.friendId
        onIncomingCall: (callType, channelId) => incomingComponent.createObject(page, { callType: callType, channelId: channelId }).open()
        onOutgoingCall: channelId => {
            if (outgoingDialog.visible) return
            outgoingDialog.channelId = channelId
            outgoingDialog.open()
        }
        onFriendReplied: action => { if (outgoingDialog.visible) outgoingDialog.close() }
    }

    PageFrame {
        id: frameBar
        visible: !page.embedded
        anchors.left: parent.left
        anchors.right: parent.right
        height: page.embedded ? 0 : Theme.topBarHeight
        title: session.title
    }

    Item {
        id: area
        anchors.top: frameBar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: errorLine.top
        TapHandler { onTapped: Shell.mainState.chatBackgroundTap() }

        BusyIndicator { anchors.centerIn: parent; visible: session.loading && page.friendId !== ""; running: visible }
        Text {
            objectName: "friendChatEmpty"
            anchors.centerIn: parent
            visible: !session.loading && list.count === 0
            text: "开始和好友打个招呼吧"
            color: Theme.friendSlate
        }
        ListView {
            id: list
            objectName: "friendMessageList"
            anchors.fill: parent
            verticalLayoutDirection: ListView.BottomToTop
            topMargin: 8
            bottomMargin: 8
            clip: true
            model: session.messages
            cacheBuffer: 0
            // Distance from the newest end (the bottom) and the way back to it.
            readonly property real fromNewest: Math.max(0, originY + contentHeight + bottomMargin - height - contentY)
            readonly property real extent: Math.max(0, contentHeight + topMargin + bottomMargin - height)
            function scrollTo(offset, ms) {
                const y = originY + contentHeight + bottomMargin - height - offset
                if (ms > 0) { anim.to = y; anim.duration = ms; anim.restart() } else { contentY = y }
            }
            NumberAnimation on contentY { id: anim; running: false; easing.type: Easing.OutCubic }
            onFromNewestChanged: report()
            onHeightChanged: report()
            onContentHeightChanged: report()
            function report() {
                if (!page.scroll) return
                page.scroll.attached = true
                page.scroll.viewportHeight = height
                page.scroll.maxExtent = extent
                page.scroll.offset = fromNewest
                page.checkAnchor()
            }
            delegate: FriendMessageRow {
                chat: session
                onIsAnchorChanged: page.checkAnchor()
                Component.onCompleted: if (isAnchor) page.checkAnchor()
                Component.onDestruction: if (isAnchor) Qt.callLater(page.checkAnchor)
            }
        }
        Connections {
            target: page.scroll
            function onScrollRequested(offset, ms) { list.scrollTo(offset, ms) }
            function onAnchorRevealRequested() {
                const item = page.anchorItem()
                if (!item) return
                const top = item.mapToItem(list.contentItem, 0, 0).y
                anim.to = Math.max(list.originY - list.topMargin, top - list.topMargin)
                anim.duration = 220
                anim.restart()
            }
        }
        FcChatCapsule {
            objectName: "unreadCapsule"
            anchors.top: parent.top
            anchors.topMargin: 10
            anchors.right: parent.right
            anchors.rightMargin: 12
            shown: page.scroll ? page.scroll.unreadCapsuleShown : false
            label: (page.scroll ? page.scroll.unreadCount : 0) + "条未读"
            icon: "↑"
            onTapped: page.scroll.revealFirstUnread()
        }
        FcChatCapsule {
            objectName: "newMessagesCapsule"
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 10
            anchors.right: parent.right
            anchors.rightMargin: 12
            shown: page.scroll ? page.scroll.frozenCount > 0 : false
            label: (page.scroll ? page.scroll.frozenCount : 0) + "条新消息"
            icon: "↓"
            onTapped: page.scroll.jumpToLatest()
        }
    }

    function anchorItem() {
        for (let i = 0; i < list.contentItem.children.length; ++i) {
            const c = list.contentItem.children[i]
            if (c.isAnchor === true && c.visible) return c
        }
        return null
    }
    function checkAnchor() {
        if (!page.scroll) return
        const item = anchorItem()
        page.scroll.anchorBuilt = item !== null
        if (!item) { page.scroll.anchorPartlyVisible = false; return }
        const top = item.mapToItem(list, 0, 0).y
        page.scroll.anchorPartlyVisible = top + item.height > 0 && top < list.height
    }

    Item {
        id: errorLine
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: composer.top
        height: session.errorText !== "" ? errorText.implicitHeight + 12 : 0
        visible: session.errorText !== ""
        Text {
            textFormat: Text.PlainText
            id: errorText
            objectName: "friendChatError"
            x: 12
            y: 6
            width: parent.width - 24
            text: "⚠ " + session.errorText
            color: Theme.friendRed
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
        }
    }

    CommandBar {
        id: composer
        objectName: "friendCommandBar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 10
        height: implicitHeight
        friendMode: true
        hintText: "输入消息..."
        plusActions: {
            const actions = [{ label: "位置", icon: "📍", run: function() { Shell.toast("info", "位置发送功能准备中") } },
                             { label: "照片", icon: "🖼", run: function() { session.pickGalleryImage() } }]
            if (session.showVideoCall) actions.push({ label: "视频通话", icon: "📹", run: function() { session.startCall() } })
            return actions
        }
        onVoiceClip: (path, seconds) => session.sendVoice(path, seconds)
        Component.onCompleted: session.attachComposer(model)
    }
    Connections {
        target: ComposerDocks
        function onStickerPicked(sticker) { if (page.visible) session.sendSticker(sticker) }
    }
    Component.onCompleted: ComposerDocks.stickerHandled = true
    Component.onDestruction: ComposerDocks.stickerHandled = false

    Dialog {
        id: outgoingDialog
        objectName: "outgoingCallDialog"
        property string channelId: ""
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: 320
        modal: true
        closePolicy: Popup.NoAutoClose
        title: "正在呼叫…"
        Label { text: "等待对方接听视频通话" }
        footer: DialogButtonBox {
            Button {
                text: "挂断"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
                onClicked: { session.sendCallReply("hangup", "video", outgoingDialog.channelId); outgoingDialog.close() }
            }
        }
    }
    Component {
        id: incomingComponent
        Dialog {
            id: incoming
            objectName: "incomingCallDialog"
            property string callType: "audio"
            property string channelId: ""
            parent: Overlay.overlay
            anchors.centerIn: parent
            width: 320
            modal: true
            closePolicy: Popup.NoAutoClose
            title: "收到呼叫"
            Label { textFormat: Text.PlainText; text: incoming.callType === "video" ? "对方向你发起了视频通话" : "对方向你发起了语音通话" }
            onClosed: destroy()
            footer: DialogButtonBox {
                Button {
                    text: "拒绝"
                    flat: true
                    onClicked: { session.sendCallReply("reject", incoming.callType, incoming.channelId); incoming.close() }
                }
                Button {
                    objectName: "answerCallButton"
                    text: "接听"
                    highlighted: true
                    onClicked: { session.sendCallReply("accept", incoming.callType, incoming.channelId); incoming.close() }
                }
            }
        }
    }
}
