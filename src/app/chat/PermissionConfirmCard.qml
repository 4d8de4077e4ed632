import QtQuick
import QtQuick.Controls
import Tolvane

// The card through which the user answers a confirm ask: what is asked (a shell command, a plan
// or the ask's text), the explanation, and the answers that fit the ask. The answer goes to the
// conversation's controller; the card itself never touches rules or tools.
Rectangle {
    id: root
    objectName: "permissionConfirmCard"
    property var permission: ({})
    property var session: ChatSession

    // ---- state ----
    property bool busy: false
    property bool rejectInput: false
    property bool prefixInput: false
    property bool planEditing: false
    // The typed rule would not allow the asked command; it stays in the field to be mended.
    property bool prefixRefused: false

    readonly property string toolName: permission.toolName || ""
    readonly property bool isShell: toolName === "Bash" || toolName === "PowerShell"
    readonly property bool isPlanExit: toolName === "ExitPlanMode"
    readonly property string command: AnswerCards.bashCommand(permission.inputJson || "")
    readonly property var suggestions: permission.suggestedUpdates || []
    readonly property string explanation: permission.explanation || ""
    readonly property string hint: permission.suggestion || ""
    readonly property bool highRisk: permission.riskLevel === "high"
    readonly property color accentColor: highRisk || permission.destructive ? Theme.error : Theme.accent
    readonly property bool rich: explanation !== "" || suggestions.length > 0
    readonly property string summary: suggestions.length > 0 ? AnswerCards.alwaysAllowSummary(suggestions[0]) : ""

    color: Theme.card
    radius: 14
    border.width: 1
    border.color: Qt.rgba(accentColor.r, accentColor.g, accentColor.b, 0.45)
    implicitHeight: column.implicitHeight + 2 * Theme.padding

    Connections {
        target: root.session
        function onAskAnswered(id) { if (id === root.permission.toolUseId) root.busy = false }
    }

    // The title line is styled text: what the model or a tool wrote into it stays text.
    function escaped(text) {
        return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;")
    }
    function acceptFeedback() {
        const t = feedbackField.text.trim()
        return t === "" ? null : t
    }
    function editedPlan() {
        return planEditing && planField.text !== (permission.description || "") ? planField.text : null
    }
    function resolve(choice, editedRuleContent) {
        if (busy) return
        busy = true
        const feedback = isPlanExit ? acceptFeedback() : null
        if (isPlanExit && choice === "deny" && feedback !== null) session.rejectPendingWithReason(feedback)
        else session.resolvePending(choice, feedback, editedPlan(), editedRuleContent === undefined ? null : editedRuleContent)
    }
    function resolveExtra(index) {
        if (busy) return
        busy = true
        session.resolvePlanApproval(index, acceptFeedback(), editedPlan())
    }
    function rejectWithReason() {
        const reason = rejectField.text.trim()
        if (busy || reason === "") return
        busy = true
        session.rejectPendingWithReason(reason)
    }
    function openPrefixInput() {
        prefixField.text = AnswerCards.prefixSeed(permission.inputJson || "", suggestions)
        prefixRefused = false
        prefixInput = true
        prefixField.forceActiveFocus()
    }
    function submitPrefix() {
        if (busy) return
        const prefix = prefixField.text.trim()
        if (prefix === "") resolve("allowOnce")
        else if (!AnswerCards.prefixFitsAsk(prefix, permission.inputJson || "", suggestions)) {
            prefixRefused = true
            prefixField.forceActiveFocus()
        } else resolve("alwaysAllow", prefix)
    }
    function alwaysAllow() {
        if (AnswerCards.editablePrefix(toolName, suggestions)) openPrefixInput()
        else resolve("alwaysAllow")
    }

    Column {
        id: column
        x: Theme.padding
        y: Theme.padding
        width: parent.width - 2 * Theme.padding
        spacing: 0

        // High-risk badge.
        Rectangle {
            objectName: "highRiskBadge"
            visible: root.highRisk
            width: badgeRow.implicitWidth + 12
            height: visible ? 22 : 0
            radius: 11
            color: Qt.rgba(Theme.error.r, Theme.error.g, Theme.error.b, 0.12)
            Row {
                id: badgeRow
                anchors.centerIn: parent
                spacing: 4
                Text { text: "⚠"; color: Theme.error; font.pixelSize: 14 }
                Text { text: "高风险"; color: Theme.error; font.pixelSize: Theme.cardLabelSize; font.family: Theme.bodyFont }
            }
        }
        Item { width: 1; height: root.highRisk ? 8 : 0 }

        // Header.
        Row {
            width: parent.width
            spacing: 8
            Text {
                objectName: "askIcon"
                text: root.permission.destructive ? "⚠" : "?"
                color: root.accentColor
                font.pixelSize: 18
                font.bold: true
            }
            Text {
                objectName: "askTitle"
                width: parent.width - 26
                // A shell ask's line is cut; any other title (an edit's file path) wraps whole.
                wrapMode: root.isShell ? Text.NoWrap : Text.Wrap
                elide: root.isShell ? Text.ElideRight : Text.ElideNone
                font.family: Theme.bodyFont
                font.pixelSize: Theme.bodySize
                color: Theme.text
                textFormat: Text.StyledText
                text: root.isShell
                      ? "<b>" + root.escaped(root.toolName) + "</b>" + (root.permission.toolDescription
                            ? "<font color='" + Theme.mutedText + "'>（" + root.escaped(root.permission.toolDescription) + "）</font>" : "")
                      : "<b>" + root.escaped(root.permission.title || root.toolName) + "</b>"
            }
        }
        Item { width: 1; height: 8 }

        // Body.
        TextArea {
            id: planField
            objectName: "planEditor"
            visible: root.planEditing
            width: parent.width
            height: visible ? Math.min(Math.max(implicitHeight, 80), 240) : 0
            wrapMode: TextEdit.Wrap
            placeholderText: "编辑计划…"
            enabled: !root.busy
        }
        Column {
            visible: !root.planEditing && root.isShell
            width: parent.width
            spacing: 8
            Rectangle {
                objectName: "commandBox"
                visible: root.command !== ""
                width: parent.width
                height: visible ? Math.min(commandText.implicitHeight + 16, 260) : 0
                radius: 6
                color: Theme.chip
                clip: true
                Flickable {
                    anchors.fill: parent
                    anchors.margins: 8
                    contentHeight: commandText.implicitHeight
                    Text {
                        id: commandText
                        textFormat: Text.PlainText
                        width: parent.width
                        text: root.command
                        wrapMode: Text.WrapAnywhere
                        font.family: Theme.monoFont
                        font.pixelSize: Theme.monoSize
                        color: Theme.text
                    }
                }
            }
            Text {
                textFormat: Text.PlainText
                visible: (root.permission.description || "") !== ""
                         && root.permission.description !== "This action needs your confirmation."
                width: parent.width
                wrapMode: Text.Wrap
                text: root.permission.description || ""
                color: Theme.mutedText
                font.pixelSize: Theme.smallSize
            }
        }
        Flickable {
            visible: !root.planEditing && !root.isShell
            width: parent.width
            height: visible ? Math.min(descriptionText.implicitHeight, 260) : 0
            contentHeight: descriptionText.implicitHeight
            clip: true
            Text {
                id: descriptionText
                objectName: "askDescription"
                textFormat: Text.PlainText
                width: parent.width
                wrapMode: Text.Wrap
                text: (root.permission.description || "") === "" && root.isPlanExit ? "（尚未写入计划内容）"
                                                                                    : (root.permission.description || "")
                color: Theme.mutedText
                font.pixelSize: Theme.smallSize
            }
        }

        // Plan exit: open the plan file, feedback.
        Column {
            visible: root.isPlanExit
            width: parent.width
            topPadding: 8
            spacing: 4
            AnswerButton {
                visible: !!root.permission.planFilePath
                text: "在编辑器打开"
                enabled: !root.busy
                onClicked: ToolCards.openFile(root.permission.planFilePath, true)
            }
            TextArea {
                id: feedbackField
                objectName: "planFeedback"
                width: parent.width
                wrapMode: TextEdit.Wrap
                placeholderText: "补充说明…（可选；批准时一并发送，拒绝时作为理由）"
                enabled: !root.busy
            }
        }

        // Explanation.
        Column {
            visible: root.explanation !== ""
            width: parent.width
            topPadding: 8
            spacing: 4
            Text {
                objectName: "askExplanation"
                textFormat: Text.PlainText
                width: parent.width
                wrapMode: Text.Wrap
                text: root.explanation
                color: Theme.mutedText
                font.pixelSize: Theme.smallSize
            }
            Text {
                textFormat: Text.PlainText
                visible: root.hint !== ""
                width: parent.width
                wrapMode: Text.Wrap
                text: "💡 " + root.hint
                color: Theme.mutedText
                font.pixelSize: Theme.cardLabelSize
            }
        }
        Item { width: 1; height: 12 }

        // Answers: the rule-prefix input, the reject input, the rich set or the legacy set.
        Column {
            visible: root.prefixInput
            width: parent.width
            spacing: 8
            TextField {
                id: prefixField
                objectName: "prefixField"
                width: parent.width
                placeholderText: "命令前缀规则（如 git commit:*）"
                enabled: !root.busy
                onAccepted: root.submitPrefix()
                onTextEdited: root.prefixRefused = false
            }
            Text {
                objectName: "prefixRefusal"
                visible: root.prefixRefused
                width: parent.width
                wrapMode: Text.Wrap
                text: "这条规则放行不了本次命令：请填命令的开头（如 git commit:*）或完整命令"
                color: Theme.error
                font.pixelSize: Theme.smallSize
            }
            Row {
                anchors.right: parent.right
                spacing: 8
                AnswerButton { text: "返回"; enabled: !root.busy; accent: Theme.secondaryText; onClicked: root.prefixInput = false }
                AnswerButton {
                    objectName: "prefixAlwaysAllow"
                    text: "始终允许"; kind: "filled"; accent: root.accentColor; busy: root.busy; enabled: !root.busy
                    onClicked: root.submitPrefix()
                }
            }
        }
        Column {
            visible: !root.prefixInput && root.rejectInput
            width: parent.width
            spacing: 8
            TextField {
                id: rejectField
                objectName: "rejectReason"
                width: parent.width
                placeholderText: "告诉 AI 你想怎么做…"
                enabled: !root.busy
                onAccepted: root.rejectWithReason()
            }
            Row {
                anchors.right: parent.right
                spacing: 8
                AnswerButton { text: "返回"; enabled: !root.busy; accent: Theme.secondaryText; onClicked: root.rejectInput = false }
                AnswerButton {
                    objectName: "rejectAndSend"
                    text: "拒绝并发送"; kind: "filled"; accent: Theme.error; busy: root.busy; enabled: !root.busy
                    onClicked: root.rejectWithReason()
                }
            }
        }
        Column {
            visible: !root.prefixInput && !root.rejectInput && root.rich
            width: parent.width
            spacing: 8
            Text {
                objectName: "alwaysAllowCaption"
                textFormat: Text.PlainText
                visible: root.summary !== ""
                width: parent.width
                maximumLineCount: 2
                elide: Text.ElideRight
                wrapMode: Text.WrapAnywhere
                text: "记忆为：" + root.summary
                font.family: Theme.monoFont
                font.pixelSize: Theme.monoSize
                color: Theme.secondaryText
            }
            Flow {
                width: parent.width
                layoutDirection: Qt.RightToLeft
                spacing: 8
                AnswerButton {
                    objectName: "alwaysAllowButton"
                    visible: root.suggestions.length > 0
                    text: "始终允许"; kind: "filled"; accent: root.accentColor; busy: root.busy; enabled: !root.busy
                    onClicked: root.alwaysAllow()
                }
                AnswerButton {
                    objectName: "allowOnceButton"
                    text: "本次允许"; accent: root.accentColor; enabled: !root.busy
                    onClicked: root.resolve("allowOnce")
                }
                AnswerButton {
                    objectName: "rejectWithReasonButton"
                    text: "留言拒绝"; accent: Theme.secondaryText; enabled: !root.busy
                    onClicked: { root.rejectInput = true; rejectField.forceActiveFocus() }
                }
                AnswerButton {
                    objectName: "denyButton"
                    text: "拒绝"; accent: Theme.secondaryText; enabled: !root.busy
                    onClicked: root.resolve("deny")
                }
            }
        }
        Row {
            visible: !root.prefixInput && !root.rejectInput && !root.rich
            anchors.right: parent.right
            spacing: 8
            AnswerButton {
                objectName: "cancelButton"
                text: root.permission.cancelLabel || "取消"; accent: Theme.secondaryText; enabled: !root.busy
                onClicked: root.resolve("deny")
            }
            AnswerButton {
                objectName: "editPlanButton"
                visible: root.isPlanExit && !root.planEditing
                text: "编辑计划"; accent: Theme.secondaryText; enabled: !root.busy
                onClicked: {
                    planField.text = root.permission.description || ""
                    root.planEditing = true
                    planField.forceActiveFocus()
                }
            }
            Repeater {
                model: root.permission.extraApprovals || []
                AnswerButton {
                    required property var modelData
                    required property int index
                    text: modelData.label; kind: "outlined"; accent: root.accentColor; enabled: !root.busy
                    onClicked: root.resolveExtra(index)
                }
            }
            AnswerButton {
                objectName: "confirmButton"
                text: root.permission.confirmLabel || "确认"; kind: "filled"; accent: root.accentColor
                busy: root.busy; enabled: !root.busy
                onClicked: root.resolve("allowOnce")
            }
        }
    }
}
