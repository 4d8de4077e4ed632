import QtQuick
import QtQuick.Controls
import Tolvane

// Adds a cultivar to the shared dictionary: Chinese name (required), English name and notes.
AppDialogShell {
    id: dialog
    objectName: "addCultivarDialog"
    property string speciesName: ""
    property bool submitting: false
    signal submit(string zh, string en, string notes)
    title: "添加新栽培品种到「" + speciesName + "」"
    closePolicy: submitting ? Popup.NoAutoClose : (Popup.CloseOnEscape | Popup.CloseOnPressOutside)

    function show() {
        zhField.text = ""
        enField.text = ""
        notesField.text = ""
        open()
    }

    Item { width: 1; height: 12 }
    AppTextField { id: zhField; objectName: "cultivarZhField"; width: parent.width; label: "中文名（必填）"; hint: "如：奥尼尔" }
    Item { width: 1; height: 12 }
    AppTextField { id: enField; objectName: "cultivarEnField"; width: parent.width; label: "英文名（可选）"; hint: "如：O'Neal" }
    Item { width: 1; height: 12 }
    AppTextField { id: notesField; objectName: "cultivarNotesField"; width: parent.width; label: "特点简述（可选）"; maxLines: 3 }
    Item { width: 1; height: 8 }
    Text {
        width: parent.width
        wrapMode: Text.Wrap
        text: "新加的栽培品种会标记为「待审核」，默认其他用户也能看到并贡献数据。"
        font.pixelSize: 12
        color: OrchardTheme.grey
    }
    actions: [
        DialogButton { objectName: "addCultivarCancel"; text: "取消"; enabled: !dialog.submitting; onClicked: dialog.close() },
        DialogButton {
            objectName: "addCultivarConfirm"
            text: dialog.submitting ? "…" : "添加"
            filled: true
            enabled: !dialog.submitting
            onClicked: dialog.submit(zhField.text, enField.text, notesField.text)
        }
    ]
}
