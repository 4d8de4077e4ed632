import QtQuick
import QtQuick.Controls
import Tolvane

// Five star buttons; pressing star n picks n (there is no way back to none).
Row {
    id: input
    property int value: 0
    property int size: 28
    signal picked(int stars)
    Repeater {
        model: 5
        AppToolButton {
            objectName: "starButton" + (index + 1)
            implicitWidth: Math.max(36, input.size + 8)
            implicitHeight: Math.max(36, input.size + 8)
            padding: 0
            contentItem: Text {
                text: index < input.value ? "★" : "☆"
                font.pixelSize: input.size
                color: index < input.value ? OrchardTheme.amber : OrchardTheme.lightGrey
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            onClicked: input.picked(index + 1)
        }
    }
}
