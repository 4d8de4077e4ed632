import QtQuick
import QtQuick.Controls
import Tolvane

// The card through which the user answers the agent's multiple-choice questions: one question
// at a time, an "Other" answer typed freely, a review of all answers when there is more than one
// step, then the answers go to the conversation's controller (or the ask is dismissed).
Rectangle {
    id: root
    objectName: "questionChoiceCard"
    property var permission: ({})
    property var session: ChatSession
    property bool submitting: false

    readonly property var questions: permission.questions || []
    readonly property int n: choiceModel.count
    readonly property int index: choiceModel.currentIndex
    readonly property var current: index < questions.length ? questions[index] : null

    color: Theme.card
    radius: 12
    border.width: 1
    border.color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.45)
    implicitHeight: column.implicitHeight + 2 * Theme.padding

    QuestionChoiceViewModel {
        id: choiceModel
        questions: root.questions
    }
    Connections {
        target: root.session
        function onAskAnswered(id) { if (id === root.permission.toolUseId) root.submitting = false }
    }

    function submit() {
        if (submitting || !choiceModel.allAnswered) return
        submitting = true
        session.submitChoice(choiceModel.answers, choiceModel.annotations())
    }
    function dismiss() {
        if (submitting) return
        submitting = true
        session.dismissChoice()
    }
    function chooseSingle(question, value, otherText) {
        choiceModel.setSingleSelect(question, value, true, otherText === undefined ? null : otherText)
        if (choiceModel.hideSubmitTab && choiceModel.answerFor(question) !== "") submit()
    }

    Column {
        id: column
        x: Theme.padding
        y: Theme.padding
        width: parent.width - 2 * Theme.padding
        spacing: 8

        // Progress header, for two or more questions.
        Column {
            visible: root.n >= 2
            width: parent.width
            spacing: 8
            Text {
                objectName: "questionProgress"
                textFormat: Text.PlainText
                text: root.current ? (root.index + 1) + "/" + root.n + " · " + (root.current.header || "")
                                   : "Review · " + root.n + " answers"
                font.pixelSize: Theme.cardLabelSize
                color: Theme.secondaryText
            }
            Rectangle {
                width: parent.width
                height: 3
                radius: 2
                color: Theme.chip
                Rectangle {
                    height: parent.height
                    radius: 2
                    color: Theme.accent
                    width: parent.width * (root.current ? (root.index + 1) / Math.max(1, root.n) : 1)
                }
            }
        }

        // One question.
        Column {
            visible: root.current !== null
            width: parent.width
            spacing: 6
            readonly property var q: root.current || ({})
            Text {
                objectName: "questionText"
                textFormat: Text.PlainText
                width: parent.width
                wrapMode: Text.Wrap
                text: parent.q.question || ""
                font.bold: true
                font.pixelSize: Theme.bodySize
                color: Theme.text
            }
            Repeater {
                model: parent.q.options || []
                delegate: Rectangle {
                    id: optionRow
                    required property var modelData
                    readonly property var qq: root.current || ({})
                    readonly property var st: choiceModel.currentIndex >= 0 && root.current ? choiceModel.stateFor(qq.question) : ({})
                    readonly property bool selected: qq.multiSelect ? (st.selectedValues || []).indexOf(modelData.label) >= 0
                                                                    : st.selectedValue === modelData.label
                    objectName: "option_" + modelData.label
                    width: column.width
                    height: optionColumn.implicitHeight + 8
                    color: Theme.transparent
                    Row {
                        spacing: 8
                        y: 4
                        Text {
                            text: optionRow.qq.multiSelect ? (optionRow.selected ? "☑" : "☐") : (optionRow.selected ? "◉" : "○")
                            font.pixelSize: 18
                            color: optionRow.selected ? Theme.strongGreen : Theme.mutedText
                        }
                        Column {
                            id: optionColumn
                            width: column.width - 30
                            Text {
                                textFormat: Text.PlainText
                                text: optionRow.modelData.label
                                font.weight: optionRow.selected ? Font.DemiBold : Font.Normal
                                font.pixelSize: Theme.smallSize
                                color: Theme.text
                            }
                            Text {
                                textFormat: Text.PlainText
                                visible: (optionRow.modelData.description || "") !== ""
                                width: parent.width
                                wrapMode: Text.Wrap
                                text: optionRow.modelData.description || ""
                                font.pixelSize: Theme.cardLabelSize
                                color: Theme.mutedText
                            }
                        }
                    }
                    TapHandler {
                        enabled: !root.submitting
                        onTapped: {
                            if (optionRow.qq.multiSelect) choiceModel.toggleMultiSelect(optionRow.qq.question, optionRow.modelData.label)
                            else root.chooseSingle(optionRow.qq.question, optionRow.modelData.label)
                        }
                    }
                }
            }
            Rectangle {
                objectName: "optionOther"
                visible: !!root.current && !root.current.multiSelect
                readonly property bool selected: !!root.current && choiceModel.stateFor(root.current.question).selectedValue === "__other__"
                width: parent.width
                height: 30
                color: Theme.transparent
                Row {
                    spacing: 8
                    y: 4
                    Text { text: parent.parent.selected ? "◉" : "○"; font.pixelSize: 18; color: parent.parent.selected ? Theme.strongGreen : Theme.mutedText }
                    Text { text: "Other"; font.pixelSize: Theme.smallSize; color: Theme.text }
                }
                TapHandler {
                    enabled: !root.submitting
                    onTapped: root.chooseSingle(root.current.question, "__other__", otherField.text)
                }
            }
            TextArea {
                id: otherField
                objectName: "otherField"
                visible: !!root.current && !root.current.multiSelect
                         && choiceModel.currentIndex >= 0 && choiceModel.stateFor(root.current.question).selectedValue === "__other__"
                width: parent.width
                wrapMode: TextEdit.Wrap
                placeholderText: "Type your answer…"
                enabled: !root.submitting
                onTextChanged: if (root.current && visible) choiceModel.setOtherText(root.current.question, text)
                Keys.onReturnPressed: if (root.current && text.trim() !== "") root.chooseSingle(root.current.question, "__other__", text)
            }
            Connections {
                target: root
                // A new question starts with its own typed text.
                function onIndexChanged() { if (root.current) otherField.text = choiceModel.stateFor(root.current.question).textInputValue }
            }
            Item {
                width: parent.width
                height: 32
                AnswerButton {
                    objectName: "questionCancel"
                    text: "Cancel"; accent: Theme.secondaryText; enabled: !root.submitting
                    onClicked: root.dismiss()
                }
                Row {
                    anchors.right: parent.right
                    spacing: 8
                    AnswerButton {
                        visible: root.index > 0
                        text: "‹ Back"; accent: Theme.secondaryText; enabled: !root.submitting
                        onClicked: choiceModel.prevQuestion()
                    }
                    AnswerButton {
                        objectName: "questionNext"
                        visible: !choiceModel.hideSubmitTab
                        text: "Next ›"; kind: "filled"
                        enabled: !root.submitting && !!root.current && (choiceModel.answers[root.current.question] || "") !== ""
                        onClicked: choiceModel.nextQuestion()
                    }
                }
            }
        }

        // The review step.
        Column {
            visible: root.current === null
            width: parent.width
            spacing: 6
            Text { text: "Review your answers"; font.bold: true; font.pixelSize: Theme.bodySize; color: Theme.text }
            Repeater {
                model: root.questions
                delegate: Item {
                    required property var modelData
                    required property int index
                    width: column.width
                    height: reviewColumn.implicitHeight + 6
                    Text { text: (index + 1) + "."; width: 22; font.pixelSize: Theme.smallSize; color: Theme.text }
                    Column {
                        id: reviewColumn
                        x: 22
                        width: parent.width - 44
                        Text { textFormat: Text.PlainText; text: modelData.header || ""; font.pixelSize: Theme.cardLabelSize; color: Theme.mutedText }
                        Text {
                            textFormat: Text.PlainText
                            readonly property string answer: choiceModel.answers[modelData.question] || ""
                            text: answer !== "" ? answer : "(not answered)"
                            color: answer !== "" ? Theme.text : Theme.mutedText
                            font.pixelSize: Theme.smallSize
                        }
                    }
                    Text { anchors.right: parent.right; visible: !root.submitting; text: "✎"; color: Theme.mutedText }
                    TapHandler { enabled: !root.submitting; onTapped: choiceModel.goTo(index) }
                }
            }
            Item {
                width: parent.width
                height: 32
                AnswerButton {
                    text: "Cancel"; accent: Theme.secondaryText; enabled: !root.submitting
                    onClicked: root.dismiss()
                }
                AnswerButton {
                    objectName: "questionSubmit"
                    anchors.right: parent.right
                    text: "Submit"; kind: "filled"; busy: root.submitting
                    enabled: !root.submitting && choiceModel.allAnswered
                    onClicked: root.submit()
                }
            }
        }
    }
}
