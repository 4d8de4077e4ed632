import QtQuick
import QtQuick.Controls
import Tolvane

// One event's texts and the user's hooks there by matcher; a hook opens its details, and the
// bottom button asks the assistant to add or change a hook at this event.
HookDialogFrame {
    id: dialog
    objectName: "hookEventDialog"
    property var pageModel: null
    property string event: ""
    /// Runs with the request text after the dialog has closed.
    property var askAi: null
    readonly property var info: pageModel && event ? (pageModel.totalText, pageModel.eventDialog(event)) : ({})

    function openFor(name) { event = name; open() }
    function ask(prompt) {
        close()
        askAi(prompt)
    }

    HookDetailDialog {
        id: detail
        pageModel: dialog.pageModel
        askAi: prompt => dialog.ask(prompt)
    }

    contentItem: Column {
        HookDialogHeader {
            id: header
            title: dialog.info.title || ""
            subtitle: dialog.info.subtitle || ""
            onCloseClicked: dialog.close()
        }
        // The matcher line and the hooks scroll when the dialog is taller than the window has
        // room for; the header and the ask button stay in view.
        Flickable {
            id: scroller
            objectName: "hookEventScroll"
            width: parent.width
            height: Math.min(middle.implicitHeight, dialog.roomHeight - header.height - 1 - footer.height)
            contentHeight: middle.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            Column {
                id: middle
                width: scroller.width
                Text {
                    textFormat: Text.PlainText
                    visible: (dialog.info.matcherLine || "").length > 0
                    x: 20
                    width: parent.width - 40
                    text: dialog.info.matcherLine || ""
                    font.pixelSize: 12
                    color: Theme.secondaryText
                    wrapMode: Text.Wrap
                }
                Item { width: 1; height: 12 }
                Column {
                    objectName: "hookEventEmpty"
                    visible: !!dialog.info.empty
                    width: parent.width
                    topPadding: 16
                    bottomPadding: 24
                    spacing: 6
                    Text { anchors.horizontalCenter: parent.horizontalCenter; text: SettingsContext.glyph("webhook"); font.pixelSize: 24; color: Theme.mutedText }
                    Text { anchors.horizontalCenter: parent.horizontalCenter; text: "这个事件还没有 Hook"; font.pixelSize: 13; color: Theme.text }
                    Text { anchors.horizontalCenter: parent.horizontalCenter; text: "描述你想要的效果，AI 会替你写好。"; font.pixelSize: 11; color: Theme.mutedText }
                }
                Repeater {
                    model: dialog.info.groups || []
                    delegate: Column {
                        id: groupBlock
                        required property var modelData
                        required property int index
                        x: 20
                        width: parent.width - 40
                        bottomPadding: 12
                        spacing: 4
                        Row {
                            spacing: 8
                            Text { textFormat: Text.PlainText; objectName: "hookGroupMatcher"; text: groupBlock.modelData.label; font.pixelSize: 13; font.weight: Font.DemiBold; color: Theme.text }
                            Text { text: groupBlock.modelData.countText; font.pixelSize: 12; color: Theme.mutedText }
                        }
                        Repeater {
                            model: groupBlock.modelData.hooks
                            delegate: ItemDelegate {
                                required property var modelData
                                required property int index
                                objectName: "hookRow_" + groupBlock.index + "_" + index
                                width: groupBlock.width
                                leftPadding: 2
                                rightPadding: 2
                                topPadding: 8
                                bottomPadding: 8
                                onClicked: detail.openFor(dialog.event, groupBlock.index, index)
                                contentItem: Row {
                                    spacing: 10
                                    Text {
                                        width: 20
                                        text: ({ command: ">_", prompt: "💬", agent: "🤖", http: "🌐" })[modelData.kind] || SettingsContext.glyph("webhook")
                                        font.pixelSize: 13
                                        color: Theme.secondaryText
                                    }
                                    Column {
                                        width: groupBlock.width - 20 - 20 - 30
                                        Text { textFormat: Text.PlainText; text: modelData.label; font.pixelSize: 13; color: Theme.text }
                                        Text { textFormat: Text.PlainText; width: parent.width; text: modelData.summary; font.family: "monospace"; font.pixelSize: 11; color: Theme.mutedText; elide: Text.ElideRight }
                                    }
                                    Text { text: "›"; font.pixelSize: 16; color: Theme.mutedText }
                                }
                            }
                        }
                    }
                }
            }
        }
        Rectangle { width: parent.width; height: 1; color: Theme.border }
        Item {
            id: footer
            width: parent.width
            height: Math.max(effect.implicitHeight, askButton.implicitHeight) + 20
            Text {
                id: effect
                textFormat: Text.PlainText
                x: 20
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 20 - 12 - askButton.width - 8
                text: dialog.info.effect || ""
                font.pixelSize: 12
                color: Theme.secondaryText
                wrapMode: Text.Wrap
            }
            Button {
                id: askButton
                objectName: "hookEventAsk"
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                flat: true
                text: "✦ " + (dialog.info.askLabel || "")
                onClicked: dialog.ask(dialog.pageModel.addPrompt(dialog.event))
            }
        }
    }
}
