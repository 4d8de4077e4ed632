import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvane

// Creates a care task of the user's own or edits a manual task: title, notes, due date, repeat
// interval and tree. `show(task)` opens it (none: a new task); it closes once the task is saved.
PlantSheet {
    id: sheet
    objectName: "manualTaskEditorSheet"
    heightFraction: 0
    property string taskId: ""
    property date dueDate: new Date()
    /// Days; 0 for none. An interval no choice offers stays until the user picks one.
    property int repeatEveryDays: 0
    property string treeId: ""
    readonly property bool editing: taskId !== ""
    readonly property var repeatChoices: [
        { label: "不重复", days: 0 }, { label: "每天", days: 1 }, { label: "每 3 天", days: 3 }, { label: "每周", days: 7 },
        { label: "每两周", days: 14 }, { label: "每月", days: 30 }, { label: "每季度", days: 90 }
    ]

    ManualTaskEditorModel { id: editor; context: OrchardContext; onSaved: sheet.close() }

    function show(task) {
        editor.discard()
        taskId = task && task.id ? task.id : ""
        titleField.text = task ? task.title : ""
        notesField.text = task && task.notes ? task.notes : ""
        dueDate = task && task.dueDate ? parseDay(task.dueDate) : new Date()
        repeatEveryDays = task && task.repeatEveryDays ? task.repeatEveryDays : 0
        treeId = task && task.treeId ? task.treeId : ""
        open()
        titleField.forceActiveFocus()
    }
    onClosed: editor.discard()

    function dateText(d) {
        return d.getFullYear() + "-" + String(d.getMonth() + 1).padStart(2, "0") + "-" + String(d.getDate()).padStart(2, "0")
    }
    function parseDay(text) {
        const p = text.split("-")
        return new Date(Number(p[0]), Number(p[1]) - 1, Number(p[2]))
    }
    function indexOfRepeat() {
        for (let i = 0; i < repeatChoices.length; ++i) if (repeatChoices[i].days === repeatEveryDays) return i
        return -1
    }
    // The picker's place of the task's tree ("" is "none"); reading `count` re-reads it once the
    // trees have loaded.
    function indexOfTree() {
        return editor.treeChoices.count > 0 ? editor.treeChoices.indexOfKey(treeId) : -1
    }

    ColumnLayout {
        width: parent.width
        spacing: 12
        RowLayout {
            Layout.fillWidth: true
            Text {
                Layout.fillWidth: true
                text: sheet.editing ? "编辑任务" : "新建任务"
                font.pixelSize: 17
                font.bold: true
                color: Theme.text
            }
            AppToolButton {
                objectName: "editorClose"
                text: "close"
                font.family: Theme.iconFont
                font.pixelSize: 20
                onClicked: sheet.close()
            }
        }
        Column {
            Layout.fillWidth: true
            spacing: 4
            Text { text: "任务标题"; font.pixelSize: 12; color: OrchardTheme.grey }
            TextField {
                id: titleField
                objectName: "taskTitleField"
                width: parent.width
                placeholderText: "例如：给嘉宝果换盆"
                onTextEdited: if (editor.errorText !== "") editor.errorText = ""
                onAccepted: notesField.forceActiveFocus()
            }
            Text {
                objectName: "taskEditorError"
                visible: editor.errorText !== ""
                text: editor.errorText
                color: OrchardTheme.red
                font.pixelSize: 12
            }
        }
        Column {
            Layout.fillWidth: true
            spacing: 4
            Text { text: "备注（可选）"; font.pixelSize: 12; color: OrchardTheme.grey }
            TextArea {
                id: notesField
                objectName: "taskNotesField"
                width: parent.width
                height: Math.max(implicitHeight, 56)
                wrapMode: TextEdit.Wrap
                background: Rectangle { border.color: OrchardTheme.line; radius: 6 }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Text { Layout.preferredWidth: 80; text: "截止日期"; color: Theme.text }
            Text {
                objectName: "taskDueDate"
                Layout.fillWidth: true
                text: sheet.dateText(sheet.dueDate)
                color: OrchardTheme.green
                font.bold: true
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: {
                        const now = new Date()
                        datePicker.show(sheet.dueDate, new Date(now.getTime() - 30 * 86400000), new Date(now.getTime() + 1095 * 86400000))
                    }
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Text { Layout.preferredWidth: 80; text: "重复"; color: Theme.text }
            ComboBox {
                objectName: "taskRepeat"
                Layout.fillWidth: true
                model: sheet.repeatChoices.map(c => c.label)
                currentIndex: sheet.indexOfRepeat()
                onActivated: index => sheet.repeatEveryDays = sheet.repeatChoices[index].days
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Text { Layout.preferredWidth: 80; text: "关联植物"; color: Theme.text }
            ComboBox {
                objectName: "taskTree"
                Layout.fillWidth: true
                model: editor.treeChoices
                textRole: "label"
                valueRole: "id"
                currentIndex: sheet.indexOfTree()
                onActivated: index => sheet.treeId = editor.treeChoices.get(index).id
            }
        }
        Button {
            objectName: "taskSaveButton"
            Layout.fillWidth: true
            text: sheet.editing ? "保存" : "创建"
            enabled: !editor.saving
            highlighted: true
            onClicked: editor.save(sheet.taskId, titleField.text, notesField.text, sheet.dateText(sheet.dueDate), sheet.repeatEveryDays, sheet.treeId)
        }
    }

    ZhDatePicker {
        id: datePicker
        onPicked: date => sheet.dueDate = date
    }
}
