import QtQuick
import QtQuick.Controls
import Tolvane

// Offers a language-server plugin for the kind of file the agent just wrote. `offer` opens it
// with a recommendation map (LspRecommendation.take); the answer goes to LspRecommendation.
AppDialogShell {
    id: dialog
    objectName: "lspRecommendationDialog"
    property var recommendation: null
    property real openedAt: 0

    title: "LSP 插件推荐"
    dialogWidth: 600

    function offer(rec) {
        recommendation = rec
        openedAt = Date.now()
        open()
    }
    function reply(answer) {
        const rec = recommendation
        const openMs = Date.now() - openedAt
        finish()
        LspRecommendation.answer(rec, answer, openMs)
    }

    Item { width: 1; height: 8 }
    Text {
        width: parent.width
        text: "LSP 提供代码智能能力：跳转定义、查找引用、悬停文档、错误检查等。"
        font.pixelSize: 13
        lineHeight: 1.4
        color: Theme.text
        wrapMode: Text.Wrap
    }
    Item { width: 1; height: 8 }
    Text {
        objectName: "lspPluginLine"
        textFormat: Text.PlainText
        width: parent.width
        text: "插件：" + (dialog.recommendation ? dialog.recommendation.pluginName : "")
        font.pixelSize: 13
        font.weight: Font.DemiBold
        color: Theme.text
        wrapMode: Text.Wrap
    }
    Text {
        objectName: "lspDescriptionLine"
        textFormat: Text.PlainText
        visible: !!dialog.recommendation && dialog.recommendation.description !== ""
        width: parent.width
        text: dialog.recommendation ? dialog.recommendation.description : ""
        font.pixelSize: 11
        color: Theme.secondaryText
        wrapMode: Text.Wrap
    }
    Item { width: 1; height: 4 }
    Text {
        objectName: "lspTriggerLine"
        textFormat: Text.PlainText
        width: parent.width
        text: dialog.recommendation ? dialog.recommendation.trigger : ""
        font.pixelSize: 12
        color: Theme.secondaryText
        wrapMode: Text.Wrap
    }

    actions: [
        DialogButton {
            objectName: "lspNo"
            text: "暂不"
            onClicked: dialog.reply("no")
        },
        DialogButton {
            objectName: "lspNever"
            text: "不再推荐此插件"
            onClicked: dialog.reply("never")
        },
        DialogButton {
            objectName: "lspDisable"
            text: "关闭所有 LSP 推荐"
            onClicked: dialog.reply("disable")
        },
        DialogButton {
            objectName: "lspInstall"
            text: dialog.recommendation ? dialog.recommendation.installLabel : ""
            filled: true
            onClicked: dialog.reply("yes")
        }
    ]
}
