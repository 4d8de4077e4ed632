import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvane

// The auxiliary model's care plan for one tree: generated as the sheet opens, reviewed with a
// check box per entry, edited entry by entry, and committed in one batch ("全部添加"); the toast
// after the commit offers "撤销" for the whole batch.
PlantSheet {
    id: sheet
    objectName: "taskProposalSheet"
    heightFraction: 0.85

    TaskProposalSheetModel {
        id: proposals
        context: OrchardContext
        onCommitted: sheet.close()
    }

    function show(treeId) {
        proposals.open(treeId)
        open()
    }
    onClosed: proposals.close()

    ColumnLayout {
        anchors.fill: parent
        spacing: 10
        RowLayout {
            Layout.fillWidth: true
            Text { text: "⚡"; font.pixelSize: 18 }
            Text { Layout.fillWidth: true; text: "AI 建议的任务"; font.pixelSize: 17; font.bold: true; color: Theme.text }
            Button {
                objectName: "proposalSelectAll"
                visible: proposals.state === "list"
                flat: true
                text: proposals.allSelected ? "全不选" : "全选"
                onClicked: proposals.toggleAll(!proposals.allSelected)
            }
            AppToolButton { text: "close"; font.family: Theme.iconFont; font.pixelSize: 20; onClicked: sheet.close() }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Column {
                objectName: "proposalError"
                anchors.centerIn: parent
                width: parent.width - 32
                spacing: 10
                visible: proposals.state === "error"
                Text { anchors.horizontalCenter: parent.horizontalCenter; text: "error_outline"; font.family: Theme.iconFont; font.pixelSize: 36; color: OrchardTheme.red }
                TextEdit {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    readOnly: true
                    selectByMouse: true
                    text: "生成失败: " + proposals.errorText
                    color: OrchardTheme.red
                }
                Button { anchors.horizontalCenter: parent.horizontalCenter; text: "⟳ 重试"; onClicked: proposals.generate() }
            }
            Column {
                anchors.centerIn: parent
                spacing: 10
                visible: proposals.state === "generating"
                BusyIndicator { anchors.horizontalCenter: parent.horizontalCenter; running: parent.visible }
                Text { text: "AI 正在分析…"; color: OrchardTheme.grey }
            }
            Text {
                objectName: "proposalEmpty"
                anchors.centerIn: parent
                visible: proposals.state === "empty"
                horizontalAlignment: Text.AlignHCenter
                text: "AI 没有建议任何新任务\n（可能是最近已经做过 / 不在施肥/修剪季节）"
                color: OrchardTheme.grey
            }
            ListView {
                objectName: "proposalList"
                anchors.fill: parent
                clip: true
                visible: proposals.state === "list"
                spacing: 8
                model: proposals.proposals
                delegate: Rectangle {
                    id: entry
                    objectName: "proposalTile"
                    required property var model
                    required property int index
                    width: ListView.view.width
                    height: Math.max(64, info.implicitHeight + 20)
                    radius: 12
                    color: entry.model.selected ? OrchardTheme.white : OrchardTheme.strip
                    border.color: entry.model.selected ? OrchardTheme.green : OrchardTheme.line
                    MouseArea { anchors.fill: parent; onClicked: proposals.toggle(entry.index) }
                    CheckBox {
                        id: box
                        x: 6
                        anchors.verticalCenter: parent.verticalCenter
                        checked: entry.model.selected
                        onClicked: proposals.toggle(entry.index)
                    }
                    Text { id: emoji; anchors.left: box.right; anchors.verticalCenter: parent.verticalCenter; text: entry.model.emoji; font.pixelSize: 18 }
                    Column {
                        id: info
                        anchors.left: emoji.right
                        anchors.leftMargin: 10
                        anchors.right: editButton.left
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 3
                        Text {
                            width: parent.width
                            text: entry.model.title
                            elide: Text.ElideRight
                            font.pixelSize: 14
                            font.strikeout: !entry.model.selected
                            color: entry.model.selected ? Theme.text : OrchardTheme.lightGrey
                        }
                        Row {
                            spacing: 6
                            Text { text: entry.model.dateText; font.pixelSize: 12; color: entry.model.selected ? OrchardTheme.green : OrchardTheme.lightGrey }
                            Rectangle {
                                visible: entry.model.repeatEveryDays > 0
                                width: repeatText.implicitWidth + 10
                                height: 16
                                radius: 8
                                color: OrchardTheme.chipFill
                                Text { id: repeatText; anchors.centerIn: parent; text: "每 " + entry.model.repeatEveryDays + " 天"; font.pixelSize: 10; color: OrchardTheme.grey }
                            }
                        }
                        Text {
                            width: parent.width
                            visible: entry.model.notes !== ""
                            text: entry.model.notes
                            wrapMode: Text.Wrap
                            maximumLineCount: 2
                            elide: Text.ElideRight
                            font.pixelSize: 12
                            color: OrchardTheme.grey
                        }
                    }
                    AppToolButton {
                        id: editButton
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        text: "edit"
                        font.family: Theme.iconFont
                        font.pixelSize: 18
                        ToolTip.visible: hovered
                        ToolTip.text: "编辑"
                        onClicked: rowEditor.edit(entry.index, proposals.proposals.get(entry.index))
                    }
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            visible: proposals.state === "list"
            Text {
                objectName: "proposalCount"
                Layout.fillWidth: true
                text: "已选 " + proposals.selectedCount + " / " + proposals.proposals.count
                color: OrchardTheme.grey
            }
            Button { text: "取消"; flat: true; enabled: !proposals.committing; onClicked: sheet.close() }
            Button {
                objectName: "proposalCommit"
                text: proposals.committing ? "添加中…" : "✓ 全部添加"
                highlighted: true
                enabled: !proposals.committing && proposals.selectedCount > 0
                onClicked: proposals.commitAll()
            }
        }
    }

    // The row editor: title, date and notes of one entry.
    PlantSheet {
        id: rowEditor
        objectName: "proposalRowEditor"
        property int index: -1
        property date chosen: new Date()
        function edit(i, entry) {
            index = i
            titleField.text = entry.title
            notesField.text = entry.notes
            const d = entry.date.split("-")
            chosen = new Date(Number(d[0]), Number(d[1]) - 1, Number(d[2]))
            open()
        }
        ColumnLayout {
            width: parent.width
            spacing: 10
            RowLayout {
                Layout.fillWidth: true
                Text { Layout.fillWidth: true; text: "编辑任务"; font.pixelSize: 16; font.bold: true; color: Theme.text }
                AppToolButton { text: "close"; font.family: Theme.iconFont; font.pixelSize: 20; onClicked: rowEditor.close() }
            }
            TextField { id: titleField; Layout.fillWidth: true; placeholderText: "标题" }
            RowLayout {
                Layout.fillWidth: true
                Text { text: "calendar_today"; font.family: Theme.iconFont; font.pixelSize: 18; color: OrchardTheme.grey }
                Text {
                    Layout.fillWidth: true
                    text: rowEditor.chosen.getFullYear() + "年" + (rowEditor.chosen.getMonth() + 1) + "月" + rowEditor.chosen.getDate() + "日"
                    color: Theme.text
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: {
                            const now = new Date()
                            rowPicker.show(rowEditor.chosen, new Date(now.getTime() - 86400000), new Date(now.getTime() + 365 * 86400000))
                        }
                    }
                }
            }
            TextArea {
                id: notesField
                Layout.fillWidth: true
                Layout.preferredHeight: 72
                placeholderText: "备注"
                wrapMode: TextEdit.Wrap
                background: Rectangle { border.color: OrchardTheme.line; radius: 6 }
            }
            RowLayout {
                Layout.alignment: Qt.AlignRight
                Button { text: "取消"; flat: true; onClicked: rowEditor.close() }
                Button {
                    text: "确定"
                    highlighted: true
                    onClicked: {
                        const c = rowEditor.chosen
                        proposals.applyEdit(rowEditor.index, titleField.text, notesField.text,
                                            c.getFullYear() + "-" + String(c.getMonth() + 1).padStart(2, "0") + "-" + String(c.getDate()).padStart(2, "0"))
                        rowEditor.close()
                    }
                }
            }
        }
        ZhDatePicker { id: rowPicker; onPicked: date => rowEditor.chosen = date }
    }
}
