import QtQuick
import QtQuick.Controls
import Tolvane

// The override of the generation parameters: a switch and, while it is on, the temperature.
Column {
    id: card
    objectName: "generationParamsCard"
    width: parent ? parent.width : implicitWidth
    spacing: 4

    GenerationParamsCardModel { id: params; context: SettingsContext }

    Item {
        width: parent.width
        height: Math.max(captions.implicitHeight, overrideSwitch.implicitHeight) + 8
        Column {
            id: captions
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            Text { text: "生成参数覆盖"; font.pixelSize: Theme.bodySize; color: Theme.text }
            Text { text: "手动覆盖模型的生成参数（如温度）"; font.pixelSize: 12; color: Theme.mutedText }
        }
        Switch {
            id: overrideSwitch
            objectName: "overrideSwitch"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            checked: params.enabled
            onToggled: params.setEnabled(checked)
        }
    }
    Column {
        objectName: "temperatureBlock"
        visible: params.enabled
        width: parent.width
        spacing: 0
        Item {
            width: parent.width
            height: 24
            Text { anchors.left: parent.left; anchors.verticalCenter: parent.verticalCenter; text: "温度"; color: Theme.text; font.pixelSize: Theme.bodySize }
            Text {
                objectName: "temperatureValue"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: params.temperatureText
                color: Theme.strongGreen
                font.pixelSize: 12
                font.weight: Font.DemiBold
            }
        }
        Slider {
            id: slider
            objectName: "temperatureSlider"
            width: parent.width
            from: 0
            to: 1.5
            stepSize: 0.05
            snapMode: Slider.SnapAlways
            value: params.temperature
            onMoved: params.drag(value)
            onPressedChanged: if (!pressed) params.release(value)
        }
        Item {
            width: parent.width
            height: 18
            Text { anchors.left: parent.left; text: "严谨"; font.pixelSize: 12; color: Theme.mutedText }
            Text { anchors.right: parent.right; text: "发散"; font.pixelSize: 12; color: Theme.mutedText }
        }
    }
}
