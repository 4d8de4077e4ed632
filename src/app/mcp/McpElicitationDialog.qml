import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvane

// "MCP 表单填写": the form of the pending MCP elicitation, field by field or as JSON source.
// It closes only by submitting or cancelling; nothing is sent until the values pass the field
// checks and the request's schema.
Popup {
    id: dialog
    objectName: "mcpElicitationDialog"
    modal: true
    closePolicy: Popup.NoAutoClose
    anchors.centerIn: Overlay.overlay
    width: Math.min(580, (Overlay.overlay ? Overlay.overlay.width : 580) - 2 * Theme.padding)
    padding: 0

    // The values the form holds, one entry per field.
    property var texts: []
    property var booleans: []
    property var choices: []
    property var fieldErrors: []
    property string errorText: ""
    property string jsonText: ""
    property string jsonError: ""
    property bool submitting: false
    property int tab: 0

    // Starts on the form tab with each field's initial value.
    function show() {
        const fields = McpElicitation.fields
        texts = fields.map(f => f.text)
        booleans = fields.map(f => f.checked)
        choices = fields.map(f => f.choice)
        fieldErrors = fields.map(() => "")
        errorText = ""
        jsonError = ""
        submitting = false
        tab = 0
        jsonText = McpElicitation.formJson(values())
        open()
    }
    function values() { return { texts: texts, booleans: booleans, choices: choices } }
    function setAt(list, index, value) { const copy = list.slice(); copy[index] = value; return copy }
    function checkFields() {
        const fields = McpElicitation.fields
        const errors = fields.map((f, i) => f.kind === "text" ? McpElicitation.textFieldError(i, texts[i])
                                          : f.kind === "choice" ? McpElicitation.choiceFieldError(i, choices[i]) : "")
        fieldErrors = errors
        return errors.every(e => e === "")
    }
    function submitForm() {
        if (submitting) return
        errorText = ""
        if (!checkFields()) return
        const error = McpElicitation.submitForm(values())
        if (error !== "") { errorText = error; return }
        submitting = true
        close()
    }
    function submitJson() {
        if (submitting) return
        jsonError = McpElicitation.jsonError(jsonText)
        if (jsonError !== "") return
        const error = McpElicitation.submitJson(jsonText)
        if (error !== "") { jsonError = error; return }
        submitting = true
        close()
    }
    function cancelDialog() {
        if (submitting) return
        McpElicitation.cancel()
        close()
    }
    onTabChanged: if (tab === 1) jsonText = McpElicitation.formJson(values())

    background: Rectangle { color: Theme.card; radius: Theme.radius; border.color: Theme.border; border.width: Theme.divider }

    contentItem: ColumnLayout {
        spacing: 0
        // Header.
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: Theme.padding
            spacing: Theme.gap
            Rectangle {
                implicitWidth: 20; implicitHeight: 20; radius: 10
                color: Theme.primary
                Text { anchors.centerIn: parent; text: "?"; color: Theme.onAccent; font.pixelSize: 13; font.weight: Font.Bold }
            }
            Text {
                Layout.fillWidth: true
                text: "MCP 表单填写"
                font.family: Theme.titleFont
                font.pixelSize: Theme.titleSize
                font.weight: Font.DemiBold
                color: Theme.text
            }
            AppToolButton {
                objectName: "mcpDialogClose"
                text: "\u2715"
                enabled: !dialog.submitting
                onClicked: dialog.cancelDialog()
            }
        }
        TabBar {
            id: tabs
            objectName: "mcpDialogTabs"
            Layout.fillWidth: true
            Layout.leftMargin: Theme.padding
            Layout.rightMargin: Theme.padding
            currentIndex: dialog.tab
            onCurrentIndexChanged: dialog.tab = currentIndex
            TabButton { text: "向导表单" }
            TabButton { text: "JSON 源码" }
        }
        // The server's message.
        Rectangle {
            Layout.fillWidth: true
            Layout.margins: Theme.padding
            implicitHeight: messageText.implicitHeight + 2 * Theme.gap + 4
            radius: Theme.gap
            color: Theme.surface
            Text {
                id: messageText
                x: Theme.gap + 4; y: Theme.gap + 2
                width: parent.width - 2 * (Theme.gap + 4)
                text: McpElicitation.message
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                font.pixelSize: Theme.bodySize
                color: Theme.text
            }
        }
        // The selected tab.
        ScrollView {
            id: scroller
            Layout.fillWidth: true
            Layout.leftMargin: Theme.padding
            Layout.rightMargin: Theme.padding
            Layout.preferredHeight: Math.min(450, (dialog.tab === 0 ? formColumn.implicitHeight : jsonColumn.implicitHeight))
            clip: true
            contentWidth: availableWidth
            Item {
                width: scroller.availableWidth
                implicitHeight: dialog.tab === 0 ? formColumn.implicitHeight : jsonColumn.implicitHeight
                Column {
                    id: formColumn
                    visible: dialog.tab === 0
                    width: parent.width
                    spacing: Theme.padding
                    Rectangle {
                        visible: dialog.errorText !== ""
                        width: parent.width
                        implicitHeight: errorBox.implicitHeight + 2 * Theme.gap
                        radius: Theme.gap
                        color: Qt.rgba(Theme.error.r, Theme.error.g, Theme.error.b, 0.08)
                        border.color: Qt.rgba(Theme.error.r, Theme.error.g, Theme.error.b, 0.4)
                        Text {
                            id: errorBox
                            objectName: "mcpDialogErrorBox"
                            textFormat: Text.PlainText
                            x: Theme.gap; y: Theme.gap
                            width: parent.width - 2 * Theme.gap
                            text: dialog.errorText
                            wrapMode: Text.Wrap
                            color: Theme.error
                            font.pixelSize: Theme.smallSize
                        }
                    }
                    Repeater {
                        model: McpElicitation.fields
                        delegate: Column {
                            id: fieldBox
                            required property var modelData
                            required property int index
                            width: formColumn.width
                            spacing: Theme.unit
                            // Boolean: a switch row with the description under the label.
                            RowLayout {
                                visible: fieldBox.modelData.kind === "boolean"
                                width: parent.width
                                Column {
                                    Layout.fillWidth: true
                                    Text { textFormat: Text.PlainText; text: fieldBox.modelData.label; color: Theme.text; font.pixelSize: Theme.bodySize }
                                    Text {
                                        textFormat: Text.PlainText
                                        visible: fieldBox.modelData.description !== ""
                                        text: fieldBox.modelData.description
                                        color: Theme.mutedText
                                        font.pixelSize: Theme.smallSize
                                    }
                                }
                                Switch {
                                    objectName: "mcpField_" + fieldBox.modelData.name
                                    enabled: !dialog.submitting
                                    checked: !!dialog.booleans[fieldBox.index]
                                    onToggled: dialog.booleans = dialog.setAt(dialog.booleans, fieldBox.index, checked)
                                }
                            }
                            Text {
                                textFormat: Text.PlainText
                                visible: fieldBox.modelData.kind !== "boolean"
                                text: fieldBox.modelData.label
                                color: Theme.text
                                font.pixelSize: Theme.bodySize
                            }
                            ComboBox {
                                visible: fieldBox.modelData.kind === "choice"
                                objectName: visible ? "mcpField_" + fieldBox.modelData.name : ""
                                width: parent.width
                                enabled: !dialog.submitting
                                model: fieldBox.modelData.choices
                                currentIndex: Math.max(0, fieldBox.modelData.choices.indexOf(dialog.choices[fieldBox.index]))
                                onActivated: index => dialog.choices = dialog.setAt(dialog.choices, fieldBox.index, fieldBox.modelData.choices[index])
                            }
                            TextField {
                                visible: fieldBox.modelData.kind === "text"
                                objectName: visible ? "mcpField_" + fieldBox.modelData.name : ""
                                width: parent.width
                                enabled: !dialog.submitting
                                text: dialog.texts[fieldBox.index] || ""
                                inputMethodHints: fieldBox.modelData.type === "integer" ? Qt.ImhDigitsOnly
                                                : fieldBox.modelData.type === "number" ? Qt.ImhFormattedNumbersOnly : Qt.ImhNone
                                onTextEdited: dialog.texts = dialog.setAt(dialog.texts, fieldBox.index, text)
                            }
                            Text {
                                textFormat: Text.PlainText
                                visible: fieldBox.modelData.kind !== "boolean" && fieldBox.modelData.description !== ""
                                width: parent.width
                                text: fieldBox.modelData.description
                                wrapMode: Text.Wrap
                                color: Theme.mutedText
                                font.pixelSize: Theme.smallSize
                            }
                            Text {
                                textFormat: Text.PlainText
                                visible: (dialog.fieldErrors[fieldBox.index] || "") !== ""
                                text: dialog.fieldErrors[fieldBox.index] || ""
                                color: Theme.error
                                font.pixelSize: Theme.smallSize
                            }
                        }
                    }
                }
                Column {
                    id: jsonColumn
                    visible: dialog.tab === 1
                    width: parent.width
                    spacing: Theme.gap
                    Text {
                        width: parent.width
                        text: "可在此直接编辑深度嵌套 JSON 源码以通过 Schema 强校验。"
                        wrapMode: Text.Wrap
                        color: Theme.secondaryText
                        font.pixelSize: Theme.smallSize
                    }
                    TextArea {
                        id: jsonEditor
                        objectName: "mcpJsonEditor"
                        width: parent.width
                        enabled: !dialog.submitting
                        text: dialog.jsonText
                        font.family: Theme.monoFont
                        font.pixelSize: Theme.cardTextSize
                        wrapMode: TextEdit.Wrap
                        implicitHeight: Math.max(contentHeight + topPadding + bottomPadding, 12 * font.pixelSize * 1.4)
                        onTextChanged: if (text !== dialog.jsonText) dialog.jsonText = text
                        background: Rectangle { color: Theme.page; border.color: Theme.border; radius: Theme.unit }
                    }
                    Text {
                        objectName: "mcpJsonError"
                        textFormat: Text.PlainText
                        visible: dialog.jsonError !== ""
                        width: parent.width
                        text: dialog.jsonError
                        wrapMode: Text.Wrap
                        color: Theme.error
                        font.pixelSize: Theme.smallSize
                    }
                }
            }
        }
        Rectangle { Layout.fillWidth: true; Layout.topMargin: Theme.padding; implicitHeight: Theme.divider; color: Theme.border }
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: Theme.padding
            spacing: Theme.gap
            Item { Layout.fillWidth: true }
            Button {
                objectName: "mcpDialogCancel"
                text: "取消"
                enabled: !dialog.submitting
                onClicked: dialog.cancelDialog()
            }
            FilledButton {
                objectName: "mcpDialogSubmit"
                text: dialog.submitting ? "" : "提交并确认"
                enabled: !dialog.submitting
                onClicked: dialog.tab === 1 ? dialog.submitJson() : dialog.submitForm()
                BusyIndicator { anchors.centerIn: parent; width: 16; height: 16; running: dialog.submitting; visible: running }
            }
        }
    }
}
