import QtQuick
import QtQuick.Controls
import Tolvane

// Draws the menu host's menus in the window (this desktop has no global menu bar) and speaks
// the host's protocol back: picks as "onCommand" or "textAction", and when menus open and close.
MenuBar {
    id: bar
    readonly property var host: Shell.menuHost
    property var appWindow: null

    function nativeRole(role) {
        if (!appWindow) return
        if (role === "minimize") appWindow.showMinimized()
        else if (role === "zoom") appWindow.visibility === Window.Maximized ? appWindow.showNormal() : appWindow.showMaximized()
        else if (role === "toggleFullScreen") appWindow.visibility === Window.FullScreen ? appWindow.showNormal() : appWindow.showFullScreen()
        else if (role === "hide") Shell.hideMainWindow()
    }
    function nativeSupported(role) {
        // Hidden without a tray icon, the window could not be brought back.
        return role === "minimize" || role === "zoom" || role === "toggleFullScreen" || (role === "hide" && Shell.canHideMainWindow())
    }
    // The entries this desktop can carry out: a native role the window cannot perform is left
    // out rather than shown grey, and so is a separator left at an end or doubled by it.
    function offered(children) {
        const out = []
        for (let i = 0; i < children.length; ++i) {
            const node = children[i]
            if (node.kind === "nativeRole" && !nativeSupported(node.role)) continue
            if (node.kind === "separator" && (out.length === 0 || out[out.length - 1].kind === "separator")) continue
            out.push(node)
        }
        while (out.length > 0 && out[out.length - 1].kind === "separator") out.pop()
        return out
    }
    // The entries' file, compiled when a menu first opens rather than with the bar.
    property Component madeEntry: null
    function entryComponent() {
        if (!madeEntry) madeEntry = Qt.createComponent("AppMenuEntry.qml")
        return madeEntry
    }
    function populate(menu, nodes) {
        const children = offered(nodes)
        for (let i = 0; i < children.length; ++i) {
            const node = children[i]
            if (node.kind === "separator") {
                menu.addItem(separatorComponent.createObject(bar))
            } else if (node.kind === "submenu") {
                const sub = menuComponent.createObject(menu, { title: node.title, populated: true })
                populate(sub, node.children)
                menu.addMenu(sub)
            } else {
                menu.addItem(bar.entryComponent().createObject(bar, { "node": node, "bar": bar }))
            }
        }
    }
    // Entries are items, and a menu is not: they are made as children of the bar and destroyed
    // here with the submenus that hold them.
    function clear(menu) {
        while (menu.count > 0) {
            const sub = menu.menuAt(0)
            if (sub) {
                clear(sub)
                menu.removeMenu(sub)
            } else {
                const entry = menu.takeItem(0)
                if (entry) entry.destroy()
            }
        }
    }
    // The menus change with the commands' states (the workspace's entry is checked when it
    // opens). While the titles stay, each menu keeps its title on the bar and only its entries
    // are made again: a title rebuilt between the press and the release of a click (a command
    // that has just run changes the menus) would lose that click.
    function rebuild() {
        const menus = host.menus
        let sameTitles = bar.count === menus.length
        for (let i = 0; sameTitles && i < menus.length; ++i) sameTitles = bar.menuAt(i).title === menus[i].title
        if (sameTitles) {
            for (let i = 0; i < menus.length; ++i) {
                const m = bar.menuAt(i)
                clear(m)
                m.nodes = menus[i].children
                m.populated = m.visible
                if (m.visible) populate(m, m.nodes)
            }
            return
        }
        while (bar.count > 0) {
            const m = bar.menuAt(0)
            clear(m)
            bar.removeMenu(m)
            m.destroy()
        }
        for (let i = 0; i < menus.length; ++i) {
            bar.addMenu(menuComponent.createObject(bar, { title: menus[i].title, nodes: menus[i].children }))
        }
    }

    // Moving along the titles closes one menu and opens the next: only a bar left with no menu
    // open is released.
    function releaseWhenAllClosed() {
        for (let i = 0; i < bar.count; ++i)
            if (bar.menuAt(i).visible) return
        Shell.releaseMenuBar(bar)
    }

    // A slim bar in the page's colour with a hairline under it: the titles take their text and
    // a little padding, not the 40 px band of the stock bar, which every page would lose.
    delegate: MenuBarItem {
        id: menuTitle
        padding: 6
        leftPadding: 10
        rightPadding: 10
        background: Rectangle {
            color: menuTitle.down || menuTitle.highlighted ? Theme.tileSelected : Theme.transparent
        }
    }
    background: Rectangle {
        color: Theme.page
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: Theme.divider; color: Theme.border }
    }

    Component.onCompleted: rebuild()
    Connections {
        target: bar.host
        function onMenusChanged() { bar.rebuild() }
    }

    Component {
        id: menuComponent
        AppMenu {
            id: menu
            // A menu of the bar makes its entries (and its submenus') when it first opens: all
            // menus hold hundreds of objects, and most are never opened in a run.
            property var nodes: []
            property bool populated: false
            onAboutToShow: {
                if (populated) return
                populated = true
                bar.populate(menu, nodes)
            }
            // As wide as its widest entry (title, gap, shortcut), so that no shortcut is cut.
            width: {
                let widest = 200
                for (let i = 0; i < count; ++i) {
                    const item = itemAt(i)
                    if (item) widest = Math.max(widest, item.implicitWidth)
                }
                return widest + leftPadding + rightPadding
            }
            onOpened: bar.host.handleNativeCall("menuOpened", null)
            onClosed: {
                bar.host.handleNativeCall("menuClosed", null)
                Qt.callLater(bar.releaseWhenAllClosed)
            }
            // Named after its title, so that a menu's entries can be told from equal texts elsewhere.
            Component.onCompleted: if (contentItem) contentItem.objectName = "appMenu_" + title
        }
    }
    Component {
        id: separatorComponent
        MenuSeparator {}
    }
}
