import QtQuick
import QtQuick.Controls
import Tolvane

// One occurrence on the daily tasks page: the round check mark (tap: tick off or open again;
// long press: skip or open again), the title with the owner and notes, and the due badge. A tap
// elsewhere opens the task; a long press offers "编辑任务" and "删除任务".
Item {
    id: tile
    objectName: "dailyTaskTile"
    property var item: ({})
    property string bucket: "today"
    signal toggle()
    signal toggleSkip()
    signal open()
    signal menu()
    height: 60

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        onClicked: mouse => mouse.button === Qt.RightButton ? tile.menu() : tile.open()
        onPressAndHold: tile.menu()
    }

    Rectangle {
        id: check
        objectName: "taskCheck"
        x: 14
        anchors.verticalCenter: parent.verticalCenter
        width: 24
        height: 24
        radius: 12
        color: tile.item.status === "done" ? OrchardTheme.green : tile.item.status === "skipped" ? OrchardTheme.chipFill : OrchardTheme.white
        border.width: tile.item.status === "" ? 1.5 : 0
        border.color: OrchardTheme.lightGrey
        Text {
            anchors.centerIn: parent
            visible: tile.item.status !== ""
            text: tile.item.status === "done" ? "check" : "remove"
            font.family: Theme.iconFont
            font.pixelSize: 16
            color: tile.item.status === "done" ? OrchardTheme.white : OrchardTheme.grey
        }
        MouseArea {
            anchors.fill: parent
            anchors.margins: -6
            onClicked: tile.toggle()
            onPressAndHold: tile.toggleSkip()
        }
    }

    Column {
        anchors.left: check.right
        anchors.leftMargin: 12
        anchors.right: badge.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        spacing: 3
        Row {
            width: parent.width
            spacing: 4
            Text {
                objectName: "taskTitle"
                width: Math.min(implicitWidth, parent.width - (repeatIcon.visible ? 20 : 0))
                text: tile.item.title || ""
                elide: Text.ElideRight
                font.pixelSize: 14
                font.strikeout: tile.item.status === "done"
                color: tile.item.status === "done" ? OrchardTheme.lightGrey : Theme.text
            }
            Text {
                id: repeatIcon
                visible: !!tile.item.recurring
                text: "repeat"
                font.family: Theme.iconFont
                font.pixelSize: 14
                color: OrchardTheme.lightGrey
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        Text {
            width: parent.width
            text: (tile.item.ownerLabel || "") + (tile.item.notes ? " · " + tile.item.notes : "")
            elide: Text.ElideRight
            font.pixelSize: 12
            color: OrchardTheme.grey
        }
    }

    Rectangle {
        id: badge
        objectName: "dueBadge"
        anchors.right: parent.right
        anchors.rightMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        readonly property color tone: tile.bucket === "overdue" ? OrchardTheme.red : tile.bucket === "today" ? OrchardTheme.green : OrchardTheme.grey
        width: badgeText.implicitWidth + 16
        height: 22
        radius: 11
        color: Qt.rgba(tone.r, tone.g, tone.b, 0.12)
        Text {
            id: badgeText
            anchors.centerIn: parent
            text: tile.item.badge || ""
            font.pixelSize: 12
            color: badge.tone
        }
    }
}
