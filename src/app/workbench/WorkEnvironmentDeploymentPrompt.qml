import QtQuick
import QtQuick.Controls
import Tolvane

// The offer of the work environment: `finished` brings true for "安装", false otherwise (also
// when the dialog is dismissed).
AppDialogShell {
    id: dialog
    objectName: "workEnvironmentPrompt"
    title: "工作环境部署"
    dialogWidth: 460
    signal finished(bool install)
    onDismissed: finished(false)

    function answer(install) {
        finish()
        finished(install)
    }

    Item { width: 1; height: 8 }
    Text {
        objectName: "workEnvironmentPromptText"
        width: Math.min(parent.width, 420)
        text: "下载Python/uv、Node、常用命令、文档转换工具及依赖，安装在应用私有目录，不修改系统Python/Shell配置；后续可由AI扩展。部分组件可能触发系统授权。"
        font.pixelSize: 12
        lineHeight: 1.4
        color: Theme.text
        wrapMode: Text.Wrap
    }

    actions: [
        DialogButton {
            objectName: "workEnvironmentPromptLater"
            text: "暂不安装"
            onClicked: dialog.answer(false)
        },
        DialogButton {
            objectName: "workEnvironmentPromptInstall"
            text: "安装"
            filled: true
            onClicked: dialog.answer(true)
        }
    ]
}
