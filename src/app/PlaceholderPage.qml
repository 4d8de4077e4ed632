import QtQuick
import QtQuick.Controls
import Tolvane

// A page that a later part of the application fills; reachable through the router already.
Rectangle {
    objectName: "placeholderPage"
    property string pageName: ""
    property bool showBack: true
    color: Theme.page
    AppToolButton {
        visible: showBack
        text: "←"
        anchors.left: parent.left
        anchors.top: parent.top
        onClicked: Shell.router.back()
    }
    Text {
        anchors.centerIn: parent
        text: pageName
        color: Theme.mutedText
        font.pixelSize: Theme.titleSize
    }
}
