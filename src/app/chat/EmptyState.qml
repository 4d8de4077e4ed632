import QtQuick
import QtQuick.Controls
import Tolvane

// Before a conversation's first message: the hero picture, "开始对话" and the persona picker.
Flickable {
    id: empty
    objectName: "emptyState"
    property string personaId: ""
    property var enabledPersonaIds: ["general", "office"]
    property var personas: []
    // The hero picture (the packaged "assets/hero/fruit_trees_growing.webp" once it ships).
    property url heroSource: "qrc:/assets/hero/fruit_trees_growing.webp"
    signal personaSelected(string id)
    contentHeight: Math.max(height, column.implicitHeight + 48)
    boundsBehavior: Flickable.StopAtBounds
    Column {
        id: column
        anchors.centerIn: parent
        spacing: 0
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 120
            height: 120
            radius: 60
            color: Theme.chip
            clip: true
            Image {
                anchors.fill: parent
                source: empty.heroSource
                visible: empty.heroSource.toString() !== ""
                fillMode: Image.PreserveAspectCrop
                asynchronous: true
            }
        }
        Item { width: 1; height: 20 }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "开始对话"
            font.pixelSize: 20
            font.bold: true
            lineHeight: 1.3
            color: Theme.text
        }
        Item { width: 1; height: 16 }
        PersonaMenuButton {
            anchors.horizontalCenter: parent.horizontalCenter
            currentId: empty.personaId
            enabledIds: empty.enabledPersonaIds
            personas: empty.personas
            onSelected: id => empty.personaSelected(id)
        }
    }
}
