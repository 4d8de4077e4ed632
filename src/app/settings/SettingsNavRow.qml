import QtQuick
import QtQuick.Controls
import Tolvane

// One row of a settings group: an optional icon, the title with an optional subtitle, and a
// trailing badge and chevron. Only a row with a `tapAction` reacts to taps and shows the chevron.
Item {
    id: row
    objectName: "settingsNavRow"
    property string title: ""
    property string icon: ""
    property string subtitle: ""
    property Component badge: null
    property var tapAction: null
    readonly property bool tappable: typeof tapAction === "function"
    width: parent ? parent.width : implicitWidth
    height: Math.max(44, content.implicitHeight + 24)

    Rectangle {
        anchors.fill: parent
        radius: 14
        color: Theme.highestContainer
        opacity: mouse.pressed ? 1 : (mouse.containsMouse ? 0.6 : 0)
        Behavior on opacity { NumberAnimation { duration: 200 } }
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        enabled: row.tappable
        hoverEnabled: row.tappable
        cursorShape: row.tappable ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: row.tapAction()
    }
    Row {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        spacing: 0
        Text {
            id: iconText
            visible: row.icon !== ""
            width: visible ? 20 + 16 : 0
            text: SettingsContext.glyph(row.icon)
            font.pixelSize: 20
            color: Theme.mutedText
            anchors.verticalCenter: parent.verticalCenter
        }
        Column {
            width: content.width - iconText.width - trailing.width - (trailing.visible ? 12 : 0)
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            Text {
                width: parent.width
                text: row.title
                color: Theme.text
                font.pixelSize: Theme.bodySize
                elide: Text.ElideRight
            }
            Text {
                width: parent.width
                visible: row.subtitle !== ""
                text: row.subtitle
                color: Theme.mutedText
                font.pixelSize: 12
                elide: Text.ElideRight
            }
        }
        Item { width: trailing.visible ? 12 : 0; height: 1 }
        Row {
            id: trailing
            objectName: "navRowTrailing"
            visible: row.badge !== null || row.tappable
            width: visible ? implicitWidth : 0
            anchors.verticalCenter: parent.verticalCenter
            spacing: 0
            Loader { active: row.badge !== null; sourceComponent: row.badge; anchors.verticalCenter: parent.verticalCenter }
            Item { width: row.badge !== null && row.tappable ? 8 : 0; height: 1 }
            Text {
                objectName: "navRowChevron"
                visible: row.tappable
                text: "›"
                font.pixelSize: 20
                color: Theme.mutedText
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
