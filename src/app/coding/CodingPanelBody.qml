import QtQuick
import QtQuick.Layouts
import Tolvane

// The panel's body: takes over the open-in-editor hand-off while it exists and lays out the
// workspace: the explorer column, the editor area and the find bar. The file editor host outlives
// the body; the panel places it into its slot here while the body exists.
Rectangle {
    id: body
    objectName: "codingPanelBody"
    color: Theme.card
    clip: true
    readonly property var layout_: Shell.layout
    readonly property bool explorerHidden: layout_.explorerHidden
    property bool dropdownOpen: false
    property string filterText: ""
    readonly property alias fileEditorHostSlot: fileEditorHostSlot

    Component.onCompleted: {
        CodingWorkspace.panelStarted()
        CodingWorkspace.settingsSeen()
    }
    Component.onDestruction: CodingWorkspace.panelEnded()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            objectName: "codingMainRow"
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            // The explorer column stays alive while hidden, so the tree keeps its state.
            Item {
                id: explorerColumn
                objectName: "explorerColumn"
                Layout.fillHeight: true
                Layout.preferredWidth: body.explorerHidden ? 0 : body.layout_.explorerWidth
                clip: true
                Item {
                    objectName: "explorerSlot"
                    width: body.layout_.explorerWidth
                    height: parent.height
                    visible: !body.explorerHidden
                    CcProjectSwitcher {
                        id: switcher
                        width: parent.width
                        z: 1
                        dropdownHeight: parent.height - height
                    }
                    ExplorerDropZone {
                        // The open dropdown takes the tree's place: neither presses nor the pointer's
                        // hover (the toolbar's tooltips) may reach the rows and buttons under it.
                        enabled: !switcher.dropdownOpen
                        visible: !switcher.dropdownOpen
                        y: switcher.height
                        width: parent.width
                        height: parent.height - switcher.height
                    }
                }
            }
            CodingDivider {
                objectName: "explorerDivider"
                visible: !body.explorerHidden
                Layout.fillHeight: true
                Layout.preferredWidth: 4
                property real startX: NaN
                property real startExplorer: NaN
                property real startEditor: NaN
                onStarted: x0 => {
                    startX = x0
                    startExplorer = body.layout_.explorerWidth
                    startEditor = body.layout_.editorWidth
                }
                onMoved: x1 => {
                    if (!isNaN(startX)) CodingDividers.applyExplorerDrag(startExplorer, startEditor, startX, x1)
                }
                onReleased: {
                    startX = NaN
                    CodingDividers.saveWidths()
                }
            }

            // The editor area: tab bar, breadcrumbs and the tab content.
            ColumnLayout {
                id: editorArea
                objectName: "editorArea"
                Layout.fillWidth: true
                Layout.fillHeight: true
                spacing: 0
                CcTabBar { Layout.fillWidth: true; Layout.preferredHeight: 36 }
                CcBreadcrumbsControl { id: breadcrumbs; Layout.fillWidth: true; Layout.preferredHeight: implicitHeight }
                Item {
                    objectName: "tabContent"
                    Layout.fillWidth: true
                    Layout.fillHeight: true

                    // The one file editor host, shared by every file tab and never rebuilt; hidden
                    // unless the active tab is a file tab.
                    Item {
                        id: fileEditorHostSlot
                        objectName: "fileEditorHostSlot"
                        anchors.fill: parent
                        visible: CodingWorkspace.activeIsFile
                    }
                    // One view per non-file tab, each kept alive while another tab shows.
                    Loader {
                        objectName: "nonFileTabs"
                        anchors.fill: parent
                        active: CodingWorkspace.hasNonFileTabs
                        sourceComponent: PreviewTabViews {}
                    }
                    Column {
                        objectName: "editorEmptyState"
                        anchors.centerIn: parent
                        visible: CodingWorkspace.tabs.count === 0
                        spacing: 0
                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: CodingWorkspace.codicon("code")
                            font.family: "codicon"
                            font.pixelSize: 48
                            color: Theme.mutedText
                        }
                        Item { width: 1; height: 12 }
                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: "No files open"
                            font.pixelSize: 14
                            color: Theme.mutedText
                        }
                        Item { width: 1; height: 4 }
                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: "Open files from the Explorer"
                            font.pixelSize: 12
                            color: Theme.mutedText
                        }
                    }
                }
            }
        }
        CcFindBar { objectName: "findBarSlot"; Layout.fillWidth: true; Layout.preferredHeight: implicitHeight }
    }
    EditorDropZone {
        x: editorArea.x
        y: editorArea.y
        width: editorArea.width
        height: editorArea.height
    }
}
