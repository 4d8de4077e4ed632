import QtQuick
import QtQuick.Controls
import Tolvane

// Chooses a pest from the dictionary, searched by name and grouped by kind. `show()` opens it;
// `picked(pest)` tells the choice; dismissing it tells nothing.
PlantSheet {
    id: sheet
    objectName: "pestPickerSheet"
    heightFraction: 0.85
    signal picked(var pest)

    PestPickerModel { context: OrchardContext; id: picker }

    function show() {
        search.text = ""
        picker.query = ""
        open()
    }

    Column {
        id: column
        anchors.fill: parent
        spacing: 8
        Rectangle { anchors.horizontalCenter: parent.horizontalCenter; width: 36; height: 4; radius: 2; color: OrchardTheme.line }
        Text { text: "选择病虫害"; font.pixelSize: 17; font.weight: Font.DemiBold; color: Theme.text }
        TextField {
            id: search
            objectName: "pestSearch"
            width: parent.width
            placeholderText: "搜索病虫害（如“蚜虫”“锈病”）"
            onTextChanged: picker.query = text
        }
        Rectangle { width: parent.width; height: 1; color: OrchardTheme.line }
        Item {
            width: parent.width
            height: column.height - y
            BusyIndicator { anchors.centerIn: parent; running: picker.state === "loading"; visible: running }
            Text {
                anchors.centerIn: parent
                visible: picker.state === "error"
                text: "加载失败: " + picker.errorText
                color: OrchardTheme.red
            }
            Text {
                objectName: "pestPickerEmpty"
                anchors.centerIn: parent
                visible: picker.state === "ready" && picker.groups.count === 0
                text: "没有找到相关病虫害"
                color: OrchardTheme.grey
            }
            Flickable {
                id: list
                anchors.fill: parent
                visible: picker.state === "ready"
                clip: true
                contentHeight: groups.implicitHeight + 16
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}
                Column {
                    id: groups
                    width: list.width
                    spacing: 12
                    Repeater {
                        model: picker.groups
                        Column {
                            required property var model
                            id: group
                            width: groups.width
                            spacing: 8
                            // Tiles at most 160 wide, 8 apart, 2.6 times as wide as high.
                            readonly property int columns: Math.max(1, Math.ceil((width + 8) / (160 + 8)))
                            readonly property real tileWidth: (width - (columns - 1) * 8) / columns
                            Text { objectName: "pestKindHeader"; text: group.model.header; font.pixelSize: 13; font.bold: true; color: OrchardTheme.grey }
                            Flow {
                                width: parent.width
                                spacing: 8
                                Repeater {
                                    model: group.model.pests
                                    Rectangle {
                                        objectName: "pestTile_" + modelData.id
                                        width: group.tileWidth
                                        height: group.tileWidth / 2.6
                                        radius: 10
                                        color: tileMouse.containsMouse ? OrchardTheme.lightGreen : OrchardTheme.strip
                                        border.width: 1
                                        border.color: OrchardTheme.line
                                        Row {
                                            x: 8
                                            anchors.verticalCenter: parent.verticalCenter
                                            spacing: 6
                                            Text { anchors.verticalCenter: parent.verticalCenter; text: modelData.emoji; font.pixelSize: 18 }
                                            Column {
                                                anchors.verticalCenter: parent.verticalCenter
                                                width: group.tileWidth - 44
                                                Text { width: parent.width; text: modelData.nameZh; elide: Text.ElideRight; font.pixelSize: 13; color: Theme.text }
                                                Text { width: parent.width; visible: modelData.nameEn.length > 0; text: modelData.nameEn; elide: Text.ElideRight; font.pixelSize: 10; color: OrchardTheme.grey }
                                            }
                                        }
                                        MouseArea {
                                            id: tileMouse
                                            anchors.fill: parent
                                            hoverEnabled: true
                                            cursorShape: Qt.PointingHandCursor
                                            onClicked: { sheet.close(); sheet.picked(modelData) }
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
