import QtQuick
import QtQuick.Controls
import Tolvane

// The marketplace page: the marketplaces and presets, a search over the selected catalogue,
// installing plugins, and a plugin's detail page on top when a card is tapped.
SettingsScaffold {
    id: page
    objectName: "pluginMarketplacePage"
    title: "插件市场"
    maxWidth: 720
    fallbackRoute: "/settings"
    body: Component {
        Item {
            anchors.fill: parent
            Column {
                id: column
                x: 20
                y: 12
                width: parent.width - 40
                height: parent.height - 12
                spacing: 8
                PluginMarketplaceTabBar {
                    marketplaces: market.marketplaces
                    presets: market.presets
                    hasSelection: market.selection !== ""
                    autoUpdate: market.selectedAutoUpdate
                    onSelectRequested: name => market.select(name)
                    onAddRequested: page.openAddDialog()
                    onPresetRequested: input => market.addMarketplace(input)
                    onRefreshRequested: market.refreshMarketplace(market.selection)
                    onRemoveRequested: page.confirmRemove(market.selection)
                    onAutoUpdateRequested: value => market.setAutoUpdate(market.selection, value)
                }
                AppTextField {
                    objectName: "pluginSearchField"
                    width: parent.width
                    hint: "搜索插件…"
                    onEdited: text => market.query = text
                }
                Item {
                    width: parent.width
                    height: parent.height - y
                    EmptyHint {
                        objectName: "noMarketplaceHint"
                        visible: market.selection === ""
                        text: "还没有添加插件市场。点上方「Zazova Code 官方镜像」一键添加，或点「+」添加自定义市场（支持 owner/repo、git 地址、https JSON/zip、本地路径）。"
                    }
                    Text {
                        objectName: "noMatchingPlugins"
                        anchors.centerIn: parent
                        visible: market.selection !== "" && market.plugins.count === 0
                        text: "没有匹配的插件"
                        color: Theme.mutedText
                    }
                    ListView {
                        objectName: "pluginCatalogList"
                        anchors.fill: parent
                        visible: market.selection !== "" && market.plugins.count > 0
                        clip: true
                        model: market.plugins
                        boundsBehavior: Flickable.StopAtBounds
                        ScrollBar.vertical: ScrollBar {}
                        delegate: PluginCard {
                            required property var model
                            width: ListView.view.width
                            pluginId: model.pluginId
                            name: model.name
                            description: model.description
                            installed: model.installed
                            enabledPlugin: model.enabled
                            installing: model.installing
                            onTapped: page.openDetail(market.selection, model.pluginId)
                            onInstallRequested: market.install(model.pluginId)
                        }
                    }
                }
            }
        }
    }

    PluginMarketplacePageModel {
        context: SettingsContext
        id: market
        onOptionsPromptsReady: requests => prompts.start(requests)
    }
    PluginOptionsPrompts { id: prompts }

    function openAddDialog() {
        const dialog = addComponent.createObject(page)
        dialog.finished.connect(function(input) {
            dialog.destroy()
            if (input !== null && input !== undefined && String(input).trim().length > 0) market.addMarketplace(input)
        })
        dialog.open()
    }
    function confirmRemove(name) {
        removeDialog.marketplace = name
        removeDialog.title = "移除市场 " + name
        removeDialog.show("移除", "将停用并卸载该市场下的所有插件，然后移除市场。", { destructive: true })
    }
    function openDetail(marketplace, pluginId) {
        detail.marketplace = marketplace
        detail.pluginId = pluginId
        detail.active = true
    }

    Component {
        id: addComponent
        PluginAddMarketplaceDialog {}
    }
    AppConfirmDialog {
        id: removeDialog
        objectName: "removeMarketplaceDialog"
        property string marketplace: ""
        showTitle: true
        cancelLabel: "取消"
        onFinished: result => { if (result && result.confirmed) market.removeMarketplace(marketplace) }
    }

    // The detail page covers this page while it is open; leaving it comes back here.
    Loader {
        id: detail
        objectName: "pluginDetailLoader"
        property string marketplace: ""
        property string pluginId: ""
        parent: page
        anchors.fill: parent
        z: 10
        active: false
        sourceComponent: PluginDetailPage {
            marketplaceName: detail.marketplace
            pluginId: detail.pluginId
            onClosed: {
                detail.active = false
                market.refresh()
            }
        }
    }
}
