import QtQuick
import QtQuick.Controls
import Tolvane

// Shows the page of the router's current location; a fresh page object whenever the router
// asks for one (moving between two conversations keeps the same main page).
Item {
    id: root
    objectName: "routerView"
    readonly property var router: Shell.router
    property int serial: router.pageSerial

    function componentFor(page) {
        if (page === "MainPage") return mainPage
        if (page === "LoginPage") return loginPage
        if (page === "QrScanLoginPage") return qrScanPage
        if (page === "ErrorPage") return errorPage
        if (page === "SettingsPage") return settingsPage
        if (page === "SettingsModelsPage") return settingsModelsPage
        if (page === "CreditsSettingsPage") return creditsSettingsPage
        if (page === "McpSettingsPage") return mcpSettingsPage
        if (page === "PluginSettingsPage") return pluginSettingsPage
        if (page === "PluginMarketplacePage") return pluginMarketplacePage
        if (page === "RemoteSettingsPage") return remoteSettingsPage
        if (page === "PermissionSettingsPage") return permissionSettingsPage
        if (page === "HooksSettingsPage") return hooksSettingsPage
        if (page === "AiChatSettingsPage") return aiChatSettingsPage
        if (page === "AppGeneralSettingsPage") return appGeneralSettingsPage
        if (page === "DisplaysSettingsPage") return displaysSettingsPage
        if (page === "AccountSettingsPage") return accountSettingsPage
        if (page === "AboutSettingsPage") return aboutSettingsPage
        if (page === "LicensesPage") return licensesPage
        if (page === "WhatsNewPage") return whatsNewPage
        if (page === "PersonaSettingsPage") return personaSettingsPage
        if (page === "DomainSettingsPage") return domainSettingsPage
        if (page === "AgentsSettingsPage") return agentsSettingsPage
        if (page === "AgentDetailPage") return agentDetailPage
        if (page === "WorkEnvironmentDeploymentPage") return workEnvironmentPage
        if (page === "DevToolkitPage") return devToolkitPage
        if (page === "GeneralEpisodesPage") return generalEpisodesPage
        if (page === "CookingRecipeLibraryPage") return cookingRecipesPage
        if (page === "KitchenAppliancesPage") return kitchenAppliancesPage
        if (page === "CondimentInventoryPage") return condimentInventoryPage
        if (page === "CookingRecipeDetailPage") return cookingDetailPage
        if (friendPages[page]) return friendPages[page]
        if (bundlePages[page]) return bundlePages[page]
        if (page === "PlantLibraryPage") return plantLibraryPage
        if (page === "TreeDetailPage") return treeDetailPage
        if (page === "RecipeDetailPage") return recipeDetailPage
        if (page === "RecipeBrowserPage") return recipeBrowserPage
        if (page === "RecipeEditorPage") return recipeEditorPage
        if (page === "DailyTasksPage") return dailyTasksPage
        if (page === "CareLogsTab") return careLogsTab
        if (page === "PlantGroupDetailPage") return plantGroupDetailPage
        if (page === "PestTreatmentDetailPage") return pestTreatmentPage
        if (router.currentTitle !== "") return framedPage
        return placeholderPage
    }

    readonly property var friendPages: ({
        ContactsPage: contactsPage, NewFriendsPage: newFriendsPage, FriendSearchPage: friendSearchPage,
        FriendProfilePage: friendProfilePage, FriendRequestPage: friendRequestPage, EditRemarkPage: editRemarkPage,
        FriendInfoDetailPage: friendInfoPage, FriendChatPage: friendChatPage
    })
    readonly property var bundlePages: ({
        ProtocolBundleBrowserPage: bundleBrowserPage, ProtocolBundleDetailPage: bundleDetailPage,
        ProtocolBundleEditorPage: bundleEditorPage, MyProtocolBundlesPage: myBundlesPage
    })
    Component { id: bundleBrowserPage; ProtocolBundleBrowserPage { treeId: root.router.params.treeId || "" } }
    Component { id: bundleDetailPage; ProtocolBundleDetailPage { bundleId: root.router.params.id || ""; treeId: root.router.params.treeId || "" } }
    Component { id: bundleEditorPage; ProtocolBundleEditorPage { bundleId: root.router.params.bundleId || "" } }
    Component { id: myBundlesPage; MyProtocolBundlesPage {} }
    Component { id: plantLibraryPage; PlantLibraryPage {} }
    // Pages that show web pages (the tree's map, the editor's preview) load through
    // WebEngineViews, which starts the web engine first.
    Component {
        id: treeDetailPage
        Loader {
            Component.onCompleted: setSource(WebEngineViews.load(Qt.resolvedUrl("orchard/TreeDetailPage.qml")),
                                             { treeId: root.router.params.id || "" })
        }
    }
    Component { id: recipeDetailPage; RecipeDetailPage { recipeId: root.router.params.id || ""; kind: root.router.params.kind || ""; treeId: root.router.params.treeId || "" } }
    Component { id: recipeBrowserPage; RecipeBrowserPage { kind: root.router.params.kind || ""; treeId: root.router.params.treeId || "" } }
    Component { id: recipeEditorPage; RecipeEditorPage { kind: root.router.params.kind || ""; recipeId: root.router.params.recipeId || ""; treeId: root.router.params.treeId || "" } }
    Component { id: dailyTasksPage; DailyTasksPage {} }
    Component { id: careLogsTab; CareLogsTab {} }
    Component { id: plantGroupDetailPage; PlantGroupDetailPage { groupId: root.router.params.id || "" } }
    Component {
        id: pestTreatmentPage
        PestTreatmentDetailPage { treatmentId: root.router.params.id || ""; reportId: root.router.params.reportId || ""; treeId: root.router.params.treeId || "" }
    }
    Component { id: friendChatPage; FriendChatPage { friendId: root.router.params.friendId || "" } }
    Component { id: contactsPage; ContactsPage {} }
    Component { id: newFriendsPage; NewFriendsPage {} }
    Component { id: friendSearchPage; FriendSearchPage {} }
    Component { id: friendProfilePage; FriendProfilePage {} }
    Component { id: friendRequestPage; FriendRequestPage {} }
    Component { id: editRemarkPage; EditRemarkPage {} }
    Component { id: friendInfoPage; FriendInfoDetailPage {} }

    onSerialChanged: {
        loader.sourceComponent = undefined
        loader.sourceComponent = componentFor(router.currentPage)
    }

    Loader {
        id: loader
        objectName: "pageLoader"
        anchors.fill: parent
        sourceComponent: root.componentFor(root.router.currentPage)
        onLoaded: Shell.setPageShown(true)
    }

    Component {
        id: mainPage
        SettingsReadyGate {
            MainPage {
                anchors.fill: parent
                conversationId: root.router.params.conversationId || ""
            }
        }
    }
    Component {
        id: loginPage
        LoginPage {}
    }
    Component {
        id: qrScanPage
        QrScanLoginPage {}
    }
    Component {
        id: errorPage
        ErrorPage {
            errorText: root.router.errorText
        }
    }
    Component {
        id: settingsPage
        SettingsPage {}
    }
    Component {
        id: settingsModelsPage
        SettingsModelsPage {}
    }
    Component {
        id: creditsSettingsPage
        CreditsSettingsPage {}
    }
    Component {
        id: mcpSettingsPage
        McpSettingsPage {}
    }
    Component {
        id: pluginSettingsPage
        PluginSettingsPage {}
    }
    Component {
        id: pluginMarketplacePage
        PluginMarketplacePage {}
    }
    Component {
        id: remoteSettingsPage
        RemoteSettingsPage {}
    }
    Component {
        id: permissionSettingsPage
        PermissionSettingsPage {}
    }
    Component {
        id: hooksSettingsPage
        HooksSettingsPage {}
    }
    Component {
        id: aiChatSettingsPage
        AiChatSettingsPage {}
    }
    Component {
        id: appGeneralSettingsPage
        AppGeneralSettingsPage {}
    }
    Component {
        id: displaysSettingsPage
        Loader { source: WebEngineViews.load(Qt.resolvedUrl("settings/DisplaysSettingsPage.qml")) }
    }
    Component {
        id: accountSettingsPage
        AccountSettingsPage {}
    }
    Component {
        id: aboutSettingsPage
        AboutSettingsPage {}
    }
    Component {
        id: licensesPage
        LicensesPage {}
    }
    Component {
        id: whatsNewPage
        WhatsNewPage {}
    }
    Component {
        id: personaSettingsPage
        PersonaSettingsPage {}
    }
    Component {
        id: domainSettingsPage
        DomainSettingsPage {}
    }
    Component {
        id: agentsSettingsPage
        AgentsSettingsPage {}
    }
    Component {
        id: agentDetailPage
        AgentDetailPage {}
    }
    Component {
        id: workEnvironmentPage
        WorkEnvironmentDeploymentPage {}
    }
    Component {
        id: devToolkitPage
        DevToolkitPage {}
    }
    Component { id: generalEpisodesPage; GeneralEpisodesPage {} }
    Component { id: cookingRecipesPage; CookingRecipeLibraryPage { tab: "recipes" } }
    Component { id: kitchenAppliancesPage; CookingRecipeLibraryPage { tab: "appliances" } }
    Component { id: condimentInventoryPage; CookingRecipeLibraryPage { tab: "condiments" } }
    Component { id: cookingDetailPage; CookingRecipeDetailPage { recipeId: root.router.params.id || "" } }
    Component {
        id: framedPage
        PageFrame {
            title: root.router.currentTitle
            PlaceholderPage {
                anchors.fill: parent
                pageName: root.router.currentPage
                showBack: false
            }
        }
    }
    Component {
        id: placeholderPage
        PlaceholderPage {
            pageName: root.router.currentPage
        }
    }
}
