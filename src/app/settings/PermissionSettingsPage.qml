import QtQuick
import QtQuick.Controls
import Tolvane

// The permissions page: the default mode (with the auto-mode opt-in), the auto-mode denials and
// rules when that feature is on, the global, project and session rule groups with their
// unreachable-rule marks, and the working directories.
SettingsScaffold {
    id: page
    objectName: "permissionSettingsPage"
    title: "权限规则"
    maxWidth: 720
    fallbackRoute: "/settings"
    /// The search text of each group, kept while the groups are rebuilt.
    property var queries: ({})

    actions: [
        AppHelpIcon {
            objectName: "permissionHelp"
            size: 18
            anchors.verticalCenter: parent ? parent.verticalCenter : undefined
            message: perms.helpText
        }
    ]

    PermissionSettingsPageModel {
        context: SettingsContext
        id: perms
        onBypassModeConfirmationNeeded: bypassConfirm.show("我已了解，启用",
            "Bypass 模式下，所有操作都不再询问，全部直接放行（需要你亲自回答的问题除外）。\n\n只有电脑版能开启；请只在可信的项目中使用。")
        onAutoModeConfirmationNeeded: autoConfirm.show("我已了解，启用",
            "Auto 模式下，本来需要你逐条确认的操作会交给一个小型 AI 分类器自动判定放行或拒绝，不再弹确认卡。\n\n分类器可能误判：放行危险操作，或拦下正常操作。请只在可信的项目中开启。")
    }
    AppConfirmDialog {
        id: bypassConfirm
        objectName: "bypassModeConfirmDialog"
        title: "启用 Bypass 模式？"
        showTitle: true
        cancelLabel: "取消"
        onFinished: result => { if (result && result.confirmed) perms.confirmBypassMode() }
    }
    AppConfirmDialog {
        id: autoConfirm
        objectName: "autoModeConfirmDialog"
        title: "启用 Auto 模式？"
        showTitle: true
        cancelLabel: "取消"
        onFinished: result => { if (result && result.confirmed) perms.confirmAutoMode() }
    }
    PermissionRuleEditorDialog {
        id: editor
        pageModel: perms
    }

    PermissionSectionHeader { title: "模式" }
    Row {
        objectName: "modeControl"
        spacing: 0
        Repeater {
            model: perms.modeSegments
            delegate: Rectangle {
                required property var modelData
                readonly property bool selected: perms.selectedMode === modelData.value
                objectName: "modeSegment_" + modelData.value
                width: 120; height: 34
                color: selected ? Theme.primaryContainer : Theme.card
                border.width: 1
                border.color: Theme.border
                Text { anchors.centerIn: parent; text: parent.modelData.label; font.pixelSize: 13; color: Theme.text }
                MouseArea { anchors.fill: parent; onClicked: perms.pickMode(parent.modelData.value) }
            }
        }
    }
    Text {
        objectName: "sessionModeNote"
        visible: text !== ""
        topPadding: 6
        text: perms.sessionModeNote
        font.pixelSize: 12
        color: Theme.mutedText
    }

    Column {
        objectName: "autoModeSections"
        visible: perms.autoModeEnabled
        width: parent.width
        height: visible ? implicitHeight : 0
        spacing: 6
        PermissionSectionHeader { title: "最近的 Auto 模式拒绝" }
        Rectangle {
            width: parent.width
            height: denialColumn.implicitHeight + 20
            radius: 10
            color: Theme.card
            border.width: 1
            border.color: Theme.border
            Column {
                id: denialColumn
                x: 12; y: 10
                width: parent.width - 24
                spacing: 8
                Text {
                    visible: perms.denials.count === 0
                    text: "本次运行还没有被 Auto 模式拦下的操作。"
                    font.pixelSize: 12
                    color: Theme.mutedText
                }
                Repeater {
                    model: perms.denials
                    delegate: Column {
                        required property var model
                        width: denialColumn.width
                        Item {
                            width: parent.width
                            height: denialTitle.implicitHeight
                            Text { id: denialTitle; width: parent.width - age.width - 8; text: model.title; elide: Text.ElideRight; font.pixelSize: 13; color: Theme.text }
                            Text { id: age; anchors.right: parent.right; text: model.age; font.pixelSize: 11; color: Theme.mutedText }
                        }
                        Text { width: parent.width; text: model.reason; font.pixelSize: 11; color: Theme.mutedText; maximumLineCount: 2; elide: Text.ElideRight; wrapMode: Text.Wrap }
                    }
                }
            }
        }
        PermissionSectionHeader { title: "Auto 模式规则" }
        Repeater {
            id: autoFields
            model: [{ key: "allow", label: "安全放行（每行一条，填了就替换内置默认）", hint: "例：rm -rf dist/ 是本仓库的常规清理", text: perms.autoAllowText },
                    { key: "softDeny", label: "视为危险（每行一条，填了就替换内置默认）", hint: "例：禁止改动 production 分支", text: perms.autoSoftDenyText },
                    { key: "environment", label: "环境说明（每行一条，填了就替换内置默认）", hint: "例：这个仓库是生产环境", text: perms.autoEnvironmentText }]
            delegate: Column {
                required property var modelData
                property alias fieldText: area.text
                width: parent ? parent.width : 0
                spacing: 2
                Text { text: modelData.label; font.pixelSize: 12; color: Theme.secondaryText }
                ScrollView {
                    width: parent.width
                    height: Math.min(Math.max(area.implicitHeight, 2 * 20 + 12), 4 * 20 + 12)
                    TextArea {
                        id: area
                        objectName: "autoRule_" + modelData.key
                        text: modelData.text
                        placeholderText: modelData.hint
                        wrapMode: TextEdit.Wrap
                        selectByMouse: true
                        background: Rectangle { radius: 6; color: Theme.card; border.width: 1; border.color: Theme.border }
                    }
                }
            }
        }
        Item {
            width: parent.width
            height: saveAuto.height
            FilledButton {
                id: saveAuto
                objectName: "autoRulesSave"
                anchors.right: parent.right
                text: "保存"
                onClicked: perms.saveAutoRules(autoFields.itemAt(0).fieldText, autoFields.itemAt(1).fieldText, autoFields.itemAt(2).fieldText)
            }
        }
    }

    Repeater {
        model: perms.groups
        delegate: PermissionRulesGroup {
            required property var model
            info: model
            pageModel: perms
            query: page.queries[info.key] || ""
            onQueryEdited: q => { const next = Object.assign({}, page.queries); next[info.key] = q; page.queries = next }
            addAction: function() { editor.openFor(info.key, perms.scopeLabel(info.key), "", "") }
            editAction: function(text, bucket) { editor.openFor(info.key, perms.scopeLabel(info.key), text, bucket) }
            trailingLabel: info.key === "session" ? "清空" : ""
            trailingEnabled: perms.sessionClearable
            onTrailingClicked: perms.clearSession()
        }
    }

    PermissionSectionHeader {
        title: "工作目录"
        addAction: function() {
            const folder = CodingProjects.pickFolder()
            if (folder.length > 0) perms.addDirectory(folder)
        }
    }
    Rectangle {
        objectName: "directoriesCard"
        width: parent.width
        height: dirColumn.implicitHeight
        radius: 10
        color: Theme.card
        border.width: 1
        border.color: Theme.border
        Column {
            id: dirColumn
            width: parent.width
            Repeater {
                model: perms.directories
                delegate: Item {
                    required property var model
                    required property int index
                    width: dirColumn.width
                    height: 36
                    Rectangle { visible: index > 0; width: parent.width; height: 1; color: Theme.border }
                    Row {
                        x: 12
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 10
                        Rectangle {
                            width: 52; height: 20; radius: 4
                            color: Theme.highestContainer
                            Text { anchors.centerIn: parent; text: model.label; font.pixelSize: 11; font.weight: Font.DemiBold; color: Theme.secondaryText }
                        }
                        Text { width: dirColumn.width - 118; text: model.path; font.family: "monospace"; font.pixelSize: 12; color: Theme.text; elide: Text.ElideRight }
                    }
                    HoverHandler { id: dirHover }
                    AppToolButton {
                        objectName: "directoryRemove_" + index
                        visible: model.removable
                        anchors.right: parent.right
                        anchors.rightMargin: 6
                        anchors.verticalCenter: parent.verticalCenter
                        width: 24; height: 24
                        text: "✕"
                        font.pixelSize: 11
                        opacity: dirHover.hovered ? 1 : 0
                        enabled: dirHover.hovered
                        Behavior on opacity { NumberAnimation { duration: 120 } }
                        onClicked: perms.removeDirectory(model.path)
                    }
                }
            }
        }
    }
    Item { width: 1; height: 40 }
}
