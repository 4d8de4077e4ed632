import QtQuick
import QtQuick.Controls
import Tolvane

// Records a pest on one tree: the pest from the dictionary (by hand or identified from a photo),
// its severity, the affected parts and a note. `show(treeId)` opens it; `finished(saved)` tells
// whether a report was stored.
PlantSheet {
    id: sheet
    objectName: "pestReportSheet"
    signal finished(bool saved)
    property bool wasSaved: false

    PestReportSheetModel {
        id: report
        context: OrchardContext
        onSaved: { sheet.wasSaved = true; sheet.close() }
    }
    PestLevel { id: level }
    onClosed: {
        report.markClosed()
        finished(wasSaved)
    }

    function show(treeId) {
        wasSaved = false
        report.open(treeId)
        note.text = ""
        open()
    }

    Flickable {
        id: scroller
        implicitHeight: body.implicitHeight
        anchors.fill: parent
        contentHeight: body.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        Column {
            id: body
            width: scroller.width
            spacing: 12
            Rectangle { anchors.horizontalCenter: parent.horizontalCenter; width: 36; height: 4; radius: 2; color: OrchardTheme.line }
            Text { objectName: "pestSheetTitle"; text: "记录病虫害"; font.pixelSize: 17; font.weight: Font.DemiBold; color: Theme.text }

            Rectangle {
                objectName: "pestSelector"
                width: parent.width
                height: 48
                radius: 12
                border.width: 1
                border.color: OrchardTheme.line
                color: selectorMouse.containsMouse ? OrchardTheme.strip : OrchardTheme.white
                Row {
                    x: 12
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 10
                    Text { text: report.selectedPest.emoji || "🐛"; font.pixelSize: 20 }
                    Text {
                        objectName: "selectedPestName"
                        anchors.verticalCenter: parent.verticalCenter
                        text: report.selectedPest.nameZh || "选择病虫害…"
                        color: report.selectedPest.nameZh ? Theme.text : OrchardTheme.lightGrey
                        font.pixelSize: 14
                    }
                }
                Text { anchors.right: parent.right; anchors.rightMargin: 12; anchors.verticalCenter: parent.verticalCenter; text: "›"; font.pixelSize: 18; color: OrchardTheme.grey }
                MouseArea { id: selectorMouse; anchors.fill: parent; hoverEnabled: true; cursorShape: Qt.PointingHandCursor; onClicked: picker.show() }
            }

            // Identification from a photo.
            Button {
                objectName: "identifyButton"
                width: parent.width
                enabled: !report.identifying
                text: (report.identifying ? "⏳ " : "") + report.identifyButtonText
                onClicked: report.pickAndIdentify()
            }
            Rectangle {
                objectName: "identificationBox"
                visible: report.pickedImage.length > 0
                width: parent.width
                height: Math.max(64, resultColumn.implicitHeight) + 16
                radius: 12
                color: OrchardTheme.strip
                Image {
                    objectName: "pickedThumbnail"
                    x: 8; y: 8
                    width: 64; height: 64
                    fillMode: Image.PreserveAspectCrop
                    source: report.pickedImage
                }
                Column {
                    id: resultColumn
                    x: 84; y: 8
                    width: parent.width - 92
                    spacing: 2
                    Text {
                        objectName: "identificationWaiting"
                        visible: !report.result.confidenceLine
                        text: "图片已上传，等待 AI 分析…"
                        font.pixelSize: 13
                        color: OrchardTheme.grey
                    }
                    Text { objectName: "identificationConfidence"; visible: !!report.result.confidenceLine; text: report.result.confidenceLine || ""; font.pixelSize: 12; color: OrchardTheme.grey }
                    Text { objectName: "identificationName"; visible: !!report.result.confidenceLine; text: report.result.name || ""; font.pixelSize: 14; font.bold: true; color: Theme.text }
                    Text {
                        objectName: "identificationExplanation"
                        visible: !!report.result.explanation
                        width: parent.width
                        text: report.result.explanation || ""
                        wrapMode: Text.Wrap
                        maximumLineCount: 3
                        elide: Text.ElideRight
                        font.pixelSize: 12
                        color: Theme.text
                    }
                }
            }
            Text {
                objectName: "identificationError"
                visible: report.identificationError.length > 0
                width: parent.width
                wrapMode: Text.Wrap
                text: report.identificationError
                font.pixelSize: 12
                color: OrchardTheme.red
            }

            Item {
                width: parent.width
                height: 20
                Text { text: "严重程度"; font.pixelSize: 13; font.bold: true; color: OrchardTheme.grey }
                Text { objectName: "severityValue"; anchors.right: parent.right; text: report.severity; font.pixelSize: 13; font.bold: true; color: level.color(report.severity) }
            }
            Slider {
                id: severitySlider
                objectName: "severitySlider"
                width: parent.width
                from: 1; to: 5; stepSize: 1; snapMode: Slider.SnapAlways
                value: report.severity
                onMoved: report.setSeverity(value)
                palette.dark: level.color(report.severity)
                palette.highlight: level.color(report.severity)
            }
            Item {
                width: parent.width
                height: 16
                Text { text: "轻微"; font.pixelSize: 11; color: OrchardTheme.grey }
                Text { anchors.horizontalCenter: parent.horizontalCenter; text: "中等"; font.pixelSize: 11; color: OrchardTheme.grey }
                Text { anchors.right: parent.right; text: "严重"; font.pixelSize: 11; color: OrchardTheme.grey }
            }

            Text { text: "受影响部位"; font.pixelSize: 13; font.bold: true; color: OrchardTheme.grey }
            Flow {
                width: parent.width
                spacing: 8
                Repeater {
                    model: report.partOptions()
                    OrchardChoiceChip {
                        objectName: "partChip_" + modelData.value
                        text: modelData.emoji + " " + modelData.label
                        selected: report.affectedParts.indexOf(modelData.value) >= 0
                        onClicked: report.togglePart(modelData.value)
                    }
                }
            }

            Text { text: "备注（可选）"; font.pixelSize: 13; font.bold: true; color: OrchardTheme.grey }
            TextArea {
                id: note
                objectName: "pestNote"
                width: parent.width
                height: Math.max(60, Math.min(contentHeight, 3 * font.pixelSize * 1.5) + topPadding + bottomPadding)
                wrapMode: TextArea.Wrap
                placeholderText: "例如：叶背大量灰白色霉层，雨后加重"
                // At most 300 characters.
                onTextChanged: if (length > 300) remove(300, length)
                background: Rectangle { radius: 10; border.width: 1; border.color: OrchardTheme.line }
            }
            Text { anchors.right: parent.right; text: note.length + "/300"; font.pixelSize: 11; color: OrchardTheme.lightGrey }

            Text {
                objectName: "pestSaveError"
                visible: report.saveError.length > 0
                width: parent.width
                wrapMode: Text.Wrap
                text: report.saveError
                color: OrchardTheme.red
                font.pixelSize: 12
            }
            Row {
                anchors.right: parent.right
                spacing: 8
                Button { objectName: "pestCancel"; text: "取消"; enabled: !report.saving; onClicked: sheet.close() }
                Button {
                    objectName: "pestSave"
                    enabled: report.canSave
                    text: report.saving ? "" : "保存"
                    onClicked: report.save(note.text)
                    BusyIndicator { anchors.centerIn: parent; width: 18; height: 18; running: report.saving; visible: running }
                }
            }
            Item { width: 1; height: 8 }
        }
    }

    PestPickerSheet {
        id: picker
        onPicked: pest => report.choosePest(pest)
    }
}
