import QtQuick
import QtQuick.Controls
import Tolvane

// The bundle library for one tree: the community's bundles that suit it or the user's own, a
// tile per bundle opening its detail, the user's bundle list from the title bar, and the AI
// draft of a whole bundle for the tree's species.
PageFrame {
    id: page
    objectName: "bundleBrowserPage"
    title: "栽培方案库"
    property string treeId: ""

    function openBundle(id) {
        Shell.router.push("/orchard/bundle/" + encodeURIComponent(id) + "?treeId=" + encodeURIComponent(page.treeId))
    }

    ProtocolBundleBrowserModel {
        id: browser
        context: OrchardContext
        treeId: page.treeId
        onOpenBundle: id => page.openBundle(id)
    }

    Item {
        // The title bar's actions, laid over the frame's bar.
        y: -Theme.topBarHeight
        width: parent.width
        height: Theme.topBarHeight
        Row {
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            AppToolButton {
                objectName: "refreshBundles"
                text: "⟳"
                font.pixelSize: 18
                ToolTip.visible: hovered
                ToolTip.text: "刷新"
                onClicked: browser.refresh()
            }
            AppToolButton {
                objectName: "myBundlesButton"
                text: "📁"
                font.pixelSize: 16
                ToolTip.visible: hovered
                ToolTip.text: "我的方案"
                onClicked: Shell.router.push("/orchard/my_bundles")
            }
        }
    }

    Row {
        id: scopes
        x: 16
        y: 10
        spacing: 0
        Repeater {
            model: [{ value: "community", text: "👥 社区" }, { value: "mine", text: "👤 我的" }]
            Button {
                id: scopeButton
                objectName: "scope_" + modelData.value
                readonly property bool selected: browser.scope === modelData.value
                text: modelData.text
                font.pixelSize: 13
                onClicked: browser.scope = modelData.value
                background: Rectangle {
                    implicitWidth: 96
                    implicitHeight: 32
                    radius: 8
                    color: scopeButton.selected ? OrchardTheme.lightGreen : OrchardTheme.card
                    border.width: 1
                    border.color: scopeButton.selected ? OrchardTheme.green : OrchardTheme.line
                }
            }
        }
    }

    Item {
        id: body
        anchors.top: scopes.bottom
        anchors.topMargin: 10
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom

        BusyIndicator { anchors.centerIn: parent; running: browser.state === "loading"; visible: running }
        Text {
            objectName: "bundlesError"
            anchors.centerIn: parent
            width: parent.width - 48
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            visible: browser.state === "error"
            text: "加载失败: " + browser.errorText
            color: OrchardTheme.red
        }
        Column {
            objectName: "bundlesEmpty"
            anchors.centerIn: parent
            spacing: 8
            visible: browser.state === "ready" && browser.bundles.count === 0
            Text { anchors.horizontalCenter: parent.horizontalCenter; text: "📦"; font.pixelSize: 48 }
            Text {
                objectName: "bundlesEmptyText"
                anchors.horizontalCenter: parent.horizontalCenter
                text: browser.scope === "mine" ? "你还没有创建任何栽培方案" : "社区还没有适合这棵树的方案"
                font.pixelSize: 15
                color: Theme.text
            }
            Text { anchors.horizontalCenter: parent.horizontalCenter; text: "点右下角 ⚡ 让 AI 为你起草一个"; font.pixelSize: 12; color: OrchardTheme.grey }
        }

        ListView {
            id: list
            objectName: "bundleList"
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            visible: browser.state === "ready" && browser.bundles.count > 0
            clip: true
            spacing: 10
            model: browser.bundles
            footer: Item { width: 1; height: 96 }
            ScrollBar.vertical: ScrollBar {}
            delegate: Rectangle {
                id: tile
                required property var model
                objectName: "bundleTile"
                width: list.width
                height: tileRow.implicitHeight + 28
                radius: 12
                color: tileMouse.containsMouse ? OrchardTheme.strip : OrchardTheme.card
                border.width: 1
                border.color: OrchardTheme.line
                Row {
                    id: tileRow
                    x: 14
                    y: 14
                    width: parent.width - 28
                    spacing: 12
                    Text { textFormat: Text.PlainText; text: tile.model.coverEmoji; font.pixelSize: 26 }
                    Column {
                        width: parent.width - 70
                        spacing: 6
                        Row {
                            width: parent.width
                            spacing: 6
                            Text {
                                // Other users write these: text, never markup, whose images would be fetched from wherever they name.
                                textFormat: Text.PlainText
                                objectName: "bundleTileTitle"
                                width: Math.min(implicitWidth, parent.width - tags.width - 6)
                                text: tile.model.title
                                font.pixelSize: 15
                                font.bold: true
                                elide: Text.ElideRight
                                color: Theme.text
                            }
                            Row {
                                id: tags
                                spacing: 4
                                anchors.verticalCenter: parent.verticalCenter
                                Repeater {
                                    model: tile.model.tags
                                    BundlePill {
                                        objectName: "bundleTag"
                                        text: modelData.text
                                        tint: modelData.color
                                        fillOpacity: 0.10
                                        radius: 6
                                    }
                                }
                            }
                        }
                        Text {
                            textFormat: Text.PlainText
                            visible: tile.model.description.length > 0
                            width: parent.width
                            text: tile.model.description
                            font.pixelSize: 12
                            maximumLineCount: 2
                            wrapMode: Text.Wrap
                            elide: Text.ElideRight
                            color: OrchardTheme.grey
                        }
                        Flow {
                            width: parent.width
                            spacing: 6
                            Repeater {
                                model: tile.model.chips
                                BundlePill {
                                    objectName: "bundleChip"
                                    text: modelData
                                    tint: OrchardTheme.grey
                                    color: OrchardTheme.chipFill
                                }
                            }
                        }
                    }
                    Text { anchors.verticalCenter: parent.verticalCenter; text: "›"; font.pixelSize: 20; color: OrchardTheme.lightGrey }
                }
                MouseArea {
                    id: tileMouse
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: page.openBundle(tile.model.id)
                }
            }
        }
    }

    Button {
        objectName: "aiDraftButton"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        id: draftButton
        anchors.margins: 20
        enabled: !browser.drafting
        onClicked: browser.draft()
        contentItem: Row {
            spacing: 8
            BusyIndicator {
                visible: browser.drafting
                running: visible
                width: 16
                height: 16
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                text: browser.drafting ? "AI 起草中…" : "⚡ AI 起草方案"
                font.pixelSize: 14
                font.weight: Font.DemiBold
                color: OrchardTheme.white
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        background: Rectangle {
            implicitHeight: 48
            radius: 24
            color: OrchardTheme.green
            opacity: draftButton.enabled ? 1 : 0.7
        }
        leftPadding: 20
        rightPadding: 20
    }
}
