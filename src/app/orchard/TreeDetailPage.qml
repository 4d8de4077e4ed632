import QtQuick
import QtQuick.Controls
import Tolvane

// One tree's page: its header, basic information and description, with room for the cards that
// later work adds (care profile, recipes, pests, care history, photos). "编辑" switches on the
// edit mode, in which the rows open their editors.
PageFrame {
    id: page
    objectName: "treeDetailPage"
    title: "植物详情"
    property string treeId: ""

    TreeDetailModel { id: detail; context: OrchardContext; treeId: page.treeId }

    Item {
        // The title bar's action, laid over the frame's bar.
        y: -Theme.topBarHeight
        width: parent.width
        height: Theme.topBarHeight
        AppToolButton {
            objectName: "editButton"
            visible: !detail.editMode
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            text: "✎"
            font.pixelSize: 18
            ToolTip.visible: hovered
            ToolTip.text: "编辑"
            onClicked: detail.editMode = true
        }
        Button {
            objectName: "doneButton"
            visible: detail.editMode
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            text: "✓ 完成"
            onClicked: detail.editMode = false
        }
    }

    BusyIndicator { anchors.centerIn: parent; running: detail.state === "loading"; visible: running }
    TextEdit {
        anchors.centerIn: parent
        visible: detail.state === "error"
        readOnly: true
        selectByMouse: true
        text: "Error: " + detail.errorText
        color: OrchardTheme.red
    }
    Text {
        objectName: "treeMissing"
        anchors.centerIn: parent
        visible: detail.state === "missing"
        text: "未找到该植物"
        color: Theme.secondaryText
    }

    Flickable {
        id: scroller
        objectName: "treeDetailBody"
        anchors.fill: parent
        visible: detail.state === "ready"
        contentHeight: sections.implicitHeight + 16 + 48
        // The content never bounces; pulling down past the top is only read as the care
        // profile's "下拉重试".
        boundsBehavior: Flickable.DragOverBounds
        boundsMovement: Flickable.StopAtBounds
        property real pulled: 0
        onDragStarted: pulled = 0
        onVerticalOvershootChanged: if (dragging) pulled = Math.min(pulled, verticalOvershoot)
        onDragEnded: if (pulled < -64) profileCard.retry()
        clip: true
        ScrollBar.vertical: ScrollBar {}

        Column {
            id: sections
            x: 20
            y: 16
            width: scroller.width - 40
            spacing: 16

            // The banner's tap does nothing on this page.
            SeasonalPestAlertBanner { treeId: page.treeId }

            OrchardCard {
                objectName: "headerCard"
                Row {
                    width: parent.width
                    spacing: 16
                    PlantAvatar {
                        objectName: "headerAvatar"
                        item: detail.header
                        mode: "circle"
                        size: 96
                        showStageBadge: true
                    }
                    Column {
                        width: parent.width - 112
                        spacing: 6
                        Text {
                            objectName: "treeTitle"
                            width: parent.width
                            text: detail.header.title || ""
                            font.pixelSize: 20
                            font.bold: true
                            elide: Text.ElideRight
                            color: Theme.text
                        }
                        Row {
                            objectName: "speciesBadgeRow"
                            spacing: 6
                            Text { text: detail.header.speciesName || ""; color: Theme.secondaryText; font.pixelSize: 13 }
                            Text { text: "·"; color: Theme.secondaryText; font.pixelSize: 13 }
                            Text {
                                text: detail.header.cultivarText ? detail.header.cultivarText : "(未指定栽培品种)"
                                color: detail.header.cultivarText ? Theme.secondaryText : OrchardTheme.lightGrey
                                font.pixelSize: 13
                            }
                        }
                        Flow {
                            width: parent.width
                            spacing: 8
                            Repeater {
                                model: [detail.header.stageChip || "", detail.header.modeChip || ""]
                                Rectangle {
                                    id: chip
                                    objectName: "headerChip"
                                    // Each chip is "<emoji> <label>": the emoji in the colour font.
                                    readonly property int split: modelData.indexOf(" ")
                                    width: chipRow.implicitWidth + 16
                                    height: 24
                                    radius: 14
                                    color: OrchardTheme.chipFill
                                    Row {
                                        id: chipRow
                                        anchors.centerIn: parent
                                        spacing: 3
                                        Text {
                                            objectName: "headerChipEmoji"
                                            anchors.verticalCenter: parent.verticalCenter
                                            text: chip.split < 0 ? "" : modelData.slice(0, chip.split)
                                            font.pixelSize: 11
                                            font.family: OrchardTheme.emojiFont
                                        }
                                        Text {
                                            objectName: "headerChipLabel"
                                            anchors.verticalCenter: parent.verticalCenter
                                            text: modelData.slice(chip.split + 1)
                                            font.pixelSize: 11
                                            font.weight: Font.DemiBold
                                            color: OrchardTheme.grey
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
            }

            OrchardCard {
                objectName: "profileCard"
                title: "基本信息"
                Repeater {
                    model: detail.rows
                    Rectangle {
                        id: infoRow
                        required property var model
                        objectName: "profileRow"
                        readonly property bool editable: detail.editMode && infoRow.model.action !== ""
                        width: parent.width
                        height: Math.max(32, valueText.implicitHeight + 12)
                        radius: 8
                        color: editable && rowMouse.containsMouse ? OrchardTheme.strip : "transparent"
                        Text { x: 0; y: 6; width: 88; text: infoRow.model.label; color: OrchardTheme.grey; font.pixelSize: 13 }
                        Text {
                            id: valueText
                            objectName: "rowValue_" + infoRow.model.label
                            x: 88
                            y: 6
                            width: parent.width - 88 - (parent.editable ? 24 : 0)
                            text: infoRow.model.value
                            wrapMode: Text.Wrap
                            font.pixelSize: 13
                            color: Theme.text
                        }
                        Text { visible: parent.editable; anchors.right: parent.right; y: 6; text: "✎"; font.pixelSize: 12; color: OrchardTheme.lightGrey }
                        MouseArea {
                            id: rowMouse
                            anchors.fill: parent
                            enabled: parent.editable
                            hoverEnabled: true
                            cursorShape: parent.editable ? Qt.PointingHandCursor : Qt.ArrowCursor
                            onClicked: page.openEditor(infoRow.model)
                        }
                    }
                }
            }

            Rectangle {
                objectName: "descriptionCard"
                width: parent.width
                height: descColumn.implicitHeight + 32
                radius: OrchardTheme.cardRadius
                color: OrchardTheme.card
                border.width: 1
                border.color: OrchardTheme.line
                Column {
                    id: descColumn
                    x: 16
                    y: 16
                    width: parent.width - 32
                    spacing: 8
                    Item {
                        width: parent.width
                        height: 20
                        Text { text: "描述"; font.pixelSize: 15; font.bold: true; color: Theme.text }
                        Text { visible: detail.editMode; anchors.right: parent.right; text: "✎"; font.pixelSize: 12; color: OrchardTheme.lightGrey }
                    }
                    TextEdit {
                        objectName: "descriptionText"
                        visible: detail.description.length > 0
                        width: parent.width
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        text: detail.description
                        font.pixelSize: 14
                        color: Theme.text
                    }
                    Text {
                        objectName: "descriptionPlaceholder"
                        visible: detail.description.length === 0
                        text: detail.editMode ? "点此添加 — 这棵植物的状态 / 历史 / 注意事项" : "暂无描述"
                        color: OrchardTheme.lightGrey
                        font.pixelSize: 13
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    enabled: detail.editMode
                    cursorShape: detail.editMode ? Qt.PointingHandCursor : Qt.ArrowCursor
                    onClicked: basicSheet.show(detail, basicSheet.fDescription)
                }
            }
            SpeciesProfileCard { id: profileCard; treeDetail: detail }
            SelectedRecipesCard {
                treeId: page.treeId
                editMode: detail.editMode
                onTaskProposalsRequested: taskProposalSheet.show(page.treeId)
            }
            PestArchiveCard { treeId: page.treeId }
            RepotLogCard { treeId: page.treeId }
            PruneLogCard { treeId: page.treeId }
            OwnerPhotoAlbumSection {
                ownerType: "tree"
                ownerId: page.treeId
                allowDrop: true
                allowViewerDelete: true
            }
            Item { visible: detail.editMode; width: 1; height: 0 }  // 32 above the danger zone
            DeleteTreeSection {
                visible: detail.editMode
                treeDetail: detail
                onDeleted: if (Shell.router.canPop()) Shell.router.pop()
            }
        }
    }

    function openEditor(row) {
        if (row.action === "basic") basicSheet.show(detail, row.field)
        else if (row.action === "grafting") graftingSheet.show(detail)
        else if (row.action === "cultivar") {
            // Without a species there is no dictionary to pick from: the name is typed.
            if (detail.species.id) cultivarSheet.show(detail.species, detail.cultivarName)
            else basicSheet.show(detail, basicSheet.fCultivarName)
        }
    }

    TaskProposalSheet { id: taskProposalSheet }
    TreeBasicInfoEditorSheet { id: basicSheet }
    GraftingEditorSheet { id: graftingSheet }
    CultivarPickerSheet {
        id: cultivarSheet
        onPicked: (kind, cultivar, name) => detail.applyCultivarPick(kind, cultivar, name)
    }
}
