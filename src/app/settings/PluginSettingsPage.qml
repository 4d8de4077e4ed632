import QtQuick
import QtQuick.Controls
import Tolvane

// The plugins page: the way to the marketplace, the start-up auto-update switch and one tile
// per installed plugin installation.
SettingsScaffold {
    id: page
    objectName: "pluginSettingsPage"
    title: "插件"
    maxWidth: 720
    fallbackRoute: "/settings"

    PluginSettingsPageModel {
        context: SettingsContext
        id: plugins
        onUninstallQuestion: (title, text) => {
            uninstallDialog.title = title
            uninstallDialog.show("卸载", text, { destructive: true })
        }
    }

    function choose(index, value, name) {
        if (value.startsWith("configure:")) openOptions(index, value.substring(10), name)
        else if (value === "update") plugins.update(index)
        else if (value === "uninstall") plugins.askUninstall(index)
    }
    function openOptions(index, serverName, name) {
        const request = plugins.optionsRequest(index, serverName)
        if (!request.pluginId) return
        const dialog = optionsComponent.createObject(page)
        dialog.finished.connect(function(saved) {
            dialog.destroy()
            if (saved === true) plugins.optionsSaved(name)
        })
        dialog.showRequest(request)
    }

    AppConfirmDialog {
        id: uninstallDialog
        objectName: "pluginUninstallDialog"
        showTitle: true
        cancelLabel: "取消"
        onFinished: result => { if (result && result.confirmed) plugins.confirmUninstall() }
    }
    Component {
        id: optionsComponent
        PluginOptionsDialog {}
    }

    SettingsGroup {
        dividerIndent: 16
        SettingsNavRow {
            objectName: "pluginMarketplaceEntry"
            title: "插件市场"
            subtitle: "浏览市场、安装社区插件"
            icon: "puzzle"
            tapAction: function() { SettingsContext.openRoute("settings_plugins_marketplace") }
        }
    }
    Item { width: 1; height: 12 }
    SettingsGroup {
        dividerIndent: 16
        Item {
            width: parent ? parent.width : 0
            height: Math.max(56, autoText.implicitHeight + 24)
            Column {
                id: autoText
                anchors.left: parent.left
                anchors.leftMargin: 16
                anchors.right: autoSwitch.left
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                Text { text: "插件自动更新"; font.pixelSize: Theme.bodySize; color: Theme.text }
                Text { width: parent.width; text: "启动时自动更新官方市场及其插件"; font.pixelSize: 12; color: Theme.mutedText; wrapMode: Text.Wrap }
            }
            Switch {
                id: autoSwitch
                objectName: "pluginAutoUpdateSwitch"
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                checked: plugins.autoUpdate
                onToggled: {
                    const wanted = checked
                    checked = Qt.binding(function() { return plugins.autoUpdate })
                    plugins.setAutoUpdate(wanted)
                }
            }
        }
    }
    Item { width: 1; height: 16 }

    Item {
        objectName: "pluginListLoading"
        visible: plugins.listState === "loading"
        width: parent.width
        height: visible ? 96 : 0
        BusyIndicator { anchors.centerIn: parent; running: parent.visible }
    }
    Text {
        objectName: "pluginListError"
        visible: plugins.listState === "error"
        width: parent.width
        height: visible ? implicitHeight : 0
        text: "加载失败：" + plugins.listError
        color: Theme.mutedText
        wrapMode: Text.Wrap
    }
    EmptyHint {
        objectName: "pluginEmptyHint"
        visible: plugins.listState === "loaded" && plugins.entries.count === 0
        text: "还没有安装插件。把插件 ZIP 包拖入对话框，对 AI 说「安装这个 skill」即可。"
    }
    Column {
        objectName: "pluginList"
        visible: plugins.listState === "loaded" && plugins.entries.count > 0
        width: parent.width
        height: visible ? implicitHeight : 0
        Text {
            text: "已安装"
            font.pixelSize: 12
            color: Theme.mutedText
            bottomPadding: 4
        }
        Repeater {
            model: plugins.entries
            PluginTile {
                required property var model
                required property int index
                pluginId: model.pluginId
                scope: model.scope
                title: model.title
                description: model.description
                enabledPlugin: model.enabled
                menu: model.menu
                onToggled: value => plugins.toggle(index, value)
                onChosen: value => page.choose(index, value, model.name)
            }
        }
    }
    Item { width: 1; height: 40 }
}
