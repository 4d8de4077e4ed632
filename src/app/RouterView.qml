import QtQuick
import QtQuick.Controls
import Tolvane

// Shows the page of the router's current location; a fresh page object whenever the router
// asks for one (moving between two conversations keeps the same main page). Each page is a
// file loaded when it is shown, so that pages never opened (and the modules they import) are
// never compiled: the login page does not carry the whole application.
Item {
    id: root
    objectName: "routerView"
    readonly property var router: Shell.router
    property int serial: router.pageSerial

    // [file, initial properties] of a page, or null for the pages made here.
    function pageFile(page) {
        const p = router.params
        switch (page) {
        case "LoginPage": return ["LoginPage.qml", {}]
        case "QrScanLoginPage": return ["QrScanLoginPage.qml", {}]
        case "ErrorPage": return ["ErrorPage.qml", { errorText: router.errorText }]
        case "SettingsPage": return ["settings/SettingsPage.qml", {}]
        case "SettingsModelsPage": return ["settings/SettingsModelsPage.qml", {}]
        case "CreditsSettingsPage": return ["settings/CreditsSettingsPage.qml", {}]
        case "McpSettingsPage": return ["settings/McpSettingsPage.qml", {}]
        case "PluginSettingsPage": return ["settings/PluginSettingsPage.qml", {}]
        case "PluginMarketplacePage": return ["settings/PluginMarketplacePage.qml", {}]
        case "RemoteSettingsPage": return ["settings/RemoteSettingsPage.qml", {}]
        case "PermissionSettingsPage": return ["settings/PermissionSettingsPage.qml", {}]
        case "HooksSettingsPage": return ["settings/HooksSettingsPage.qml", {}]
        case "AiChatSettingsPage": return ["settings/AiChatSettingsPage.qml", {}]
        case "AppGeneralSettingsPage": return ["settings/AppGeneralSettingsPage.qml", {}]
        case "DisplaysSettingsPage": return ["settings/DisplaysSettingsPage.qml", {}]
        case "AccountSettingsPage": return ["settings/AccountSettingsPage.qml", {}]
        case "AboutSettingsPage": return ["settings/AboutSettingsPage.qml", {}]
        case "LicensesPage": return ["settings/LicensesPage.qml", {}]
        case "WhatsNewPage": return ["settings/WhatsNewPage.qml", {}]
        case "PersonaSettingsPage": return ["settings/PersonaSettingsPage.qml", {}]
        case "DomainSettingsPage": return ["settings/DomainSettingsPage.qml", {}]
        case "AgentsSettingsPage": return ["settings/AgentsSettingsPage.qml", {}]
        case "AgentDetailPage": return ["settings/AgentDetailPage.qml", {}]
        case "WorkEnvironmentDeploymentPage": return ["workbench/WorkEnvironmentDeploymentPage.qml", {}]
        case "DevToolkitPage": return ["workbench/DevToolkitPage.qml", {}]
        case "GeneralEpisodesPage": return ["general/GeneralEpisodesPage.qml", {}]
        case "CookingRecipeLibraryPage": return ["cooking/CookingRecipeLibraryPage.qml", { tab: "recipes" }]
        case "KitchenAppliancesPage": return ["cooking/CookingRecipeLibraryPage.qml", { tab: "appliances" }]
        case "CondimentInventoryPage": return ["cooking/CookingRecipeLibraryPage.qml", { tab: "condiments" }]
        case "CookingRecipeDetailPage": return ["cooking/CookingRecipeDetailPage.qml", { recipeId: p.id || "" }]
        case "ContactsPage": return ["friend_chat/ContactsPage.qml", {}]
        case "NewFriendsPage": return ["friend_chat/NewFriendsPage.qml", {}]
        case "FriendSearchPage": return ["friend_chat/FriendSearchPage.qml", {}]
        case "FriendProfilePage": return ["friend_chat/FriendProfilePage.qml", {}]
        case "FriendRequestPage": return ["friend_chat/FriendRequestPage.qml", {}]
        case "EditRemarkPage": return ["friend_chat/EditRemarkPage.qml", {}]
        case "FriendInfoDetailPage": return ["friend_chat/FriendInfoDetailPage.qml", {}]
        case "FriendChatPage": return ["friend_chat/FriendChatPage.qml", { friendId: p.friendId || "" }]
        case "ProtocolBundleBrowserPage": return ["orchard/bundles/ProtocolBundleBrowserPage.qml", { treeId: p.treeId || "" }]
        case "ProtocolBundleDetailPage": return ["orchard/bundles/ProtocolBundleDetailPage.qml", { bundleId: p.id || "", treeId: p.treeId || "" }]
        case "ProtocolBundleEditorPage": return ["orchard/bundles/ProtocolBundleEditorPage.qml", { bundleId: p.bundleId || "" }]
        case "MyProtocolBundlesPage": return ["orchard/bundles/MyProtocolBundlesPage.qml", {}]
        case "PlantLibraryPage": return ["orchard/PlantLibraryPage.qml", {}]
        case "TreeDetailPage": return ["orchard/TreeDetailPage.qml", { treeId: p.id || "" }]
        case "RecipeDetailPage": return ["orchard/recipes/RecipeDetailPage.qml", { recipeId: p.id || "", kind: p.kind || "", treeId: p.treeId || "" }]
        case "RecipeBrowserPage": return ["orchard/recipes/RecipeBrowserPage.qml", { kind: p.kind || "", treeId: p.treeId || "" }]
        case "RecipeEditorPage": return ["orchard/recipes/RecipeEditorPage.qml", { kind: p.kind || "", recipeId: p.recipeId || "", treeId: p.treeId || "" }]
        case "DailyTasksPage": return ["orchard/care/DailyTasksPage.qml", {}]
        case "CareLogsTab": return ["orchard/care/CareLogsTab.qml", {}]
        case "PlantGroupDetailPage": return ["orchard/groups/PlantGroupDetailPage.qml", { groupId: p.id || "" }]
        case "PestTreatmentDetailPage": return ["orchard/pests/PestTreatmentDetailPage.qml", { treatmentId: p.id || "", reportId: p.reportId || "", treeId: p.treeId || "" }]
        }
        return null
    }
    // Pages that show web pages (the editor's preview, the tree's map) load through
    // WebEngineViews, which starts the web engine first.
    readonly property var webPages: ["DisplaysSettingsPage", "TreeDetailPage"]

    // While the sign-in screens wait for the user, the main page's files are compiled in the
    // background (not made), so that signing in or up shows the main page without compiling it
    // on the way. The reference keeps the compiled page until the main page holds it.
    property var mainPageAhead: null
    Timer {
        id: compileAhead
        interval: 500
        onTriggered: {
            if (root.mainPageAhead === null && (root.router.currentPage === "LoginPage" || root.router.currentPage === "QrScanLoginPage"))
                root.mainPageAhead = Qt.createComponent(Qt.resolvedUrl("MainPage.qml"), Component.Asynchronous)
        }
    }

    function show() {
        const page = router.currentPage
        loader.sourceComponent = undefined
        loader.source = ""
        if (page === "LoginPage" || page === "QrScanLoginPage") compileAhead.restart()
        const file = pageFile(page)
        if (file === null) {
            loader.sourceComponent = page === "MainPage" ? mainPage : router.currentTitle !== "" ? framedPage : placeholderPage
            return
        }
        const url = Qt.resolvedUrl(file[0])
        loader.setSource(webPages.indexOf(page) >= 0 ? WebEngineViews.load(url) : url, file[1])
    }

    onSerialChanged: show()
    Component.onCompleted: show()

    Loader {
        id: loader
        objectName: "pageLoader"
        anchors.fill: parent
        onLoaded: Shell.setPageShown(true)
    }

    Component {
        id: mainPage
        SettingsReadyGate {
            Loader {
                anchors.fill: parent
                Component.onCompleted: setSource(Qt.resolvedUrl("MainPage.qml"), { conversationId: root.router.params.conversationId || "" })
                // The same main page takes the next conversation's id.
                onLoaded: {
                    item.conversationId = Qt.binding(() => root.router.params.conversationId || "")
                    root.mainPageAhead = null
                }
            }
        }
    }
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
