import QtQuick
import QtQuick.Controls
import Tolvane

// Shown in place of the chat when the conversation's model cannot be used: one card for a
// network problem, a missing configuration, or anything else, each with a single action.
Item {
    id: body
    objectName: "chatErrorBody"
    property string errorText: ""
    signal retry()
    signal openSettings()
    readonly property string category: ChatViews.errorCategory(errorText)
    readonly property bool network: category === "networkRestriction"
    readonly property color tone: network ? Theme.networkIssue : Theme.serviceError

    Rectangle {
        id: card
        objectName: "errorCard_" + body.category
        anchors.centerIn: parent
        width: Math.min(480, body.width - 64)
        height: column.implicitHeight + 48
        color: Theme.surface
        radius: 16
        border.width: 1
        border.color: Qt.rgba(body.tone.r, body.tone.g, body.tone.b, body.network ? 0.4 : 0.3)
        Column {
            id: column
            x: 24
            y: 24
            width: card.width - 48
            Row {
                spacing: 12
                Text { text: body.network ? "⚠" : "⊘"; font.pixelSize: 28; color: body.tone }
                Text {
                    objectName: "errorTitle"
                    anchors.verticalCenter: parent.verticalCenter
                    text: body.network ? "网络连接异常" : body.category === "missingConfig" ? "服务安全熔断强提醒" : "服务异常"
                    font.pixelSize: 18
                    font.weight: Font.Bold
                    color: Theme.text
                }
            }
            Item { width: 1; height: 16 }
            Text {
                objectName: "errorMessage"
                // The error comes from the model's server (an HTML error page, say): text, never markup.
                textFormat: Text.PlainText
                width: parent.width
                wrapMode: Text.Wrap
                text: body.network ? ChatViews.networkExplanation() : ChatViews.errorMessage(body.errorText)
                font.pixelSize: 14
                lineHeight: 1.5
                color: Theme.secondaryText
            }
            Item { visible: body.network; width: 1; height: 16 }
            Text {
                objectName: "errorRaw"
                textFormat: Text.PlainText
                visible: body.network
                width: parent.width
                wrapMode: Text.WrapAnywhere
                text: "原始错误：" + ChatViews.errorRawText(body.errorText)
                font.family: Theme.codeFont
                font.pixelSize: 12
                lineHeight: 1.4
                color: Qt.rgba(Theme.secondaryText.r, Theme.secondaryText.g, Theme.secondaryText.b, 0.7)
            }
            Item { width: 1; height: 24 }
            Button {
                id: action
                objectName: "errorAction"
                width: parent.width
                topPadding: 12
                bottomPadding: 12
                text: (body.category === "missingConfig" ? "⚙  " : "↻  ") + (body.category === "missingConfig" ? "立即配置 API 密钥" : "重试")
                contentItem: Text {
                    text: action.text
                    horizontalAlignment: Text.AlignHCenter
                    font.pixelSize: 14
                    font.weight: Font.Medium
                    color: Theme.onAccent
                }
                background: Rectangle {
                    radius: 16
                    color: Qt.rgba(body.tone.r, body.tone.g, body.tone.b, body.network ? 0.85 : 0.8)
                }
                onClicked: body.category === "missingConfig" ? body.openSettings() : body.retry()
            }
        }
    }
}
