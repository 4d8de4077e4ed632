import QtQuick
import QtQuick.Controls
import Tolvane

// A cultivar name kept on this tree only. `show(name)` opens it prefilled; `accept(text)` decides
// (the trimmed name, or "" after its warning, which keeps the dialog open); `saved(name)` brings
// the name. Cancelling or a press outside brings nothing.
AppDialogShell {
    id: dialog
    objectName: "privateCultivarDialog"
    property var accept: text => text.trim()
    signal saved(string name)
    title: "手填栽培品种名（仅此树）"

    onOpened: field.forceInputFocus()

    function show(name) {
        field.text = name || ""
        open()
    }
    function save() {
        const name = dialog.accept(field.text)
        if (name.length === 0) return
        finish()
        saved(name)
    }

    Item { width: 1; height: 16 }
    AppTextField {
        id: field
        objectName: "privateCultivarField"
        width: parent.width
        hint: "如：奥尼尔（家里自己取的名）"
        onSubmitted: dialog.save()
    }
    Item { width: 1; height: 8 }
    Text {
        objectName: "privateCultivarNote"
        width: parent.width
        wrapMode: Text.Wrap
        text: "这个名字只会保存在这棵树上，不会加入公共栽培品种库。\n日后从列表里找到对应的栽培品种，可随时切换绑定。"
        font.pixelSize: 12
        lineHeight: 1.3
        color: OrchardTheme.grey
    }
    actions: [
        DialogButton { objectName: "privateCultivarCancel"; text: "取消"; onClicked: dialog.close() },
        DialogButton { objectName: "privateCultivarSave"; text: "保存"; filled: true; onClicked: dialog.save() }
    ]
}
