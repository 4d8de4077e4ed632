import QtQuick
import Tolvane

// A caption above a group or a list.
Text {
    objectName: "settingsSectionLabel"
    leftPadding: 4
    bottomPadding: 8
    topPadding: 12
    font.pixelSize: 14
    font.weight: Font.DemiBold
    color: Theme.text
}
