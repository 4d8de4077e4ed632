import QtQuick
import QtQuick.Controls
import Tolvane

// The care profile that applies to the page's tree: sunlight, light intensity, watering, the
// care tip and the stage thresholds, each with the badge of its source; the generation's state
// in the header; in edit mode a pencil per row opens the field's editor. `treeDetail` is the page's
// TreeDetailModel.
Rectangle {
    id: root
    objectName: "speciesProfileCard"
    property var treeDetail: null
    readonly property bool editMode: !!treeDetail && treeDetail.editMode
    width: parent ? parent.width : 300
    height: column.implicitHeight + 32
    radius: OrchardTheme.cardRadius
    color: OrchardTheme.card
    border.width: 1
    border.color: OrchardTheme.line

    SpeciesProfileCardModel { id: card; context: OrchardContext; detail: root.treeDetail }
    /// The page was pulled down: a generation that gave up is asked for again.
    function retry() { card.retry() }
    ProfileFieldEditorSheet { id: editorSheet }

    Column {
        id: column
        x: 16
        y: 16
        width: parent.width - 32
        spacing: 10

        Item {
            width: parent.width
            height: Math.max(titleText.implicitHeight, status.implicitHeight)
            Text { id: leaf; text: "🌿"; font.pixelSize: 15; anchors.verticalCenter: parent.verticalCenter }
            Text {
                id: titleText
                objectName: "profileCardTitle"
                x: leaf.width + 6
                width: parent.width - x - (status.visible ? status.width + 8 : 0)
                anchors.verticalCenter: parent.verticalCenter
                text: card.title
                font.pixelSize: 15
                font.weight: Font.DemiBold
                elide: Text.ElideRight
                color: Theme.text
            }
            Row {
                id: status
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                visible: card.pending || card.failed
                spacing: card.pending ? 6 : 4
                BusyIndicator {
                    visible: card.pending
                    running: visible
                    width: 12
                    height: 12
                    padding: 0
                    anchors.verticalCenter: parent.verticalCenter
                }
                MaterialIcon { visible: card.failed; name: "cloud_off"; size: 13; color: OrchardTheme.lightGrey; anchors.verticalCenter: parent.verticalCenter }
                Text {
                    objectName: card.pending ? "profilePending" : "profileFailed"
                    text: card.pending ? "正在生成栽培建议…" : "暂无栽培建议 · 下拉重试"
                    color: card.pending ? OrchardTheme.blue : OrchardTheme.lightGrey
                    font.pixelSize: 12
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }

        Column {
            id: rowList
            objectName: "profileRows"
            visible: card.state === "ready"
            width: parent.width
            Repeater {
                model: card.rows
                Item {
                    required property var model
                    id: profileRow
                    objectName: "profileRow_" + profileRow.model.key
                    width: rowList.width
                    height: Math.max(valueBox.height, badge.height, 20) + 10
                    Text { x: 0; y: 5; width: 22; text: profileRow.model.emoji; font.pixelSize: 14 }
                    Text { x: 24; y: 6; width: 64; text: profileRow.model.label; font.pixelSize: 12; color: OrchardTheme.grey }
                    Item {
                        id: valueBox
                        x: 96
                        y: 5
                        width: badge.x - 6 - x
                        height: profileRow.model.key === 2 || profileRow.model.key === 3 ? Math.max(stars.implicitHeight, 18) : valueText.implicitHeight
                        ProfileStarRating { id: stars; visible: profileRow.model.key === 2 || profileRow.model.key === 3; row: profileRow.model }
                        Text {
                            id: valueText
                            objectName: "profileValue_" + profileRow.model.key
                            visible: !stars.visible
                            width: parent.width
                            y: profileRow.model.multiLine ? 1 : 0
                            text: profileRow.model.text
                            wrapMode: profileRow.model.multiLine ? Text.Wrap : Text.NoWrap
                            elide: profileRow.model.multiLine ? Text.ElideNone : Text.ElideRight
                            lineHeight: profileRow.model.multiLine ? 1.4 : 1.0
                            font.pixelSize: profileRow.model.multiLine ? 13 : 14
                            font.weight: profileRow.model.multiLine ? Font.Normal : Font.Medium
                            color: Theme.text
                        }
                    }
                    SourceBadge {
                        id: badge
                        objectName: "sourceBadge_" + profileRow.model.key
                        style: profileRow.model.badge
                        y: 5
                        x: parent.width - width - (editButton.visible ? editButton.width + 2 : 0)
                    }
                    AppToolButton {
                        id: editButton
                        objectName: "profileEdit_" + profileRow.model.key
                        visible: root.editMode
                        width: 24
                        height: 24
                        y: 2
                        anchors.right: parent.right
                        padding: 0
                        contentItem: MaterialIcon { name: "edit"; size: 16; color: OrchardTheme.grey }
                        ToolTip.visible: hovered
                        ToolTip.text: "编辑"
                        onClicked: editorSheet.show(card, profileRow.model.key)
                    }
                }
            }
            ShareToCommunityButton { card: card; width: rowList.width }
        }

        Text {
            objectName: "profileError"
            visible: card.state === "error"
            topPadding: 8
            bottomPadding: 8
            width: parent.width
            wrapMode: Text.Wrap
            text: "加载失败: " + card.errorText
            color: OrchardTheme.red
            font.pixelSize: 12
        }

        Column {
            objectName: "profileShimmer"
            visible: card.state === "loading"
            width: parent.width
            Repeater {
                model: 5
                Item {
                    width: parent.width
                    height: 24
                    Rectangle { y: 5; width: parent.width; height: 14; radius: 6; color: OrchardTheme.shimmer }
                }
            }
        }
    }
}
