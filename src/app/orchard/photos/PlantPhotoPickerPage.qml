import QtQuick
import QtQuick.Controls
import Tolvane

// The chat's plant photo picker, full screen over the window: first the user's photographed
// trees (searched by cultivar name), then the photos of the tree tapped. Photos of several trees
// can be chosen; "确认" adds them to the open conversation in the order they were chosen.
Popup {
    id: picker
    objectName: "plantPhotoPicker"
    readonly property alias model: pickerModel
    /// The chosen photos went to the conversation.
    signal confirmed()

    parent: Overlay.overlay
    x: 0
    y: 0
    width: parent ? parent.width : 800
    height: parent ? parent.height : 600
    modal: true
    padding: 0
    closePolicy: Popup.CloseOnEscape
    background: Rectangle { color: Theme.page }

    PlantPhotoPickerModel { context: OrchardContext; id: pickerModel }

    contentItem: Item {
        // ---- the top bar of both steps ----
        Item {
            id: topBar
            width: parent.width
            height: Theme.topBarHeight
            AppToolButton {
                objectName: pickerModel.selectedTreeId === "" ? "pickerClose" : "pickerBack"
                anchors.left: parent.left
                anchors.leftMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: pickerModel.selectedTreeId === "" ? "✕" : "←"
                font.pixelSize: 18
                onClicked: {
                    if (pickerModel.selectedTreeId === "") picker.close()
                    else pickerModel.selectedTreeId = ""
                }
            }
            Text {
                objectName: "pickerTitle"
                anchors.left: parent.left
                anchors.leftMargin: 56
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                text: pickerModel.selectedTreeId === "" ? "选植物照片" : pickerModel.selectedTreeTitle
                elide: Text.ElideRight
                font.pixelSize: 17
                font.bold: true
                color: Theme.text
            }
            Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.border }
        }

        // ---- step one: the photographed trees ----
        Item {
            id: treeStep
            visible: pickerModel.selectedTreeId === ""
            anchors.top: topBar.bottom
            anchors.bottom: parent.bottom
            width: parent.width
            TextField {
                id: search
                objectName: "pickerSearch"
                x: 16
                y: 12
                width: parent.width - 32
                placeholderText: "搜索植物…"
                leftPadding: 32
                Text { x: 10; anchors.verticalCenter: parent.verticalCenter; text: "🔍"; font.pixelSize: 13; color: Theme.secondaryText }
                onTextChanged: pickerModel.query = text
            }
            Item {
                anchors.top: search.bottom
                anchors.topMargin: 12
                anchors.bottom: parent.bottom
                width: parent.width
                BusyIndicator { anchors.centerIn: parent; running: pickerModel.state === "loading"; visible: running }
                Text {
                    anchors.centerIn: parent
                    visible: pickerModel.state === "error"
                    text: "加载失败: " + pickerModel.errorText
                    color: OrchardTheme.red
                }
                Text {
                    objectName: "pickerNotFound"
                    anchors.centerIn: parent
                    visible: pickerModel.state === "ready" && pickerModel.emptyKind === "notFound"
                    text: pickerModel.notFoundText
                    color: Theme.secondaryText
                }
                Column {
                    objectName: "pickerNoPlants"
                    anchors.centerIn: parent
                    visible: pickerModel.state === "ready" && pickerModel.emptyKind === "noPlants"
                    spacing: 8
                    Text { anchors.horizontalCenter: parent.horizontalCenter; text: "🌸"; font.pixelSize: 40 }
                    Text { anchors.horizontalCenter: parent.horizontalCenter; text: "还没有植物"; font.pixelSize: 15; color: Theme.text }
                    Text { anchors.horizontalCenter: parent.horizontalCenter; text: "在聊天里告诉 AI 想登记的植物即可。"; font.pixelSize: 12; color: Theme.secondaryText }
                }
                GridView {
                    id: treeGrid
                    objectName: "pickerTreeGrid"
                    readonly property int columns: width >= 900 ? 4 : width >= 600 ? 3 : 2
                    x: 16
                    width: parent.width - 32
                    height: parent.height
                    visible: pickerModel.state === "ready" && pickerModel.emptyKind === ""
                    clip: true
                    cellWidth: width / columns
                    cellHeight: (cellWidth - 12) / 0.85 + 12
                    model: pickerModel.trees
                    delegate: Item {
                        id: treeTile
                        required property var model
                        required property int index
                        objectName: "pickerTree_" + treeTile.index
                        width: treeGrid.cellWidth
                        height: treeGrid.cellHeight
                        Rectangle {
                            anchors.fill: parent
                            anchors.rightMargin: 12
                            anchors.bottomMargin: 12
                            radius: 12
                            color: OrchardTheme.card
                            border.color: OrchardTheme.line
                            Item {
                                id: art
                                width: parent.width
                                height: parent.height - 56
                                readonly property real diameter: Math.max(64, Math.min(112, Math.min(width, height)))
                                Rectangle {
                                    anchors.centerIn: parent
                                    width: art.diameter
                                    height: art.diameter
                                    radius: width / 2
                                    color: OrchardTheme.chipFill
                                    CircleImage {
                                        anchors.fill: parent
                                        visible: treeTile.model.hasImage
                                        source: treeTile.model.hasImage ? treeTile.model.assetUrl : ""
                                    }
                                    Text {
                                        visible: !treeTile.model.hasImage
                                        anchors.centerIn: parent
                                        text: treeTile.model.emoji
                                        font.pixelSize: 36
                                    }
                                }
                            }
                            Column {
                                anchors.top: art.bottom
                                x: 10
                                width: parent.width - 20
                                spacing: 2
                                Text { width: parent.width; text: treeTile.model.title; elide: Text.ElideRight; font.pixelSize: 14; font.bold: true; color: Theme.text; horizontalAlignment: Text.AlignHCenter }
                                Text { width: parent.width; text: treeTile.model.speciesName; elide: Text.ElideRight; font.pixelSize: 12; color: Theme.secondaryText; horizontalAlignment: Text.AlignHCenter }
                            }
                            MouseArea {
                                anchors.fill: parent
                                cursorShape: Qt.PointingHandCursor
                                onClicked: pickerModel.selectedTreeId = treeTile.model.id
                            }
                        }
                    }
                }
            }
        }

        // ---- step two: the photos of the tapped tree ----
        Item {
            id: photoStep
            visible: pickerModel.selectedTreeId !== ""
            anchors.top: topBar.bottom
            anchors.bottom: bottomBar.top
            width: parent.width
            BusyIndicator { anchors.centerIn: parent; running: pickerModel.photosState === "loading"; visible: running }
            Text {
                anchors.centerIn: parent
                visible: pickerModel.photosState === "error"
                text: "加载失败: " + pickerModel.photosErrorText
                color: OrchardTheme.red
            }
            Text {
                anchors.centerIn: parent
                visible: pickerModel.photosState === "ready" && pickerModel.photos.count === 0
                text: "还没有照片"
                color: Theme.secondaryText
            }
            GridView {
                id: photoGrid
                objectName: "pickerPhotoGrid"
                x: 16
                y: 12
                width: parent.width - 32
                height: parent.height - 12
                visible: pickerModel.photosState === "ready"
                clip: true
                cellWidth: width / 3
                cellHeight: cellWidth
                model: pickerModel.photos
                delegate: Item {
                    id: photoTile
                    required property var model
                    required property int index
                    objectName: "pickerPhoto_" + photoTile.index
                    width: photoGrid.cellWidth
                    height: photoGrid.cellHeight
                    Item {
                        anchors.fill: parent
                        anchors.rightMargin: 6
                        anchors.bottomMargin: 6
                        CachedPhoto {
                            anchors.fill: parent
                            url: photoTile.model.tileUrl
                            errorIcon: "🖼"
                            errorColor: OrchardTheme.brokenIcon
                            backgroundColor: OrchardTheme.brokenFill
                        }
                        Rectangle {
                            anchors.fill: parent
                            visible: photoTile.model.selected
                            color: OrchardTheme.photoGreenShade
                            border.width: 2
                            border.color: OrchardTheme.green
                        }
                        Rectangle {
                            objectName: "pickerBadge"
                            anchors.top: parent.top
                            anchors.right: parent.right
                            anchors.margins: 4
                            width: 22
                            height: 22
                            radius: 11
                            color: photoTile.model.selected ? OrchardTheme.green : OrchardTheme.photoFaintWhite
                            Text { anchors.centerIn: parent; visible: photoTile.model.selected; text: "✓"; color: OrchardTheme.white; font.pixelSize: 13; font.bold: true }
                        }
                        MouseArea {
                            anchors.fill: parent
                            cursorShape: Qt.PointingHandCursor
                            onClicked: pickerModel.togglePhoto(photoTile.model.id)
                        }
                    }
                }
            }
        }

        Rectangle {
            id: bottomBar
            visible: pickerModel.selectedTreeId !== ""
            anchors.bottom: parent.bottom
            width: parent.width
            height: visible ? 60 : 0
            color: OrchardTheme.card
            Rectangle { width: parent.width; height: 1; color: Theme.border }
            Text {
                objectName: "pickerCount"
                x: 16
                anchors.verticalCenter: parent.verticalCenter
                text: "已选 " + pickerModel.selectedCount + " 张"
                font.pixelSize: 14
                color: Theme.text
            }
            Button {
                objectName: "pickerConfirm"
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                text: "确认"
                highlighted: true
                enabled: pickerModel.selectedCount > 0
                onClicked: {
                    if (pickerModel.addChosenToConversation()) picker.confirmed()
                    picker.close()
                }
            }
        }
    }
}
