import QtQuick
import QtQuick.Controls
import Tolvane

// The developer toolkit: the switch of the language-server code intelligence, with a notice
// while it is on but no enabled plugin provides a language server.
SettingsScaffold {
    id: page
    objectName: "devToolkitPage"
    title: "代码智能"
    fallbackRoute: "/"
    leaveAction: function() { toolkit.leave() }

    DevToolkitPageModel {
        id: toolkit
        context: SettingsContext
    }

    Column {
        width: parent.width
        spacing: 12
        Item {
            width: parent.width
            height: Math.max(switchText.height, lspSwitch.height)
            Column {
                id: switchText
                anchors.left: parent.left
                anchors.right: lspSwitch.left
                anchors.rightMargin: 12
                spacing: 4
                Text { text: "LSP 代码智能"; font.pixelSize: 14; font.weight: Font.DemiBold; color: Theme.text }
                Text {
                    width: parent.width
                    text: "开启后，AI 可对代码做语义查询（跳转定义、查找引用、悬停文档等）。需先安装提供语言服务器的插件。"
                    font.pixelSize: 12
                    color: Theme.secondaryText
                    wrapMode: Text.Wrap
                }
            }
            Switch {
                id: lspSwitch
                objectName: "lspSwitch"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                checked: toolkit.lspEnabled
                onToggled: toolkit.lspEnabled = checked
            }
        }
        Rectangle {
            objectName: "lspNotice"
            visible: toolkit.showNotice
            width: parent.width
            height: noticeColumn.height + 20
            radius: 8
            color: Qt.rgba(Theme.warning.r, Theme.warning.g, Theme.warning.b, 0.12)
            border.color: Theme.warning
            Column {
                id: noticeColumn
                x: 10; y: 10
                width: parent.width - 20
                spacing: 6
                Text {
                    width: parent.width
                    text: "已开启 LSP，但尚未安装语言服务器插件，LSP 代码智能暂不可用。安装一个语言服务器插件（如 Python 语言服务器）后才会生效。"
                    font.pixelSize: 12
                    color: Theme.text
                    wrapMode: Text.Wrap
                }
                Text {
                    objectName: "lspMarketplaceLink"
                    text: "去插件市场安装 ›"
                    font.pixelSize: 12
                    color: Theme.link
                    MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: toolkit.openMarketplace() }
                }
            }
        }
    }
}
