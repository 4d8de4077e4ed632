import QtQuick
import QtQuick.Controls
import Tolvane

// Adds a rule to a layer or edits one: the bucket as three segments and the rule's text form.
// A blank text saves nothing; the dialog closes when the page reports the change done.
AppDialogShell {
    id: dialog
    objectName: "ruleEditorDialog"
    property var pageModel: null
    property string group: "user"
    property string scopeLabel: ""
    property string existingText: ""
    property string existingBucket: ""
    property string bucket: "allow"
    property bool submitting: false
    readonly property bool isEdit: existingText.length > 0
    readonly property var buckets: [{ value: "allow", label: "允许", colour: Theme.ruleAllow },
                                    { value: "ask", label: "询问", colour: Theme.ruleAsk },
                                    { value: "deny", label: "拒绝", colour: Theme.ruleDeny }]
    function colourOf(value) {
        for (var i = 0; i < buckets.length; ++i) if (buckets[i].value === value) return buckets[i].colour
        return Theme.ruleNeutral
    }
    showTitle: false
    dialogWidth: 460

    function openFor(groupKey, label, text, bucketValue) {
        group = groupKey
        scopeLabel = label
        existingText = text || ""
        existingBucket = bucketValue || ""
        bucket = bucketValue || "allow"
        submitting = false
        ruleField.text = existingText
        open()
        if (!isEdit) ruleField.forceActiveFocus()
    }
    function submit() {
        if (submitting) return
        if (!pageModel.submitRule(group, ruleField.text, bucket, existingText, existingBucket)) return
        submitting = true
    }
    Connections {
        target: dialog.pageModel
        function onRuleSubmitted(error) { if (dialog.submitting) dialog.finish() }
    }

    Row {
        width: 420
        spacing: 10
        Rectangle {
            width: 32; height: 32; radius: 8
            color: "#1F22C55E"
            Text { anchors.centerIn: parent; text: dialog.isEdit ? "✎" : "⛨"; color: Theme.ruleAllow; font.pixelSize: 16 }
        }
        Column {
            width: 420 - 32 - 18 - 20
            Text { objectName: "ruleEditorTitle"; text: dialog.isEdit ? "编辑规则" : "添加规则"; font.pixelSize: 15; font.weight: Font.DemiBold; color: Theme.text }
            Text { objectName: "ruleEditorScope"; text: "生效范围：" + dialog.scopeLabel; font.pixelSize: 12; color: Theme.mutedText }
        }
        AppHelpIcon { size: 18; message: dialog.pageModel ? dialog.pageModel.editorHelpText : "" }
    }
    Item { width: 1; height: 14 }
    Row {
        objectName: "ruleEditorBuckets"
        spacing: 0
        Repeater {
            model: dialog.buckets
            delegate: Rectangle {
                required property var modelData
                readonly property bool selected: dialog.bucket === modelData.value
                objectName: "ruleEditorBucket_" + modelData.value
                width: 140; height: 34
                color: "transparent"
                border.width: 1
                readonly property color bucketColour: dialog.colourOf(dialog.bucket)
                border.color: Qt.rgba(bucketColour.r, bucketColour.g, bucketColour.b, 0.5)
                Rectangle { anchors.fill: parent; anchors.margins: 1; visible: parent.selected; color: parent.modelData.colour; opacity: 0.12 }
                Text {
                    anchors.centerIn: parent
                    text: parent.modelData.label
                    font.pixelSize: 13
                    color: parent.selected ? parent.modelData.colour : Theme.ruleNeutral
                }
                MouseArea { anchors.fill: parent; onClicked: dialog.bucket = parent.modelData.value }
            }
        }
    }
    Item { width: 1; height: 14 }
    Text { text: "规则"; font.pixelSize: 12; color: Theme.secondaryText }
    TextField {
        id: ruleField
        objectName: "ruleEditorField"
        width: 420
        placeholderText: "Bash(ls:*) 或 Read 等"
        font.family: "monospace"
        selectByMouse: true
        onAccepted: dialog.submit()
    }

    actions: [
        Button {
            objectName: "ruleEditorCancel"
            text: "取消"
            flat: true
            onClicked: dialog.finish()
        },
        FilledButton {
            objectName: "ruleEditorSubmit"
            text: dialog.isEdit ? "保存" : "添加"
            enabled: !dialog.submitting
            onClicked: dialog.submit()
        }
    ]
}
