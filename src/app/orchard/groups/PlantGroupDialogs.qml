import QtQuick
import QtQuick.Controls
import Tolvane

// The questions about a group: its name when created or renamed, and whether to delete it.
// A blank name or a dismissed question changes nothing; failures of the writes are only logged.
Item {
    id: dialogs
    /// Emitted after a delete succeeded.
    signal deleted(string groupId)
    property string _groupId: ""
    property string _mode: ""

    function create() {
        _mode = "create"
        nameDialog.show("创建", "分组名称", "新建分组", "")
    }
    function rename(groupId, name) {
        if (!groupId) return
        _mode = "rename"
        _groupId = groupId
        nameDialog.show("确定", "", "重命名分组", name)
    }
    function confirmDelete(groupId, name) {
        if (!groupId) return
        _groupId = groupId
        deleteDialog.show("删除", "确定删除「" + name + "」？\n组内的植物不会被删除。", { destructive: true })
    }

    PlantGroupActions {
        id: actions
        context: OrchardContext
        onDeleted: id => dialogs.deleted(id)
    }
    AppTextInputDialog {
        id: nameDialog
        objectName: "groupNameDialog"
        cancelLabel: "取消"
        onFinished: text => {
            if (text === null || text === undefined) return
            if (dialogs._mode === "create") actions.createGroup(text)
            else actions.renameGroup(dialogs._groupId, text)
        }
    }
    AppConfirmDialog {
        id: deleteDialog
        objectName: "groupDeleteDialog"
        showTitle: true
        title: "删除分组"
        cancelLabel: "取消"
        onFinished: result => { if (result && result.confirmed) actions.deleteGroup(dialogs._groupId) }
    }
}
