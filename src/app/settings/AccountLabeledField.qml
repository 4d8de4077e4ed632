import QtQuick
import QtQuick.Controls
import Tolvane

// A labelled field that saves when submitted: the hint, an optional prefix, the error under it
// (in place of the note) and a spinner while saving.
Column {
    id: field
    property string label: ""
    property string hint: ""
    property string prefix: ""
    property string note: ""
    property string error: ""
    property bool saving: false
    property alias text: input.text
    signal submitted(string text)
    width: parent ? parent.width : implicitWidth
    spacing: 6
    Text { text: field.label; font.pixelSize: 13; font.weight: Font.DemiBold; color: Theme.text }
    TextField {
        id: input
        objectName: field.objectName + "Input"
        width: parent.width
        // The page's compact field, not the style's taller default: the account page's rows
        // are sized to show whole in the default window.
        height: 32
        placeholderText: field.hint
        maximumLength: 30
        leftPadding: field.prefix !== "" ? 28 : 12
        onAccepted: field.submitted(text)
        Text {
            visible: field.prefix !== ""
            x: 12
            anchors.verticalCenter: parent.verticalCenter
            text: field.prefix
            color: Theme.mutedText
            font.pixelSize: 14
        }
        BusyIndicator {
            visible: field.saving
            running: visible
            width: 18
            height: 18
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    Text {
        objectName: field.objectName + "Error"
        visible: field.error !== ""
        width: parent.width
        text: field.error
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: Theme.error
    }
    Text {
        visible: field.error === "" && field.note !== ""
        width: parent.width
        text: field.note
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: Theme.mutedText
    }
}
