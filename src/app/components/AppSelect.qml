import QtQuick
import QtQuick.Controls
import QtQml.Models
import Tolvane

// One value among labelled options: a bordered box with the current label and an arrow; a tap
// opens the options 6 pixels below it.
Rectangle {
    id: select
    /// [{ value, label }]
    property var options: []
    property var value
    /// Shown when no option holds the value.
    property string fallbackLabel: ""
    /// The first option whose value equals the current value; -1 when none does.
    readonly property int currentIndex: {
        for (let i = 0; i < options.length; ++i)
            if (options[i].value === value) return i
        return -1
    }
    signal activated(var value)

    implicitWidth: 200
    implicitHeight: 44
    radius: 10
    color: Theme.page
    border.width: 1
    border.color: Qt.rgba(Theme.border.r, Theme.border.g, Theme.border.b, 0.4)

    Text {
        objectName: "selectLabel"
        anchors.left: parent.left
        anchors.right: arrow.left
        anchors.leftMargin: 12
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        text: select.currentIndex >= 0 ? select.options[select.currentIndex].label : select.fallbackLabel
        font.pixelSize: 13
        color: Theme.text
        elide: Text.ElideRight
    }
    Text {
        id: arrow
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        text: "▾"
        font.pixelSize: 13
        color: Theme.mutedText
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: menu.popup(select, 0, select.height + 6)
    }
    AppMenu {
        id: menu
        objectName: "selectMenu"
        padding: 4
        background: Rectangle {
            implicitWidth: select.width
            radius: 12
            color: Theme.surface
            border.width: 1
            border.color: Qt.rgba(Theme.border.r, Theme.border.g, Theme.border.b, 0.4)
        }
        Instantiator {
            model: select.options
            delegate: ContextMenuItem {
                required property int index
                required property var modelData
                objectName: "selectOption" + index
                text: modelData.label
                selected: index === select.currentIndex
                onTriggered: select.activated(select.options[index].value)
            }
            onObjectAdded: (index, object) => menu.insertItem(index, object)
            onObjectRemoved: (index, object) => menu.removeItem(object)
        }
    }
}
