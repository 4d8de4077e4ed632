import QtQuick
import Tolvane

// A rating as five stars: full up to the whole part, a half star from a remainder of 0.5.
Row {
    id: stars
    property real value: 0
    property int size: 14
    property color color: OrchardTheme.amber
    spacing: 1
    Repeater {
        model: 5
        Item {
            objectName: "ratingStar"
            readonly property string fill: index < Math.floor(stars.value) ? "full" : stars.value - index >= 0.5 ? "half" : "empty"
            width: stars.size
            height: stars.size
            Text { anchors.centerIn: parent; text: "☆"; font.pixelSize: stars.size; color: stars.color }
            Item {
                width: parent.fill === "full" ? parent.width : parent.fill === "half" ? parent.width / 2 : 0
                height: parent.height
                clip: true
                Text { x: (stars.size - implicitWidth) / 2; anchors.verticalCenter: parent.verticalCenter; text: "★"; font.pixelSize: stars.size; color: stars.color }
            }
        }
    }
}
