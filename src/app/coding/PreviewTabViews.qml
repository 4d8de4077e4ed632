import QtQuick
import Tolvane

// The views of all open non-text tabs, side by side, the active one shown. Views are kept by the
// tab's view key: a change elsewhere in the tab row leaves them (and their state) alone, and a
// tab that is closed or reopened with another editor type drops its view.
Item {
    id: views
    objectName: "previewTabViews"

    ListModel { id: entries }

    function sync() {
        const tabs = CodingWorkspace.tabs.filter(t => t.kind !== "file")
        const keys = tabs.map(t => t.viewKey)
        for (let i = entries.count - 1; i >= 0; --i)
            if (keys.indexOf(entries.get(i).viewKey) < 0) entries.remove(i)
        for (const t of tabs) {
            const row = { viewKey: t.viewKey, kind: t.kind, tabId: t.id, title: t.title, filePath: t.filePath,
                          url: t.url, sessionKey: t.sessionKey || "" }
            let found = -1
            for (let i = 0; i < entries.count; ++i) if (entries.get(i).viewKey === t.viewKey) { found = i; break }
            if (found < 0) entries.append(row)
            else for (const k in row) if (entries.get(found)[k] !== row[k]) entries.setProperty(found, k, row[k])
        }
    }
    Component.onCompleted: sync()
    Connections {
        target: CodingWorkspace
        function onTabsChanged() { views.sync() }
    }

    Repeater {
        model: entries
        PreviewTabContent {
            objectName: "tabView:" + model.viewKey
            anchors.fill: parent
            visible: model.tabId === CodingWorkspace.activeTabId
            kind: model.kind
            tabId: model.tabId
            title: model.title
            filePath: model.filePath
            url: model.url
            sessionKey: model.sessionKey
        }
    }
}
