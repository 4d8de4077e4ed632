import QtQuick
import Tolvane

// The details under an expanded background task row: a shell command's status, run time,
// command and output tail; a sub-agent's summary, activity, prompt or plan and error; a memory
// consolidation's sessions, files and turns. A running task ends with "Stop".
Item {
    id: body
    objectName: "backgroundTaskDetail"
    property string taskId: ""
    property string sessionId: ""
    readonly property alias model: detail
    implicitHeight: frame.implicitHeight + 12
    BackgroundTaskDetailModel {
        id: detail
        taskId: body.taskId
        sessionId: body.sessionId
    }
    Column {
        id: frame
        x: 24
        width: body.width - 24 - 8
        spacing: 0

        // ---- shell ----
        Column {
            width: parent.width
            visible: detail.kind === "shell"
            spacing: 4
            TaskDetailLine {
                objectName: "shellStatus"
                width: parent.width
                label: "Status"
                value: detail.statusText
                valueColor: detail.status === "completed" ? Theme.strongGreen
                          : (detail.status === "failed" || detail.status === "killed") ? Theme.error : Theme.secondaryText
            }
            TaskDetailLine { objectName: "shellRuntime"; width: parent.width; label: "Runtime"; value: detail.runtimeText }
            TaskDetailLine { objectName: "shellCommand"; width: parent.width; label: "Command"; value: detail.command; mono: true }
            Item { width: 1; height: 4 }
            Text { text: "Output"; font.pixelSize: 12; color: Theme.mutedText }
            Text {
                objectName: "shellOutput"
                visible: detail.outputText !== ""
                width: parent.width
                text: detail.outputText
                wrapMode: Text.WrapAnywhere
                font.family: Theme.monoFont
                font.pixelSize: 11
                lineHeightMode: Text.ProportionalHeight
                lineHeight: 1.5
                color: Theme.secondaryText
            }
            Text {
                objectName: "shellOutputNote"
                visible: detail.outputText !== ""
                text: detail.outputNote
                font.italic: true
                font.pixelSize: 11
                color: Theme.mutedText
            }
            Text {
                visible: detail.outputText === ""
                text: "No output available"
                font.pixelSize: 11
                color: Theme.mutedText
            }
        }

        // ---- sub-agent ----
        Column {
            width: parent.width
            visible: detail.kind === "agent"
            spacing: 0
            Text { objectName: "agentSummary"; width: parent.width; wrapMode: Text.Wrap; text: detail.summaryLine; font.pixelSize: 12; color: Theme.mutedText }
            Column {
                width: parent.width
                visible: detail.running && detail.activities.count > 0
                topPadding: 8
                Text { text: "Progress"; font.pixelSize: 12; font.bold: true; color: Theme.mutedText }
                Repeater {
                    model: detail.activities
                    delegate: Text {
                        required property var model
                        width: parent.width
                        elide: Text.ElideRight
                        text: model.text
                        font.pixelSize: 11
                        color: model.current ? Theme.secondaryText : Theme.mutedText
                    }
                }
            }
            Item { width: 1; height: 8 }
            TaskPlanCard { width: parent.width; visible: detail.plan !== ""; plan: detail.plan }
            Text { visible: detail.plan === ""; text: "Prompt"; font.pixelSize: 12; color: Theme.mutedText }
            Text {
                objectName: "agentPrompt"
                visible: detail.plan === ""
                width: parent.width
                wrapMode: Text.Wrap
                text: detail.prompt
                font.pixelSize: 11
                lineHeightMode: Text.ProportionalHeight
                lineHeight: 1.6
                color: Theme.secondaryText
            }
            Column {
                width: parent.width
                visible: detail.errorText !== ""
                topPadding: 8
                Text { text: "Error"; font.pixelSize: 12; color: Theme.error }
                Text { width: parent.width; wrapMode: Text.Wrap; text: detail.errorText; font.pixelSize: 11; color: Theme.error }
            }
        }

        // ---- memory consolidation ----
        Column {
            width: parent.width
            visible: detail.kind === "dream"
            spacing: 0
            Text { objectName: "dreamHeader"; text: detail.dreamHeader; font.pixelSize: 12; color: Theme.mutedText }
            Item { width: 1; height: 8 }
            Text { visible: detail.dreamHiddenNote !== ""; text: detail.dreamHiddenNote; font.pixelSize: 11; color: Theme.mutedText }
            Repeater {
                model: detail.dreamTurns
                delegate: Text {
                    required property var modelData
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: modelData
                    font.pixelSize: 11
                    color: Theme.secondaryText
                }
            }
            Text { visible: detail.dreamEmptyText !== ""; text: detail.dreamEmptyText; font.pixelSize: 11; color: Theme.mutedText }
        }

        TaskStopRow {
            width: parent.width
            visible: detail.running && detail.kind !== ""
            onStopped: detail.stop()
        }
    }
}
