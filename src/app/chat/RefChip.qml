import QtQuick
import Tolvane

// The small chip of an attached image or file: an icon, the label and, when removable, a close
// button. A tap elsewhere on the chip runs the tap action.
Rectangle {
    id: chip
    property string icon: "▣"
    // A glyph of an icon font (the file-type icons) in place of the default text icon.
    property string iconFamily: ""
    property color iconColor: Theme.secondaryText
    property string label: ""
    property string tooltip: ""
    property bool removable: false
    property real maxLabelWidth: 100000
    signal tapped()
    signal removeRequested()
    implicitHeight: 20
    implicitWidth: row.implicitWidth + 4
    height: 20
    radius: 6
    color: Theme.chip
    border.color: Theme.border
    border.width: 1
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: chip.tapped()
    }
    Row {
        id: row
        x: 3
        anchors.verticalCenter: parent.verticalCenter
        spacing: 3
        Text {
            objectName: "refChipIcon"
            text: chip.icon
            font.pixelSize: 14
            font.family: chip.iconFamily !== "" ? chip.iconFamily : Qt.application.font.family
            lineHeight: 1.0
            color: chip.iconColor
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            objectName: "refChipLabel"
            textFormat: Text.PlainText
            text: chip.label
            font.pixelSize: 12
            font.weight: Font.Medium
            lineHeight: 1.0
            color: Theme.text
            elide: Text.ElideRight
            width: Math.min(implicitWidth, chip.maxLabelWidth)
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            objectName: "refChipClose"
            visible: chip.removable
            text: "×"
            font.pixelSize: 12
            leftPadding: 1
            rightPadding: 2
            color: Theme.secondaryText
            anchors.verticalCenter: parent.verticalCenter
            MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: chip.removeRequested() }
        }
    }
}
