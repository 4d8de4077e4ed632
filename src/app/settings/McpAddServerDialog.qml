import QtQuick
import QtQuick.Controls
import Tolvane

// Adds one MCP server to the chosen scope's configuration file: its name, the scope, the
// transport, and the command line of a local server or the URL and headers of a remote one.
AppDialogShell {
    id: dialog
    objectName: "mcpAddServerDialog"
    title: "添加 MCP 服务器"
    dialogWidth: 520
    property alias form: form

    McpAddServerDialogModel {
        context: SettingsContext
        id: form
        onCloseRequested: dialog.finish()
    }

    Item { width: 1; height: 12 }
    Flickable {
        id: scroller
        width: parent.width
        height: Math.min(fields.implicitHeight, (dialog.parent ? dialog.parent.height : 800) - 220)
        contentWidth: width
        contentHeight: fields.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        Column {
            id: fields
            width: scroller.width
            spacing: 12
            AppTextField {
                objectName: "mcpNameField"
                width: parent.width
                label: "名称"
                onEdited: (value) => form.name = value
            }
            Column {
                width: parent.width
                spacing: 6
                Text { text: "作用域"; font.pixelSize: 12; color: Theme.mutedText }
                AppSelect {
                    objectName: "mcpScopeSelect"
                    width: parent.width
                    height: 44
                    options: form.scopeOptions
                    value: form.scope
                    onActivated: (value) => { if (value !== undefined && value !== null) form.scope = value }
                }
            }
            Column {
                width: parent.width
                spacing: 6
                Text { text: "类型"; font.pixelSize: 12; color: Theme.mutedText }
                AppSelect {
                    objectName: "mcpTransportSelect"
                    width: parent.width
                    height: 44
                    options: form.transportOptions
                    value: form.transport
                    onActivated: (value) => { if (value !== undefined && value !== null) form.transport = value }
                }
            }
            // Hidden fields keep their text when the transport changes; a save reads only the
            // fields of the chosen transport.
            AppTextField {
                objectName: "mcpCommandField"
                visible: form.transport === "stdio"
                width: parent.width
                label: "命令"
                hint: "如 uvx / npx"
                onEdited: (value) => form.command = value
            }
            AppTextField {
                objectName: "mcpArgsField"
                visible: form.transport === "stdio"
                width: parent.width
                label: "参数"
                hint: "逗号或换行分隔"
                onEdited: (value) => form.args = value
            }
            AppTextField {
                objectName: "mcpUrlField"
                visible: form.transport !== "stdio"
                width: parent.width
                label: "URL"
                onEdited: (value) => form.url = value
            }
            // One row per header; values are tokens, so they are typed into masked fields and
            // the user's and the local scope keep them in secure storage.
            Column {
                objectName: "mcpHeadersSection"
                visible: form.transport !== "stdio"
                width: parent.width
                spacing: 6
                Text { text: "Headers（可选）"; font.pixelSize: 13; color: Theme.secondaryText }
                Repeater {
                    model: form.headerRows
                    delegate: Row {
                        id: headerRow
                        required property var model
                        required property int index
                        width: parent ? parent.width : 0
                        spacing: 8
                        AppTextField {
                            objectName: "mcpHeaderName_" + headerRow.index
                            width: (headerRow.width - removeHeader.width - 16) * 0.4
                            hint: "Key"
                            Component.onCompleted: text = headerRow.model.name
                            onEdited: (value) => form.setHeaderName(headerRow.index, value)
                        }
                        AppTextField {
                            objectName: "mcpHeaderValue_" + headerRow.index
                            width: (headerRow.width - removeHeader.width - 16) * 0.6
                            hint: "Value"
                            obscure: true
                            Component.onCompleted: text = headerRow.model.value
                            onEdited: (value) => form.setHeaderValue(headerRow.index, value)
                        }
                        DialogButton {
                            id: removeHeader
                            objectName: "mcpHeaderRemove_" + headerRow.index
                            anchors.verticalCenter: parent.verticalCenter
                            text: "✕"
                            onClicked: form.removeHeaderRow(headerRow.index)
                        }
                    }
                }
                DialogButton {
                    objectName: "mcpHeaderAdd"
                    text: "+ Header"
                    onClicked: form.addHeaderRow()
                }
            }
            Text {
                objectName: "mcpProjectNote"
                visible: form.scope === "project"
                width: parent.width
                wrapMode: Text.Wrap
                text: "添加到 project 后，需在列表中「批准」才能使用。"
                font.pixelSize: 12
                color: Theme.secondaryText
            }
            Rectangle {
                objectName: "mcpAddError"
                visible: form.error.length > 0
                width: parent.width
                height: errorText.implicitHeight + 16
                radius: 6
                color: Qt.rgba(Theme.error.r, Theme.error.g, Theme.error.b, 0.1)
                border.width: 1
                border.color: Qt.rgba(Theme.error.r, Theme.error.g, Theme.error.b, 0.4)
                TextEdit {
                    id: errorText
                    objectName: "mcpAddErrorText"
                    x: 8
                    y: 8
                    width: parent.width - 16
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    text: form.error
                    font.pixelSize: 11
                    color: Theme.error
                }
            }
        }
    }

    actions: [
        DialogButton {
            objectName: "mcpAddCancel"
            text: "取消"
            enabled: !form.saving
            onClicked: dialog.close()
        },
        DialogButton {
            objectName: "mcpAddSave"
            text: form.saving ? "" : "保存"
            filled: true
            enabled: !form.saving
            onClicked: form.save()
            BusyIndicator {
                anchors.centerIn: parent
                width: 16
                height: 16
                visible: form.saving
                running: visible
            }
        }
    ]
}
