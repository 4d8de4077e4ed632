import QtQuick
import QtQuick.Controls
import Tolvane

// One line of text: `show` opens it; `finished` brings the trimmed, non-empty text, or null.
AppDialogShell {
    id: dialog
    objectName: "appTextInputDialog"
    property string hint: ""
    property string confirmLabel: "确认"
    property string cancelLabel: "Cancel"
    readonly property string trimmed: field.text.trim()
    signal finished(var text)

    onDismissed: finished(null)
    onOpened: field.forceInputFocus()

    function show(confirm, hintText, titleText, initialText) {
        confirmLabel = confirm
        hint = hintText
        title = titleText
        field.text = initialText || ""
        open()
    }
    function confirm() {
        if (trimmed.length === 0) return
        const text = trimmed
        finish()
        finished(text)
    }

    Item { width: 1; height: 16 }
    AppTextField {
        id: field
        objectName: "textInputField"
        width: parent.width
        hint: dialog.hint
        onSubmitted: dialog.confirm()
    }

    actions: [
        DialogButton {
            objectName: "textInputCancel"
            text: dialog.cancelLabel
            onClicked: { dialog.finish(); dialog.finished(null) }
        },
        DialogButton {
            objectName: "textInputConfirm"
            text: dialog.confirmLabel
            filled: true
            enabled: dialog.trimmed.length > 0
            onClicked: dialog.confirm()
        }
    ]
}
