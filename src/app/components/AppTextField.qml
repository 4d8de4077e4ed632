import QtQuick
import QtQuick.Controls
import Tolvane

// A labelled, bordered text input: the border tells disabled, error, focused or resting (in that
// order), a focused field without error glows, and an error text shows under the box.
Column {
    id: field
    property string label: ""
    property string labelIcon: ""
    property string helpText: ""
    property string hint: ""
    /// null: no error. Any string (even "") puts the field in the error state.
    property var errorText: null
    property bool obscure: false
    property int maxLines: 1
    property bool autofocus: false
    property alias text: input.text
    /// A trailing button, when set.
    property Component trailing: null
    readonly property bool hasError: errorText !== null && errorText !== undefined
    readonly property bool focused: input.activeFocus
    signal edited(string text)
    signal submitted(string text)

    function forceInputFocus() { input.forceActiveFocus() }

    spacing: 0
    Component.onCompleted: if (autofocus) input.forceActiveFocus()

    Row {
        visible: field.label.length > 0
        spacing: 0
        bottomPadding: 8
        Text {
            visible: field.labelIcon.length > 0
            text: field.labelIcon
            font.pixelSize: 18
            color: Theme.mutedText
            rightPadding: 8
        }
        Text {
            text: field.label
            font.pixelSize: 13
            color: Theme.secondaryText
            anchors.verticalCenter: parent.verticalCenter
        }
        Item { width: 4; height: 1; visible: field.helpText.length > 0 }
        AppHelpIcon {
            visible: field.helpText.length > 0
            message: field.helpText
            size: 14
            iconColor: Theme.mutedText
            anchors.verticalCenter: parent.verticalCenter
        }
    }

    Rectangle {
        id: box
        objectName: "textFieldBox"
        width: parent.width
        height: Math.max(44, input.implicitHeight + 16)
        radius: 10
        readonly property bool glowing: field.focused && field.enabled && !field.hasError
        border.width: !field.enabled ? 1 : field.hasError ? 1.5 : field.focused ? 1.5 : 1
        border.color: !field.enabled ? Qt.rgba(Theme.border.r, Theme.border.g, Theme.border.b, 0.25)
                      : field.hasError ? Theme.error
                      : field.focused ? Theme.primary : Qt.rgba(Theme.border.r, Theme.border.g, Theme.border.b, 0.4)
        color: Theme.page
        Rectangle {
            objectName: "textFieldGlow"
            visible: box.glowing
            anchors.fill: parent
            anchors.margins: -3
            radius: box.radius + 3
            color: Theme.transparent
            border.width: 3
            border.color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.12)
            z: -1
        }
        Row {
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 12
            spacing: 8
            Flickable {
                id: scroller
                width: parent.width - (trailingLoader.item ? trailingLoader.width + 8 : 0)
                height: parent.height
                contentWidth: width
                contentHeight: input.implicitHeight
                clip: true
                interactive: false
                TextEdit {
                    id: input
                    objectName: "textFieldInput"
                    width: scroller.width
                    y: Math.max(0, (scroller.height - implicitHeight) / 2)
                    enabled: field.enabled
                    font.pixelSize: 13
                    color: Theme.text
                    wrapMode: field.maxLines > 1 ? TextEdit.Wrap : TextEdit.NoWrap
                    selectByMouse: true
                    onTextChanged: field.edited(text)
                    Keys.onPressed: event => {
                        if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
                                && (field.maxLines <= 1 || !(event.modifiers & Qt.ShiftModifier))) {
                            event.accepted = true
                            field.submitted(text)
                        }
                    }
                    Text {
                        visible: input.text.length === 0
                        text: field.hint
                        font.pixelSize: 13
                        color: Theme.mutedText
                    }
                }
                // An obscured field shows bullets over the hidden text.
                Rectangle {
                    visible: field.obscure
                    anchors.fill: input
                    color: Theme.page
                    Text {
                        objectName: "textFieldMask"
                        text: "•".repeat(input.text.length)
                        font.pixelSize: 13
                        color: Theme.text
                    }
                }
            }
            Loader {
                id: trailingLoader
                sourceComponent: field.trailing
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }

    Text {
        objectName: "textFieldError"
        visible: field.hasError
        topPadding: 4
        width: parent.width
        text: field.hasError ? field.errorText : ""
        font.pixelSize: 12
        color: Theme.error
        wrapMode: Text.Wrap
    }
}
