import QtQuick
import QtQuick.Controls
import Tolvane

// The dialog that adds or edits a custom model. Closes with true after a successful save and
// with false on "取消"; dismissing it otherwise returns nothing.
Dialog {
    id: dialog
    objectName: "customModelEditor"
    property alias editor: editorModel
    /// Runs with the dialog's result: true, false, or undefined when it was dismissed.
    property var resultAction: null
    property var outcome: undefined
    modal: true
    dim: true
    parent: Overlay.overlay
    anchors.centerIn: parent
    title: editorModel.title
    closePolicy: editorModel.saving ? Popup.NoAutoClose : (Popup.CloseOnEscape | Popup.CloseOnPressOutside)
    padding: 20

    function finish(value) {
        outcome = value
        close()
    }

    CustomModelEditorModel {
        context: SettingsContext
        id: editorModel
        onCloseRequested: (value) => dialog.finish(value)
    }
    onClosed: {
        editorModel.dialogClosed()
        if (typeof resultAction === "function") resultAction(outcome)
    }

    contentItem: Flickable {
        implicitWidth: 480
        implicitHeight: Math.min(content.implicitHeight, (dialog.parent ? dialog.parent.height : 800) - 200)
        contentHeight: content.implicitHeight
        clip: true
        ScrollBar.vertical: ScrollBar {}
        Column {
            id: content
            width: 480
            spacing: 12
            EditorTextField {
                objectName: "editorName"
                label: "显示名称"
                text: editorModel.name
                error: editorModel.errors["name"] === undefined ? "" : editorModel.errors["name"]
                onEdited: (value) => editorModel.name = value
            }
            Column {
                width: parent.width
                spacing: 6
                Text { text: "模式"; font.pixelSize: 13; font.weight: Font.DemiBold; color: Theme.text }
                ComboBox {
                    objectName: "editorMode"
                    width: parent.width
                    height: 44
                    textRole: "label"
                    valueRole: "value"
                    model: [{ "value": "single", "label": "单端点（chat + vision 共用）" }, { "value": "multi", "label": "拆分 chat / vision" }]
                    currentIndex: editorModel.mode === "multi" ? 1 : 0
                    onActivated: editorModel.mode = currentValue
                }
            }
            EndpointFields {
                editor: editorModel
                endpoint: "chat"
                caption: editorModel.mode === "multi" ? "Chat 端点" : "端点"
            }
            EndpointFields {
                visible: editorModel.showsVision
                editor: editorModel
                endpoint: "vision"
                caption: "Vision 端点"
            }
            Rectangle {
                objectName: "editorSaveError"
                visible: editorModel.saveError !== ""
                width: parent.width
                height: saveErrorText.implicitHeight + 16
                radius: 8
                color: Qt.rgba(Theme.error.r, Theme.error.g, Theme.error.b, 0.08)
                border.color: Theme.error
                TextEdit {
                    id: saveErrorText
                    x: 8; y: 8
                    width: parent.width - 16
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    text: editorModel.saveError
                    font.pixelSize: 11
                    color: Theme.error
                }
            }
            Rectangle {
                objectName: "editorTestBox"
                visible: editorModel.testMessage !== ""
                readonly property color tone: editorModel.testOk ? Theme.strongGreen : Theme.error
                width: parent.width
                height: testText.implicitHeight + 16
                radius: 8
                color: Qt.rgba(tone.r, tone.g, tone.b, 0.08)
                border.color: tone
                TextEdit {
                    id: testText
                    objectName: "editorTestMessage"
                    x: 8; y: 8
                    width: parent.width - 16
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    text: editorModel.testMessage
                    font.pixelSize: 11
                    color: parent.tone
                }
            }
        }
    }

    // The actions sit inside the dialog's own inset, not on its edge.
    footer: DialogButtonBox {
        leftPadding: 20
        rightPadding: 20
        topPadding: 0
        bottomPadding: 20
        spacing: 8
        alignment: Qt.AlignRight
        background: null
        Button {
            objectName: "editorTestButton"
            enabled: !editorModel.saving && !editorModel.testing
            text: editorModel.testing ? "" : "测试连接"
            BusyIndicator { anchors.centerIn: parent; width: 16; height: 16; running: editorModel.testing; visible: running }
            onClicked: editorModel.testConnection()
            DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
        }
        Button {
            objectName: "editorCancelButton"
            enabled: !editorModel.saving
            text: "取消"
            onClicked: dialog.finish(false)
            DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
        }
        FilledButton {
            objectName: "editorSaveButton"
            enabled: !editorModel.saving
            text: editorModel.saving ? "" : "保存"
            BusyIndicator { anchors.centerIn: parent; width: 16; height: 16; running: editorModel.saving; visible: running }
            onClicked: editorModel.save()
            DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
        }
    }
}
