import QtQuick
import QtQuick.Controls
import Tolvane

// A page with a title bar (centred title, back arrow) around its content.
Rectangle {
    id: frame
    objectName: "pageFrame"
    property string title: ""
    /// The page decides what its back arrow does (it hears `backRequested`).
    property bool interceptBack: false
    signal backRequested()
    default property alias content: body.data
    color: Theme.page

    Rectangle {
        id: bar
        anchors.left: parent.left
        anchors.right: parent.right
        height: Theme.topBarHeight
        color: Theme.page
        AppToolButton {
            objectName: "backButton"
            text: "←"
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            onClicked: frame.interceptBack ? frame.backRequested() : Shell.router.back()
        }
        Text {
            anchors.centerIn: parent
            // A title may be a name another user chose (a friend's): text, never markup.
            textFormat: Text.PlainText
            text: frame.title
            font.pixelSize: Theme.titleSize
            color: Theme.text
        }
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: Theme.divider; color: Theme.border }
    }
    Item {
        id: body
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
    }
}
