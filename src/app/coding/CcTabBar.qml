import QtQuick
import QtQuick.Controls
import Tolvane

// The strip of editor tabs above the breadcrumbs: the active tab white with a green top line,
// the preview tab in italics, an amber dot on unsaved files. Closing tabs that hold unsaved
// changes asks first, so typed text is never dropped by a stray click.
Rectangle {
    id: bar
    objectName: "ccTabBar"
    implicitHeight: 36
    color: Theme.page
    readonly property var tabs: CodingWorkspace.tabs

    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: Theme.border
        visible: bar.tabs.count > 0
    }

    ListView {
        id: strip
        objectName: "tabStrip"
        anchors.fill: parent
        anchors.bottomMargin: 1
        orientation: ListView.Horizontal
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        // Every tab stays built, so the active one can always be found and revealed.
        cacheBuffer: 100000
        model: bar.tabs
        spacing: 1
        delegate: tabDelegate
        ScrollBar.horizontal: ScrollBar { height: 3; policy: ScrollBar.AsNeeded }
        NumberAnimation on contentX {
            id: revealAnimation
            running: false
            duration: 120
            easing.type: Easing.OutCubic
        }
        function reveal(index) {
            const item = itemAtIndex(index)
            if (!item || width <= 0) return
            const left = item.x - contentX
            const right = left + item.width
            let target = contentX
            if (right > width) target = contentX + right - width
            else if (left < 0) target = contentX + left
            target = Math.max(0, Math.min(target, Math.max(0, contentWidth - width)))
            if (Math.abs(target - contentX) <= 1) return
            revealAnimation.stop()
            revealAnimation.to = target
            revealAnimation.start()
        }
    }

    // Revealed after the frame, once the new tab has its place in the row.
    Connections {
        target: CodingWorkspace
        function onTabsChanged() { if (CodingWorkspace.activeTabId !== bar.lastActiveId) revealTimer.restart() }
    }
    property string lastActiveId: ""
    // The last tap, kept here because every change of the tabs rebuilds the tab items.
    property string lastTapId: ""
    property double lastTapTime: 0
    Timer {
        id: revealTimer
        interval: 0
        onTriggered: {
            bar.lastActiveId = CodingWorkspace.activeTabId
            if (bar.lastActiveId !== "") strip.reveal(CodingWorkspace.activeIndex)
        }
    }

    // Closing through the strip: asks first when unsaved changes would go with the tabs.
    function request(action, index) {
        if (TabActions.losesUnsavedEdits(action, index)) {
            discardDialog.pendingAction = action
            discardDialog.pendingIndex = index
            discardDialog.show("Discard", "Unsaved changes will be lost.", { destructive: true })
        } else {
            TabActions.run(action, index)
        }
    }

    AppConfirmDialog {
        id: discardDialog
        objectName: "discardTabsDialog"
        property string pendingAction: ""
        property int pendingIndex: -1
        cancelLabel: "Cancel"
        onFinished: result => {
            if (result && result.confirmed) TabActions.run(pendingAction, pendingIndex)
            pendingAction = ""
        }
    }

    Component {
        id: tabDelegate
        Rectangle {
            id: tabItem
            objectName: "tab:" + model.id
            required property var model
            required property int index
            readonly property bool isActive: index === CodingWorkspace.activeIndex
            readonly property bool isPreview: model.isPreview
            readonly property bool fileBearing: model.kind !== "web" && model.kind !== "findResults"
            height: strip.height
            width: Math.max(100, Math.min(200, content.implicitWidth + 16))
            color: isActive ? Theme.card : Theme.transparent

            Rectangle {
                width: parent.width
                height: 2
                color: Theme.changeAdded
                visible: tabItem.isActive
            }
            Rectangle {
                anchors.left: parent.right
                width: 1
                height: parent.height
                color: Theme.border
            }

            MouseArea {
                anchors.fill: parent
                acceptedButtons: Qt.LeftButton | Qt.RightButton
                onClicked: mouse => {
                    if (mouse.button === Qt.RightButton) {
                        if (tabItem.fileBearing) tabMenu.openFor(tabItem, mapToItem(bar, mouse.x, mouse.y))
                        return
                    }
                    const now = Date.now()
                    const quick = bar.lastTapId === tabItem.model.id && now - bar.lastTapTime < 300
                    bar.lastTapId = tabItem.model.id
                    bar.lastTapTime = now
                    if (quick && tabItem.isPreview) TabActions.pin(tabItem.model.id)
                    else TabActions.run("select", tabItem.index)
                }
            }

            Row {
                id: content
                anchors.verticalCenter: parent.verticalCenter
                x: 8
                width: tabItem.width - 16
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: TabActions.tabIcon(tabItem.model.kind)
                    font.family: "codicon"
                    font.pixelSize: 14
                    color: tabItem.isActive ? Theme.explorerName : Theme.mutedText
                }
                Item { width: 6; height: 1 }
                Text {
                    objectName: "tabLabel"
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.min(implicitWidth, 200 - 16 - 14 - 6 - (dirtyDot.visible ? 12 : 0) - 20)
                    text: tabItem.model.title
                    font.pixelSize: 12
                    font.italic: tabItem.isPreview
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    color: tabItem.isActive ? Theme.explorerName : Theme.explorerChevron
                }
                Item { width: 4; height: 1; visible: dirtyDot.visible }
                Rectangle {
                    id: dirtyDot
                    objectName: "tabDirtyDot"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: tabItem.model.kind === "file" && tabItem.model.isDirty
                    width: 8
                    height: 8
                    radius: 4
                    color: Theme.warning
                }
                Item { width: 4; height: 1 }
                Rectangle {
                    objectName: "tabClose"
                    anchors.verticalCenter: parent.verticalCenter
                    width: 16
                    height: 16
                    radius: 3
                    color: closeArea.containsMouse ? Theme.highestContainer : Theme.transparent
                    Text {
                        anchors.centerIn: parent
                        text: CodingWorkspace.codicon("close")
                        font.family: "codicon"
                        font.pixelSize: 12
                        color: closeArea.containsMouse ? Theme.text : Theme.mutedText
                    }
                    MouseArea {
                        id: closeArea
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: bar.request("close", tabItem.index)
                    }
                }
            }
        }
    }

    AppMenu {
        id: tabMenu
        objectName: "tabContextMenu"
        property string tabId: ""
        property string filePath: ""
        property int index: -1
        property bool preview: false
        property point at: Qt.point(0, 0)
        enter: null
        exit: null
        padding: 4
        function openFor(tab, point) {
            tabId = tab.model.id
            filePath = tab.model.filePath
            index = tab.index
            preview = tab.isPreview && TabActions.previewEnabled()
            at = point
            popup(bar, point.x, point.y)
        }
        ContextMenuItem { objectName: "tabMenu:close"; text: "Close"; onTriggered: bar.request("close", tabMenu.index) }
        ContextMenuItem { objectName: "tabMenu:closeOthers"; text: "Close Others"; onTriggered: bar.request("closeOthers", tabMenu.index) }
        ContextMenuItem { objectName: "tabMenu:closeRight"; text: "Close to the Right"; onTriggered: bar.request("closeRight", tabMenu.index) }
        MenuSeparator { height: 16 }
        ContextMenuItem { objectName: "tabMenu:reopenWith"; text: "Reopen Editor With..."; onTriggered: reopenMenu.openFor(false) }
        ContextMenuItem { objectName: "tabMenu:setDefault"; text: "Set as Default..."; onTriggered: reopenMenu.openFor(true) }
        MenuSeparator { visible: tabMenu.preview; height: visible ? 16 : 0 }
        ContextMenuItem {
            objectName: "tabMenu:keepOpen"
            visible: tabMenu.preview
            height: visible ? 26 : 0
            text: "Keep Open"
            onTriggered: TabActions.pin(tabMenu.tabId)
        }
        MenuSeparator { height: 16 }
        ContextMenuItem { objectName: "tabMenu:addToChat"; text: "Add to Chat"; onTriggered: TabActions.addToChat(tabMenu.filePath) }
    }

    AppMenu {
        id: reopenMenu
        objectName: "tabReopenMenu"
        property bool forDefault: false
        property var entries: []
        enter: null
        exit: null
        padding: 4
        function openFor(asDefault) {
            forDefault = asDefault
            entries = TabActions.editorTypeEntries(tabMenu.tabId, asDefault)
            popup(bar, tabMenu.at.x, tabMenu.at.y)
        }
        Instantiator {
            model: reopenMenu.entries
            delegate: ContextMenuItem {
                required property var modelData
                objectName: "reopenMenu:" + modelData.value
                text: modelData.label
                selected: modelData.selected
                onTriggered: {
                    if (reopenMenu.forDefault) TabActions.setDefaultEditor(tabMenu.tabId, modelData.value)
                    else TabActions.reopenWith(tabMenu.tabId, modelData.value)
                }
            }
            onObjectAdded: (index, object) => reopenMenu.insertItem(index, object)
            onObjectRemoved: (index, object) => reopenMenu.removeItem(object)
        }
    }
}
