import QtQuick
import QtQuick.Controls
import Tolvane

// Ticks the trees of a group: every tree of the library with a check box, and "保存" that writes
// the membership and closes. Closing it any other way discards the ticks.
PlantSheet {
    id: sheet
    objectName: "groupMemberEditor"
    property string groupName: ""
    heightFraction: 0.7

    function show(groupId, name) {
        groupName = name || ""
        editor.groupId = ""
        editor.groupId = groupId
        open()
    }
    onClosed: editor.markClosed()

    GroupMemberEditorModel {
        id: editor
        context: OrchardContext
        onCloseRequested: sheet.close()
    }

    Item {
        anchors.fill: parent
        Row {
            id: header
            width: parent.width
            height: 40
            Text {
                objectName: "memberEditorTitle"
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - saveButton.width
                text: "管理「" + sheet.groupName + "」成员"
                elide: Text.ElideRight
                font.pixelSize: 16
                font.weight: Font.DemiBold
                color: Theme.text
            }
            Button {
                id: saveButton
                objectName: "memberEditorSave"
                flat: true
                enabled: !editor.saving
                text: editor.saving ? "" : "保存"
                onClicked: editor.save()
                SpinnerGlyph { anchors.centerIn: parent; size: 16; visible: editor.saving }
            }
        }
        // The count's room collapses while the ids load. The text keeps its own height: setting
        // a text's height from its implicit height loops when the text lays itself out again.
        Item {
            id: selectedCount
            anchors.top: header.bottom
            width: parent.width
            height: editor.initialized ? selectedText.implicitHeight : 0
            Text {
                id: selectedText
                objectName: "memberSelectedCount"
                visible: editor.initialized
                text: "已选 " + editor.selectedCount + " 株"
                font.pixelSize: 12
                color: OrchardTheme.grey
            }
        }
        Rectangle { id: divider; anchors.top: selectedCount.bottom; anchors.topMargin: 6; width: parent.width; height: 1; color: OrchardTheme.line }
        BusyIndicator { anchors.centerIn: parent; running: !editor.initialized; visible: running }
        ListView {
            anchors.top: divider.bottom
            anchors.bottom: parent.bottom
            width: parent.width
            visible: editor.initialized
            clip: true
            model: editor.rows
            footer: Item { width: 1; height: 32 }
            delegate: Item {
                id: memberRow
                required property var model
                objectName: "memberRow_" + (memberRow.model.item.title || "")
                width: ListView.view.width
                height: 56
                Row {
                    anchors.fill: parent
                    anchors.leftMargin: 4
                    spacing: 12
                    PlantAvatar { anchors.verticalCenter: parent.verticalCenter; item: memberRow.model.item; mode: "circle"; size: 36 }
                    Column {
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width - 36 - 48 - 24
                        Text { width: parent.width; text: memberRow.model.item.title || ""; elide: Text.ElideRight; font.pixelSize: 14; color: Theme.text }
                        Text { width: parent.width; text: memberRow.model.item.speciesName || ""; elide: Text.ElideRight; font.pixelSize: 12; color: OrchardTheme.grey }
                    }
                    CheckBox {
                        anchors.verticalCenter: parent.verticalCenter
                        checked: memberRow.model.selected
                        onToggled: editor.setSelected(memberRow.model.item.id, checked)
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    anchors.rightMargin: 48
                    onClicked: editor.setSelected(memberRow.model.item.id, !memberRow.model.selected)
                }
            }
        }
    }
}
