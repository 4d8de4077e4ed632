import QtQuick
import QtQuick.Controls
import Tolvane

// How hooks work, and the texts of every event.
HookDialogFrame {
    id: dialog
    objectName: "hookHelpDialog"
    property var pageModel: null

    contentItem: Column {
        HookDialogHeader {
            id: header
            title: "Hook 是怎么工作的"
            onCloseClicked: dialog.close()
        }
        Flickable {
            width: parent.width
            height: Math.min(helpColumn.implicitHeight, dialog.roomHeight - header.height)
            contentHeight: helpColumn.implicitHeight
            clip: true
            ScrollBar.vertical: ScrollBar {}
            Column {
                id: helpColumn
                x: 20
                width: parent.width - 40
                topPadding: 4
                bottomPadding: 20
                Text {
                    width: parent.width
                    text: "Hook 在 AI 生命周期的某个节点执行外部命令、给模型下指令或发 HTTP 请求。这里的配置是个人 Hook，跨设备同步；项目级 Hook 在项目设置里维护。"
                    font.pixelSize: 13
                    color: Theme.text
                    wrapMode: Text.Wrap
                }
                Item { width: 1; height: 20 }
                Repeater {
                    model: dialog.pageModel ? dialog.pageModel.helpEvents : []
                    delegate: Column {
                        required property var modelData
                        width: helpColumn.width
                        bottomPadding: 14
                        spacing: 3
                        Row {
                            spacing: 8
                            Text { text: modelData.event; font.pixelSize: 13; font.weight: Font.DemiBold; color: Theme.text }
                            Text { text: modelData.when; font.pixelSize: 12; color: Theme.mutedText }
                        }
                        Text { visible: modelData.matcherHint.length > 0; width: parent.width; text: "匹配 " + modelData.matcherHint; font.pixelSize: 12; color: Theme.secondaryText; wrapMode: Text.Wrap }
                        Text { width: parent.width; text: modelData.effect; font.pixelSize: 12; color: Theme.secondaryText; wrapMode: Text.Wrap }
                    }
                }
            }
        }
    }
}
