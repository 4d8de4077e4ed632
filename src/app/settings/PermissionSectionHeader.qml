import QtQuick
import QtQuick.Controls
import Tolvane

// A section's title taking the free width, then "添加" when an add action is given, then the
// trailing text button when it has a label.
Item {
    id: header
    property string title: ""
    property var addAction: null
    property string trailingLabel: ""
    property bool trailingEnabled: true
    signal trailingClicked()
    width: parent ? parent.width : implicitWidth
    height: 40

    Text {
        anchors.left: parent.left
        anchors.right: buttons.left
        anchors.verticalCenter: parent.verticalCenter
        text: header.title
        font.pixelSize: 13
        font.weight: Font.DemiBold
        color: Theme.secondaryText
        elide: Text.ElideRight
    }
    Row {
        id: buttons
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        AppToolButton {
            objectName: "sectionAdd_" + header.title
            visible: typeof header.addAction === "function"
            text: "+ 添加"
            font.pixelSize: 13
            onClicked: header.addAction()
        }
        AppToolButton {
            objectName: "sectionTrailing_" + header.title
            visible: header.trailingLabel.length > 0
            enabled: header.trailingEnabled
            text: header.trailingLabel
            font.pixelSize: 13
            onClicked: header.trailingClicked()
        }
    }
}
