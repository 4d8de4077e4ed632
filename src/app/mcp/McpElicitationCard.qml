import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvane

// The pending MCP elicitation under the transcript: a form opens the dialog; a web page is
// named by its host before anything opens, and only secure pages are opened.
Rectangle {
    id: card
    objectName: "mcpElicitationCard"
    readonly property bool urlMode: McpElicitation.mode === "url"
    implicitHeight: column.implicitHeight + 2 * Theme.padding
    radius: 14
    color: Theme.card
    border.width: 1
    border.color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.45)

    ColumnLayout {
        id: column
        x: Theme.padding; y: Theme.padding
        width: card.width - 2 * Theme.padding
        spacing: 0
        RowLayout {
            spacing: Theme.gap
            Rectangle {
                implicitWidth: 18; implicitHeight: 18; radius: 9
                color: Theme.strongGreen
                Text {
                    anchors.centerIn: parent
                    text: card.urlMode ? "\u2197" : "?"
                    color: Theme.onAccent
                    font.pixelSize: 12
                    font.weight: Font.Bold
                }
            }
            Text {
                Layout.fillWidth: true
                text: card.urlMode ? "需要打开网页完成操作" : "需要填写表单"
                font.weight: Font.DemiBold
                font.pixelSize: Theme.bodySize
                color: Theme.text
            }
        }
        Text {
            Layout.fillWidth: true
            Layout.topMargin: 8
            text: McpElicitation.message
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            font.pixelSize: 13
            color: Theme.secondaryText
        }
        Text {
            objectName: "mcpElicitationUrl"
            visible: card.urlMode && McpElicitation.url !== ""
            Layout.fillWidth: true
            Layout.topMargin: 4
            text: McpElicitation.url
            font.underline: true
            color: Theme.strongGreen
            maximumLineCount: 2
            wrapMode: Text.WrapAnywhere
            elide: Text.ElideRight
            textFormat: Text.PlainText
        }
        // Which site the server sends the user to, before anything opens.
        Text {
            objectName: "mcpElicitationHost"
            textFormat: Text.PlainText
            visible: card.urlMode && McpElicitation.url !== ""
            Layout.fillWidth: true
            Layout.topMargin: 4
            text: McpElicitation.urlOpenable ? "网站: " + McpElicitation.urlHost
                                             : "网站: " + (McpElicitation.urlHost || "?") + "（不是安全链接，不会打开）"
            color: McpElicitation.urlOpenable ? Theme.text : Theme.error
            font.pixelSize: Theme.smallSize
        }
        // Form actions.
        RowLayout {
            visible: !card.urlMode
            Layout.topMargin: 12
            spacing: 12
            Item { Layout.fillWidth: true }
            Button { objectName: "mcpElicitationDecline"; text: "拒绝"; flat: true; onClicked: McpElicitation.cancel() }
            FilledButton { objectName: "mcpElicitationOpenForm"; text: "打开表单填写 \u2197"; onClicked: formDialog.show() }
        }
        // URL actions.
        RowLayout {
            visible: card.urlMode && !McpElicitation.waiting
            Layout.topMargin: 12
            spacing: 12
            Item { Layout.fillWidth: true }
            Button { text: "拒绝"; flat: true; onClicked: McpElicitation.cancel() }
            FilledButton {
                objectName: "mcpElicitationOpenUrl"
                text: "打开链接 \u2197"
                enabled: McpElicitation.urlOpenable
                onClicked: McpElicitation.openUrl()
            }
        }
        RowLayout {
            visible: card.urlMode && McpElicitation.waiting
            Layout.topMargin: 12
            spacing: 12
            BusyIndicator { implicitWidth: 14; implicitHeight: 14; running: parent.visible }
            Text { Layout.fillWidth: true; text: "等待网页操作完成…"; color: Theme.secondaryText; font.pixelSize: 13 }
            Button { text: "跳过"; flat: true; onClicked: McpElicitation.cancel() }
            FilledButton { text: "我已完成"; onClicked: McpElicitation.confirmCompleted() }
        }
    }
    McpElicitationDialog { id: formDialog }
}
