import QtQuick
import QtQuick.Controls
import Tolvane

// A labelled text input of the custom model editor with its error line below.
Column {
    id: field
    property string label: ""
    property string placeholder: ""
    property string text: ""
    property string error: ""
    property bool masked: false
    signal edited(string value)
    width: parent ? parent.width : implicitWidth
    spacing: 2

    Text { text: field.label; font.pixelSize: 12; color: Theme.secondaryText }
    TextField {
        id: input
        objectName: field.objectName + "Input"
        width: parent.width
        text: field.text
        placeholderText: field.placeholder
        echoMode: field.masked ? TextInput.Password : TextInput.Normal
        selectByMouse: true
        color: Theme.text
        onTextEdited: field.edited(text)
        background: Rectangle {
            implicitHeight: 40
            radius: 8
            color: Theme.page
            border.width: input.activeFocus ? 2 : 1
            border.color: field.error !== "" ? Theme.error : (input.activeFocus ? Theme.primary : Theme.border)
        }
    }
    Text {
        objectName: field.objectName + "Error"
        visible: field.error !== ""
        text: field.error
        font.pixelSize: 11
        color: Theme.error
    }
}
