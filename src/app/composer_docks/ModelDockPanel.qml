import QtQuick
import QtQuick.Controls
import Tolvane

// The model panel of the composer's dock: the enabled models, the conversation's current one
// checked, each with its source and cost ratio. Choosing a row switches the conversation.
Item {
    id: panel
    objectName: "model-panel"
    property var models: null   // a list model of {id, name, builtIn, ratio}
    property string currentModelId: ""
    signal modelChosen(string modelId)
    // What the panel needs: its rows (or the empty note) under the divider, so that a list of
    // one model does not hold the composer's whole dock height under the pointer.
    readonly property real contentHeight: 9 + (!!models && models.count > 0 ? 8 + 40 * models.count : 60)

    Rectangle { y: 8; width: parent.width; height: 1; color: Theme.border }
    Text {
        objectName: "modelPanelEmpty"
        visible: !panel.models || panel.models.count === 0
        anchors.centerIn: parent
        text: "暂无可用模型"
        font.pixelSize: 13
        font.family: Theme.bodyFont
        color: Theme.mutedText
    }
    ListView {
        objectName: "modelList"
        visible: !!panel.models && panel.models.count > 0
        y: 9
        width: parent.width
        height: parent.height - 9
        clip: true
        topMargin: 4
        bottomMargin: 4
        model: panel.models
        boundsBehavior: Flickable.StopAtBounds
        delegate: Rectangle {
            id: row
            required property var model
            required property int index
            readonly property bool current: model.id === panel.currentModelId
            objectName: "modelRow_" + index
            width: ListView.view.width
            height: 40
            color: hover.containsMouse ? Theme.tileHovered : Theme.card
            Row {
                x: 16
                width: parent.width - 32
                height: parent.height
                Item {
                    width: 20
                    height: parent.height
                    Rectangle {
                        objectName: "modelCheck"
                        visible: row.current
                        anchors.verticalCenter: parent.verticalCenter
                        width: 15; height: 15; radius: 7.5
                        color: Theme.accent
                        Text { anchors.centerIn: parent; text: "✓"; color: Theme.onAccent; font.pixelSize: 10; font.bold: true }
                    }
                }
                Text {
                    width: 16
                    anchors.verticalCenter: parent.verticalCenter
                    text: row.model.builtIn ? "🔒" : "📝"
                    font.pixelSize: 12
                }
                Item { width: 10; height: 1 }
                Text {
                    width: parent.width - 20 - 16 - 10 - 12 - ratio.width
                    anchors.verticalCenter: parent.verticalCenter
                    text: row.model.name
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: 13
                    font.weight: Font.Medium
                    font.family: Theme.bodyFont
                    color: Theme.text
                }
                Item { width: 12; height: 1 }
                Text {
                    id: ratio
                    anchors.verticalCenter: parent.verticalCenter
                    text: row.model.ratio
                    font.pixelSize: 12
                    font.family: Theme.bodyFont
                    color: Theme.mutedText
                }
            }
            MouseArea {
                id: hover
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: panel.modelChosen(row.model.id)
            }
        }
    }
}
