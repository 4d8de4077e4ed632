import QtQuick
import QtQuick.Controls
import Tolvane

// A yes-or-no question with an optional detail line and checkbox. `show` opens it; `finished`
// brings { confirmed, checked }, or null when dismissed by a press outside it.
AppDialogShell {
    id: dialog
    objectName: "appConfirmDialog"
    property string message: ""
    property string detail: ""
    property string checkboxLabel: ""
    property string confirmLabel: "确认"
    property string cancelLabel: "Cancel"
    property bool destructive: false
    property bool checked: false
    signal finished(var result)

    showTitle: false
    dialogWidth: Math.max(360, Math.min(implicitContentWidth + 40, (parent ? parent.width : 720) / 2))
    onDismissed: finished(null)

    function show(confirm, text, options) {
        const o = options || {}
        confirmLabel = confirm
        message = text
        detail = o.detail || ""
        checkboxLabel = o.checkboxLabel || ""
        destructive = !!o.destructive
        checked = false
        open()
    }
    function answer(confirmed) {
        const result = { confirmed: confirmed, checked: confirmed ? checked : false }
        finish()
        finished(result)
    }

    Text {
        objectName: "confirmMessage"
        // Questions name what they act on (a plugin, a server, a friend), as their makers spelt it: text, never markup.
        textFormat: Text.PlainText
        width: parent.width
        text: dialog.message
        font.pixelSize: 12
        font.weight: Font.Black
        lineHeight: 1.4
        color: Theme.text
        wrapMode: Text.Wrap
    }
    Item { width: 1; height: 6; visible: dialog.detail.length > 0 }
    Text {
        objectName: "confirmDetail"
        textFormat: Text.PlainText
        visible: dialog.detail.length > 0
        width: parent.width
        text: dialog.detail
        font.pixelSize: 12
        lineHeight: 1.4
        color: Theme.secondaryText
        wrapMode: Text.Wrap
    }
    Item { width: 1; height: 6; visible: dialog.checkboxLabel.length > 0 }
    CheckLine {
        objectName: "confirmCheckLine"
        visible: dialog.checkboxLabel.length > 0
        label: dialog.checkboxLabel
        checked: dialog.checked
        onToggled: value => dialog.checked = value
    }

    actions: [
        DialogButton {
            objectName: "confirmCancel"
            text: dialog.cancelLabel
            onClicked: dialog.answer(false)
        },
        DialogButton {
            objectName: "confirmAccept"
            text: dialog.confirmLabel
            filled: true
            destructive: dialog.destructive
            onClicked: dialog.answer(true)
        }
    ]
}
