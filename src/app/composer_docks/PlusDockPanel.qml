import QtQuick
import Tolvane

// The plus panel: one tile per action of the host (icon in a white square, label under it).
// A tap closes the panel first, then runs the action.
Item {
    id: panel
    objectName: "plus-panel"
    property var actions: []   // [{label, icon, run: function}]
    signal actionChosen(int index)

    Rectangle { y: 8; width: parent.width; height: 1; color: Theme.border }
    Flickable {
        y: 9
        width: parent.width
        height: parent.height - 9
        contentHeight: flow.implicitHeight + 24
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        Flow {
            id: flow
            x: 16
            y: 12
            width: parent.width - 32
            spacing: 12
            Repeater {
                model: panel.actions
                Column {
                    required property var modelData
                    required property int index
                    objectName: "plusAction_" + index
                    width: 68
                    spacing: 6
                    Rectangle {
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 44; height: 44; radius: 12
                        color: Theme.card
                        border.color: Theme.border
                        Text { anchors.centerIn: parent; text: modelData.icon; font.pixelSize: 22; color: Theme.secondaryText }
                    }
                    Text {
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        text: modelData.label
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.pixelSize: 12
                        font.family: Theme.bodyFont
                        color: Theme.text
                    }
                    TapHandler { onTapped: panel.actionChosen(index) }
                }
            }
        }
    }
}
