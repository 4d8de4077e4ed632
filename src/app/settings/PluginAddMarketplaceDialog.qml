import QtQuick
import QtQuick.Controls
import Tolvane

// Asks for a marketplace: owner/repo, a git address, a JSON or zip URL, or a local path.
// `finished` brings the typed text, or null.
AppDialogShell {
    id: dialog
    objectName: "pluginAddMarketplaceDialog"
    signal finished(var input)

    title: "添加插件市场"
    dialogWidth: 440
    onDismissed: finished(null)
    onOpened: field.forceInputFocus()

    function submit() {
        const text = field.text
        finish()
        finished(text)
    }

    Item { width: 1; height: 16 }
    AppTextField {
        id: field
        objectName: "addMarketplaceField"
        width: parent.width
        hint: "owner/repo、git@…、https://…/*.json、*.zip 或 ./path"
        onSubmitted: dialog.submit()
    }
    Item { width: 1; height: 10 }
    Text {
        width: parent.width
        text: "支持：\n"
              + "  · owner/repo（GitHub 简写）\n"
              + "  · git@github.com:owner/repo.git（SSH）\n"
              + "  · https://example.com/marketplace.json（URL）\n"
              + "  · https://example.com/marketplace.zip（ZIP 包）\n"
              + "  · ./path 或 /abs/path（本地目录或 marketplace.json）"
        font.pixelSize: 12
        lineHeight: 1.3
        color: Theme.mutedText
        wrapMode: Text.Wrap
    }

    actions: [
        DialogButton {
            objectName: "addMarketplaceCancel"
            text: "取消"
            onClicked: { dialog.finish(); dialog.finished(null) }
        },
        DialogButton {
            objectName: "addMarketplaceConfirm"
            text: "添加"
            filled: true
            onClicked: dialog.submit()
        }
    ]
}
