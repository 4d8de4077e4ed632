import QtQuick
import QtQuick.Controls
import Tolvane

// The options of a plugin or of one of its MCP server channels: one field per declared option,
// the validation errors above them, "取消" and "保存". `finished` brings true after saving,
// false after "取消", null when dismissed otherwise.
AppDialogShell {
    id: dialog
    objectName: "pluginOptionsDialog"
    readonly property alias model: options
    signal finished(var saved)

    title: options.title
    dialogWidth: 420
    onDismissed: finished(null)

    function showRequest(request) {
        options.setupFromRequest(request)
        open()
    }

    PluginOptionsDialogModel {
        context: SettingsContext
        id: options
        onSaveFinished: saved => {
            if (saved && dialog.opened) {
                dialog.finish()
                dialog.finished(true)
            }
        }
    }

    Item { width: 1; height: 12 }
    Flickable {
        width: parent.width
        height: Math.min(fields.implicitHeight, 420)
        contentWidth: width
        contentHeight: fields.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        Column {
            id: fields
            width: parent.width
            spacing: 12
            Rectangle {
                objectName: "pluginOptionsErrors"
                visible: options.errors.length > 0
                width: parent.width
                height: visible ? errorColumn.implicitHeight + 16 : 0
                radius: 8
                color: Qt.rgba(Theme.error.r, Theme.error.g, Theme.error.b, 0.08)
                Column {
                    id: errorColumn
                    x: 8
                    y: 8
                    width: parent.width - 16
                    Repeater {
                        model: options.errors
                        Text {
                            textFormat: Text.PlainText
                            required property string modelData
                            width: errorColumn.width
                            text: modelData
                            font.pixelSize: 12
                            color: Theme.error
                            wrapMode: Text.Wrap
                        }
                    }
                }
            }
            Repeater {
                model: options.fields
                Column {
                    id: field
                    required property var modelData
                    width: fields.width
                    spacing: 4
                    Row {
                        spacing: 0
                        Text { textFormat: Text.PlainText; text: field.modelData.title; font.pixelSize: 13; font.weight: Font.Bold; color: Theme.text }
                        Text {
                            visible: field.modelData.required
                            text: " *"
                            font.pixelSize: 11
                            color: Theme.error
                        }
                    }
                    Text {
                        textFormat: Text.PlainText
                        width: parent.width
                        text: field.modelData.description
                        font.pixelSize: 11
                        color: Theme.mutedText
                        wrapMode: Text.Wrap
                    }
                    Switch {
                        objectName: "pluginOption_" + field.modelData.key
                        visible: field.modelData.type === "boolean"
                        checked: field.modelData.checked
                        onToggled: options.setChecked(field.modelData.key, checked)
                    }
                    AppTextField {
                        objectName: "pluginOption_" + field.modelData.key
                        visible: field.modelData.type !== "boolean"
                        width: parent.width
                        text: field.modelData.text
                        hint: field.modelData.multiple ? "逗号分隔多个值" : ""
                        obscure: field.modelData.sensitive
                        onEdited: text => options.setText(field.modelData.key, text)
                    }
                }
            }
        }
    }

    actions: [
        DialogButton {
            objectName: "pluginOptionsCancel"
            text: "取消"
            onClicked: { dialog.finish(); dialog.finished(false) }
        },
        DialogButton {
            objectName: "pluginOptionsSave"
            text: "保存"
            filled: true
            enabled: !options.saving
            onClicked: options.save()
        }
    ]
}
