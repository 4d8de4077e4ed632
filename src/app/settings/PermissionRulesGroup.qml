import QtQuick
import QtQuick.Controls
import Tolvane

// One rule layer: its header, a search field (searchable groups with rules), one card per
// bucket that has matching rules, and the empty hint. Rows of editable groups show edit and
// remove buttons while hovered.
Column {
    id: group
    objectName: "rulesGroup_" + info.key
    property var info: ({})
    property var pageModel: null
    property string query: ""
    property var addAction: null
    property var editAction: null
    property string trailingLabel: ""
    property bool trailingEnabled: true
    signal trailingClicked()
    readonly property var cards: pageModel && info.key ? (pageModel.sessionClearable, pageModel.bucketCards(info.key, query)) : []
    signal queryEdited(string query)
    width: parent ? parent.width : implicitWidth
    spacing: 8

    PermissionSectionHeader {
        id: header
        title: group.info.title
        addAction: group.info.editable ? group.addAction : null
        trailingLabel: group.trailingLabel
        trailingEnabled: group.trailingEnabled
        onTrailingClicked: group.trailingClicked()
    }
    TextField {
        id: search
        objectName: "ruleSearch_" + group.info.key
        visible: group.info.searchable && !group.info.empty
        width: parent.width
        height: visible ? implicitHeight : 0
        text: group.query
        leftPadding: 30
        rightPadding: 30
        placeholderText: "搜索" + group.info.title + "（工具名 / 内容）"
        selectByMouse: true
        onTextEdited: group.queryEdited(text.trim().toLowerCase())
        Text { anchors.left: parent.left; anchors.leftMargin: 10; anchors.verticalCenter: parent.verticalCenter; text: "⌕"; color: Theme.mutedText }
        AppToolButton {
            objectName: "ruleSearchClear_" + group.info.key
            visible: group.query.length > 0
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: "×"
            onClicked: { search.text = ""; group.queryEdited("") }
        }
    }
    Repeater {
        model: group.cards
        delegate: Rectangle {
            id: card
            required property var modelData
            objectName: "ruleBucket_" + group.info.key + "_" + modelData.bucket
            width: group.width
            height: cardColumn.implicitHeight + 16
            radius: 10
            color: Theme.card
            border.width: 1
            border.color: modelData.border
            Column {
                id: cardColumn
                x: 12
                y: 8
                width: parent.width - 24
                spacing: 4
                Row {
                    spacing: 8
                    Rectangle {
                        width: tag.implicitWidth + 12
                        height: tag.implicitHeight + 4
                        radius: 4
                        color: card.modelData.tint
                        Text { id: tag; anchors.centerIn: parent; text: card.modelData.label; font.pixelSize: 11; font.weight: Font.DemiBold; color: card.modelData.colour }
                    }
                    Text { objectName: "ruleBucketCount"; text: card.modelData.total + " 条"; font.pixelSize: 11; color: Theme.mutedText }
                }
                Repeater {
                    model: card.modelData.rules
                    delegate: Item {
                        id: row
                        required property var modelData
                        required property int index
                        objectName: "ruleRow_" + group.info.key + "_" + modelData.text
                        width: cardColumn.width
                        height: rowColumn.implicitHeight + 12
                        Rectangle { visible: row.index > 0; width: parent.width; height: 1; color: Theme.border }
                        // The row's content sits inside its hover area, so that the pointer on a
                        // button still counts as over the row.
                        MouseArea {
                            id: hover
                            anchors.fill: parent
                            hoverEnabled: true
                            acceptedButtons: Qt.NoButton
                            Row {
                                id: rowLine
                                y: 6
                                width: parent.width
                                spacing: 6
                                Text {
                                    id: warnIcon
                                    visible: row.modelData.warning
                                    text: "⚠"
                                    font.pixelSize: 13
                                    color: row.modelData.warningColour || Theme.error
                                }
                                Column {
                                    id: rowColumn
                                    width: parent.width - (warnIcon.visible ? warnIcon.width + 6 : 0) - (actions.visible ? actions.width + 6 : 0)
                                    Text {
                                        objectName: "ruleText"
                                        width: parent.width
                                        text: row.modelData.text
                                        font.family: "monospace"
                                        font.pixelSize: 13
                                        color: Theme.text
                                        elide: Text.ElideRight
                                    }
                                    Text {
                                        objectName: "ruleWarning"
                                        visible: row.modelData.warning
                                        width: parent.width
                                        text: row.modelData.warningText || ""
                                        font.pixelSize: 11
                                        color: row.modelData.warningColour || Theme.error
                                        wrapMode: Text.Wrap
                                    }
                                }
                                Row {
                                    id: actions
                                    visible: group.info.editable
                                    opacity: hover.containsMouse ? 1 : 0
                                    enabled: hover.containsMouse
                                    Behavior on opacity { NumberAnimation { duration: 120 } }
                                    AppToolButton {
                                        objectName: "ruleEdit"
                                        text: "✎"
                                        width: 26; height: 22
                                        onClicked: group.editAction(row.modelData.text, card.modelData.bucket)
                                    }
                                    AppToolButton {
                                        objectName: "ruleRemove"
                                        text: "×"
                                        width: 26; height: 22
                                        onClicked: group.pageModel.removeRule(group.info.key, card.modelData.bucket, row.modelData.text)
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    Text {
        visible: group.info.empty && (group.info.emptyHint || "").length > 0
        width: parent.width
        text: group.info.emptyHint || ""
        font.pixelSize: 11
        color: Theme.settingsHint
        wrapMode: Text.Wrap
    }
}
