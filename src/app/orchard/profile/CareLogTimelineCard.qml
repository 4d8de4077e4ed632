import QtQuick
import QtQuick.Controls
import Tolvane

// A collapsible card of one kind of care log: the title with the count and an arrow; expanded,
// one timeline row per log (date, optional badge, title, subtitle), or the empty text, or the
// care logs' loading and error states. Every card starts collapsed and keeps its state while
// the page is open.
Rectangle {
    id: card
    property string title: ""
    property string emptyText: ""
    property var timeline: null
    property var rows: null
    property bool expanded: false
    width: parent ? parent.width : 300
    height: header.height + (expanded ? body.implicitHeight + 8 : 0)
    radius: OrchardTheme.cardRadius
    color: OrchardTheme.card
    border.width: 1
    border.color: OrchardTheme.line
    clip: true

    Item {
        id: header
        objectName: card.objectName + "Header"
        width: parent.width
        height: 48
        Row {
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            Text { text: card.title; font.pixelSize: 15; font.bold: true; color: Theme.text; anchors.verticalCenter: parent.verticalCenter }
            Rectangle {
                width: countText.implicitWidth + 12
                height: 18
                radius: 9
                color: OrchardTheme.chipFill
                anchors.verticalCenter: parent.verticalCenter
                Text { id: countText; objectName: card.objectName + "Count"; anchors.centerIn: parent; text: card.rows ? card.rows.count : 0; font.pixelSize: 11; color: OrchardTheme.grey }
            }
        }
        MaterialIcon {
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            name: card.expanded ? "expand_less" : "expand_more"
            size: 22
        }
        MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: card.expanded = !card.expanded }
    }

    Column {
        id: body
        visible: card.expanded
        x: 4
        y: header.height
        width: parent.width - 8
        BusyIndicator {
            visible: !!card.timeline && card.timeline.state === "loading"
            running: visible
            anchors.horizontalCenter: parent.horizontalCenter
            height: visible ? 48 : 0
        }
        Text {
            visible: !!card.timeline && card.timeline.state === "error"
            width: parent.width
            leftPadding: 12
            wrapMode: Text.Wrap
            text: "加载失败: " + (card.timeline ? card.timeline.errorText : "")
            color: OrchardTheme.red
            font.pixelSize: 13
        }
        Text {
            objectName: card.objectName + "Empty"
            visible: !!card.timeline && card.timeline.state === "ready" && (!card.rows || card.rows.count === 0)
            leftPadding: 12
            bottomPadding: 4
            text: card.emptyText
            color: OrchardTheme.lightGrey
            font.pixelSize: 13
        }
        Repeater {
            model: card.timeline && card.timeline.state === "ready" ? card.rows : null
            Item {
                id: logRow
                required property var model
                objectName: card.objectName + "Row"
                width: body.width
                height: lines.implicitHeight + 12
                Rectangle { x: 12; y: 11; width: 8; height: 8; radius: 4; color: OrchardTheme.green }
                Column {
                    id: lines
                    x: 28
                    y: 6
                    width: parent.width - 40
                    spacing: 2
                    Row {
                        spacing: 8
                        Text { text: logRow.model.date; font.pixelSize: 12; color: OrchardTheme.grey; anchors.verticalCenter: parent.verticalCenter }
                        Rectangle {
                            readonly property color tone: logRow.model.badgeColor || OrchardTheme.slate
                            visible: logRow.model.badgeText.length > 0
                            width: badgeText.implicitWidth + 12
                            height: 18
                            radius: 9
                            color: Qt.rgba(tone.r, tone.g, tone.b, 0.12)
                            Text { id: badgeText; anchors.centerIn: parent; text: logRow.model.badgeText; font.pixelSize: 11; font.weight: Font.DemiBold; color: parent.tone }
                        }
                    }
                    Text { objectName: card.objectName + "RowTitle"; width: parent.width; text: logRow.model.title; wrapMode: Text.Wrap; font.pixelSize: 14; color: Theme.text }
                    Text { visible: logRow.model.subtitle.length > 0; width: parent.width; text: logRow.model.subtitle; wrapMode: Text.Wrap; font.pixelSize: 12; color: OrchardTheme.grey }
                }
            }
        }
    }
}
