import QtQuick
import QtQuick.Controls
import Tolvane

// Edits one field of the tree's care profile: the value, then where it is written (this tree
// alone, the user's cultivar record or species record), saved privately or saved and shared.
// `show(card, key)` opens it on the card's tree and profile.
PlantSheet {
    id: sheet
    objectName: "profileFieldEditorSheet"

    ProfileFieldEditorModel {
        id: editor
        context: OrchardContext
        onCloseRequested: sheet.close()
    }
    onClosed: editor.markClosed()

    function show(card, key) {
        if (!editor.open(card, key)) return
        tipsArea.text = editor.tips
        open()
    }

    Column {
        width: parent.width
        spacing: 0
        leftPadding: 8
        rightPadding: 8

        Item {
            width: parent.width - 16
            height: Math.max(headerColumn.implicitHeight, 32)
            Text { id: keyEmoji; text: editor.emoji; font.pixelSize: 22; anchors.verticalCenter: parent.verticalCenter }
            Column {
                id: headerColumn
                x: keyEmoji.width + 8
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                Text { objectName: "profileEditorTitle"; text: editor.title; font.pixelSize: 16; font.weight: Font.DemiBold; color: Theme.text }
                SourceBadge { visible: !!editor.badge.label; style: editor.badge }
            }
            AppToolButton {
                objectName: "profileEditorClose"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                contentItem: MaterialIcon { name: "close"; size: 20 }
                onClicked: sheet.close()
            }
        }
        Item { width: 1; height: 16 }

        // The field's editor under its caption.
        Text {
            text: editor.editor === "sun" ? "建议每日直射光照范围（小时）"
                : editor.editor === "stars" ? "1.0-5.0（支持半星）"
                : editor.editor === "tips" ? "一句话关键要点（20-60 字）" : "4 个生长阶段转换点（年，按顺序）"
            font.pixelSize: 12
            color: OrchardTheme.grey
            bottomPadding: 8
        }
        Row {
            visible: editor.editor === "sun"
            spacing: 12
            Repeater {
                model: [{ label: "下限", upper: false }, { label: "上限", upper: true }]
                Column {
                    width: 150
                    spacing: 4
                    Text { text: modelData.label; font.pixelSize: 12; color: OrchardTheme.grey }
                    Row {
                        spacing: 6
                        AppToolButton {
                            objectName: modelData.upper ? "sunMaxMinus" : "sunMinMinus"
                            contentItem: MaterialIcon { name: "remove_circle_outline"; size: 22; color: OrchardTheme.grey }
                            onClicked: editor.stepSun(modelData.upper, -1)
                        }
                        Text {
                            objectName: modelData.upper ? "sunMaxValue" : "sunMinValue"
                            width: 44
                            horizontalAlignment: Text.AlignHCenter
                            anchors.verticalCenter: parent.verticalCenter
                            text: modelData.upper ? editor.sunMaxText : editor.sunMinText
                            font.pixelSize: 15
                            font.weight: Font.DemiBold
                            color: Theme.text
                        }
                        AppToolButton {
                            objectName: modelData.upper ? "sunMaxPlus" : "sunMinPlus"
                            contentItem: MaterialIcon { name: "add_circle_outline"; size: 22; color: OrchardTheme.green }
                            onClicked: editor.stepSun(modelData.upper, 1)
                        }
                    }
                }
            }
        }
        Column {
            visible: editor.editor === "stars"
            width: parent.width - 16
            Slider {
                id: starSlider
                objectName: "starSlider"
                width: parent.width
                from: 0.5
                to: 5.0
                stepSize: 0.5
                snapMode: Slider.SnapAlways
                value: editor.stars
                onMoved: editor.stars = value
                ToolTip.visible: pressed
                ToolTip.text: value.toFixed(1)
            }
            Text {
                objectName: "starEditorValue"
                anchors.horizontalCenter: parent.horizontalCenter
                text: editor.stars.toFixed(1) + "★"
                font.pixelSize: 26
                font.weight: Font.DemiBold
                color: OrchardTheme.deepGreen
            }
        }
        TextArea {
            id: tipsArea
            objectName: "tipsField"
            visible: editor.editor === "tips"
            width: parent.width - 16
            height: Math.min(Math.max(implicitHeight, 60), 100)
            wrapMode: TextEdit.Wrap
            placeholderText: "如：喜酸性土 (pH 4.5-5.5)，夏季遮阴"
            background: Rectangle { border.width: 1; border.color: OrchardTheme.line; radius: 8 }
            onTextChanged: {
                if (length > 100) remove(100, length)
                if (visible) editor.tips = text
            }
            Text {
                anchors.right: parent.right
                anchors.top: parent.bottom
                text: tipsArea.length + "/100"
                font.pixelSize: 11
                color: OrchardTheme.lightGrey
            }
        }
        Column {
            visible: editor.editor === "thresholds"
            spacing: 6
            Repeater {
                model: ["→幼树期", "→初果期", "→盛果期", "→衰老期"]
                Row {
                    spacing: 0
                    Text { width: 60; text: modelData; font.pixelSize: 13; color: Theme.text; anchors.verticalCenter: parent.verticalCenter }
                    TextField {
                        objectName: "thresholdField" + index
                        width: 120
                        text: editor.thresholds[index] || ""
                        inputMethodHints: Qt.ImhFormattedNumbersOnly
                        rightPadding: 28
                        onTextEdited: editor.setThreshold(index, text)
                        Text { anchors.right: parent.right; anchors.rightMargin: 8; anchors.verticalCenter: parent.verticalCenter; text: "年"; color: OrchardTheme.grey }
                    }
                }
            }
        }
        Item { width: 1; height: 20 }

        Text { text: "作用范围"; font.pixelSize: 12; color: OrchardTheme.grey; bottomPadding: 4 }
        Repeater {
            model: editor.scopes
            Rectangle {
                objectName: "scopeTile" + modelData.scope
                readonly property bool selected: editor.scope === modelData.scope
                width: sheet.width - 40
                height: tileText.implicitHeight + 12
                radius: 8
                color: tileMouse.containsMouse ? OrchardTheme.strip : "transparent"
                MaterialIcon {
                    id: radio
                    x: 4
                    anchors.verticalCenter: parent.verticalCenter
                    name: parent.selected ? "radio_button_checked" : "radio_button_unchecked"
                    size: 20
                    color: parent.selected ? OrchardTheme.green : OrchardTheme.lightGrey
                }
                Column {
                    id: tileText
                    x: 32
                    width: parent.width - 36
                    anchors.verticalCenter: parent.verticalCenter
                    Text { width: parent.width; text: modelData.title; font.pixelSize: 14; font.weight: parent.parent.selected ? Font.DemiBold : Font.Normal; color: Theme.text; elide: Text.ElideRight }
                    Text { width: parent.width; text: modelData.subtitle; font.pixelSize: 12; color: OrchardTheme.grey; wrapMode: Text.Wrap }
                }
                MouseArea { id: tileMouse; anchors.fill: parent; hoverEnabled: true; onClicked: editor.scope = modelData.scope }
            }
        }
        Item { width: 1; height: 20 }

        Row {
            spacing: 12
            readonly property real half: (sheet.width - 40 - 12) / 2
            Button {
                id: saveButton
                objectName: "profileSave"
                width: parent.half
                enabled: !editor.saving
                text: "保存"
                onClicked: editor.save(false)
                contentItem: Item {
                    implicitHeight: 20
                    Text { anchors.centerIn: parent; visible: !(editor.saving && editor.scope === 0); text: "保存"; font.pixelSize: 14; color: Theme.text }
                    BusyIndicator { anchors.centerIn: parent; visible: editor.saving && editor.scope === 0; running: visible; width: 14; height: 14; padding: 0 }
                }
                background: Rectangle { radius: 8; border.width: 1; border.color: OrchardTheme.line; color: OrchardTheme.white }
            }
            Button {
                id: shareButton
                objectName: "profileSaveAndShare"
                width: parent.half
                enabled: !editor.saving && editor.scope !== 0
                text: "保存并分享"
                onClicked: editor.save(true)
                contentItem: Item {
                    implicitHeight: 20
                    Text { anchors.centerIn: parent; visible: !(editor.saving && editor.scope !== 0); text: "保存并分享"; font.pixelSize: 14; color: OrchardTheme.white }
                    BusyIndicator { anchors.centerIn: parent; visible: editor.saving && editor.scope !== 0; running: visible; width: 14; height: 14; padding: 0 }
                }
                background: Rectangle { radius: 8; color: editor.scope !== 0 ? OrchardTheme.deepGreen : OrchardTheme.line }
            }
        }
        Item { width: 1; height: 8 }
    }
}
