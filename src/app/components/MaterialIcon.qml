import QtQuick
import Tolvane

// One Material Design icon, named as in the icon set ("restaurant", "kitchen").
Text {
    property string name: ""
    property real size: 20
    text: name
    font.family: Theme.iconFont
    font.pixelSize: size
    color: Theme.secondaryText
    verticalAlignment: Text.AlignVCenter
    horizontalAlignment: Text.AlignHCenter
}
