import QtQuick
import QtQuick.Controls
import Tolvane

// A location that matches no route, or a redirect chain that is too long.
Rectangle {
    objectName: "errorPage"
    property string errorText: ""
    color: Theme.page
    Column {
        anchors.centerIn: parent
        spacing: Theme.padding
        Text { text: "⊘"; font.pixelSize: 48; color: Theme.error; anchors.horizontalCenter: parent.horizontalCenter }
        Text { text: "Routing error"; font.pixelSize: Theme.titleSize; color: Theme.text; anchors.horizontalCenter: parent.horizontalCenter }
        TextEdit {
            text: errorText !== "" ? errorText : "Unknown"
            readOnly: true
            selectByMouse: true
            color: Theme.secondaryText
            anchors.horizontalCenter: parent.horizontalCenter
        }
        FilledButton {
            text: "Back to home"
            anchors.horizontalCenter: parent.horizontalCenter
            onClicked: Shell.router.go("/")
        }
    }
}
