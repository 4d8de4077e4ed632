import QtQuick
import QtQuick.Controls
import Tolvane

// The head of the hooks dialogs: the title with an optional subtitle, and a close button.
Item {
    id: header
    property string title: ""
    property string subtitle: ""
    signal closeClicked()
    width: parent ? parent.width : implicitWidth
    height: texts.implicitHeight + 24

    Column {
        id: texts
        x: 20
        y: 14
        width: parent.width - 20 - 8 - closeButton.width
        Text { textFormat: Text.PlainText; objectName: "hookDialogTitle"; width: parent.width; text: header.title; font.pixelSize: 16; font.weight: Font.DemiBold; color: Theme.text; elide: Text.ElideRight }
        Text { textFormat: Text.PlainText; objectName: "hookDialogSubtitle"; visible: header.subtitle.length > 0; width: parent.width; text: header.subtitle; font.pixelSize: 12; color: Theme.mutedText; wrapMode: Text.Wrap }
    }
    AppToolButton {
        id: closeButton
        objectName: "hookDialogClose"
        anchors.right: parent.right
        anchors.rightMargin: 8
        y: 8
        text: "×"
        font.pixelSize: 18
        onClicked: header.closeClicked()
    }
}
