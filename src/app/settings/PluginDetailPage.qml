import QtQuick
import QtQuick.Controls
import QtQml.Models
import Tolvane

// One plugin of one marketplace: where it comes from, version, author, licence, description,
// dependencies and declared components; "安装" when not installed, else its status and a menu
// to update, switch or uninstall it. Shown on top of the marketplace page; `closed` leaves it.
SettingsScaffold {
    id: page
    objectName: "pluginDetailPage"
    property alias marketplaceName: detail.marketplaceName
    property alias pluginId: detail.pluginId
    signal closed()
    title: detail.title
    maxWidth: 720
    fallbackRoute: "/settings"
    leaveAction: function() { page.closed() }

    PluginDetailPageModel {
        context: SettingsContext
        id: detail
        onOptionsPromptsReady: requests => prompts.start(requests)
        onCloseRequested: page.closed()
    }
    PluginOptionsPrompts { id: prompts }
    AppConfirmDialog {
        id: uninstallDialog
        objectName: "pluginDetailUninstallDialog"
        showTitle: true
        cancelLabel: "取消"
        onFinished: result => { if (result && result.confirmed) detail.uninstall() }
    }

    function choose(value) {
        if (value === "update") detail.update()
        else if (value === "toggle") detail.toggle()
        else if (value === "uninstall") {
            uninstallDialog.title = "卸载 " + detail.title
            uninstallDialog.show("卸载", "确认卸载该插件？其技能将从对话中移除。", { destructive: true })
        }
    }

    actions: [
        Text {
            objectName: "pluginDetailStatus"
            visible: detail.found && detail.installed
            anchors.verticalCenter: parent ? parent.verticalCenter : undefined
            text: detail.enabled ? "已启用" : "已停用"
            font.pixelSize: 13
            color: detail.enabled ? Theme.strongGreen : Theme.mutedText
        },
        AppToolButton {
            objectName: "pluginDetailMore"
            visible: detail.found
            text: SettingsContext.glyph("more")
            onClicked: detailMenu.open()
            AppMenu {
                id: detailMenu
                y: parent.height
                Instantiator {
                    model: detail.installed
                           ? [{ label: "更新", value: "update", destructive: false },
                              { label: detail.enabled ? "停用" : "启用", value: "toggle", destructive: false },
                              { label: "卸载", value: "uninstall", destructive: true }]
                           : []
                    delegate: ContextMenuItem {
                        required property var modelData
                        objectName: "pluginDetailMenu_" + modelData.value
                        text: modelData.label
                        textColor: modelData.destructive ? Theme.error : Theme.text
                        onTriggered: page.choose(modelData.value)
                    }
                    onObjectAdded: (index, object) => detailMenu.insertItem(index, object)
                    onObjectRemoved: (index, object) => detailMenu.removeItem(object)
                }
            }
        }
    ]

    Text {
        objectName: "pluginNotFound"
        visible: !detail.found
        width: parent.width
        height: visible ? 200 : 0
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        text: "插件未找到"
        color: Theme.mutedText
    }
    Column {
        objectName: "pluginMetaSection"
        visible: detail.found
        width: parent.width
        height: visible ? implicitHeight : 0
        spacing: 6
        Repeater {
            model: detail.metaRows
            Row {
                required property var modelData
                spacing: 12
                Text { textFormat: Text.PlainText; width: 64; text: modelData.label; font.pixelSize: 13; color: Theme.mutedText }
                Text { textFormat: Text.PlainText; objectName: "pluginMeta_" + modelData.label; text: modelData.value; font.pixelSize: 13; color: Theme.text }
            }
        }
        Text {
            objectName: "pluginDetailDescription"
            textFormat: Text.PlainText
            visible: detail.description.length > 0
            width: parent.width
            topPadding: 6
            text: detail.description
            font.pixelSize: 13
            color: Theme.mutedText
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "pluginDetailDependencies"
            textFormat: Text.PlainText
            visible: detail.dependenciesLine.length > 0
            width: parent.width
            text: detail.dependenciesLine
            font.pixelSize: 12
            color: Theme.mutedText
            wrapMode: Text.Wrap
        }
    }
    Column {
        objectName: "pluginComponentsSection"
        visible: detail.found
        width: parent.width
        height: visible ? implicitHeight : 0
        topPadding: 16
        spacing: 4
        Text { text: "组件"; font.pixelSize: 12; color: Theme.mutedText }
        Text { textFormat: Text.PlainText; objectName: "pluginComponentsLine"; width: parent.width; text: detail.componentsLine; font.pixelSize: 13; color: Theme.text; wrapMode: Text.Wrap }
        Text {
            visible: detail.componentsNote
            width: parent.width
            text: "输出风格组件暂不会被激活"
            font.pixelSize: 12
            color: Theme.mutedText
            wrapMode: Text.Wrap
        }
    }
    Item { width: 1; height: 20; visible: detail.found && !detail.installed }
    FilledButton {
        objectName: "pluginDetailInstall"
        visible: detail.found && !detail.installed
        enabled: !detail.installing
        text: detail.installing ? "安装中…" : "⤓ 安装"
        onClicked: detail.install()
    }
    Item { width: 1; height: 40 }
}
