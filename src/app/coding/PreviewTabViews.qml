import QtQuick
import Tolvane

// The views of all open non-text tabs, side by side, the active one shown. The rows are known by
// the tab's view key: a change elsewhere in the tab row leaves the views (and their state) alone,
// and a tab that is closed or reopened with another editor type drops its view.
Item {
    id: views
    objectName: "previewTabViews"

    Repeater {
        model: CodingWorkspace.previewTabs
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
