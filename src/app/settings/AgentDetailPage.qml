import QtQuick
import QtQuick.Controls
import Tolvane

// One sub-agent definition: where it comes from, its metadata and (unless built in) its prompt.
SettingsScaffold {
    id: page
    objectName: "agentDetailPage"
    readonly property string agentType: Shell.router.params.type || ""
    readonly property string agentSource: Shell.router.params.source || ""
    readonly property var info: { agents.groups; return agents.detail(agentType, agentSource) }
    title: agentType
    maxWidth: 720
    fallbackRoute: "/settings"

    AgentsPagesModel { id: agents; context: SettingsContext }

    Text {
        objectName: "agentNotFound"
        visible: !page.info.found
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        topPadding: 40
        text: "子代理未找到"
        color: Theme.mutedText
    }
    Column {
        visible: page.info.found
        width: parent.width
        spacing: 8
        Text { textFormat: Text.PlainText; objectName: "agentFileDisplay"; text: page.info.fileDisplay || ""; font.pixelSize: 12; color: Theme.mutedText }
        Repeater {
            model: page.info.rows || []
            delegate: Row {
                required property var modelData
                width: parent ? parent.width : 0
                Text { textFormat: Text.PlainText; width: 80; text: modelData.label; font.pixelSize: 13; color: Theme.mutedText }
                Text { textFormat: Text.PlainText; width: parent.width - 80; text: modelData.value; wrapMode: Text.Wrap; font.pixelSize: 13; color: Theme.text }
            }
        }
        Column {
            objectName: "agentPromptSection"
            visible: !!page.info.showPrompt
            width: parent.width
            spacing: 6
            topPadding: 12
            Text { text: "系统提示词"; font.pixelSize: 12; color: Theme.mutedText }
            Rectangle {
                width: parent.width
                height: promptText.implicitHeight + 24
                radius: 8
                color: Theme.highestContainer
                TextEdit {
                    id: promptText
                    x: 12
                    y: 12
                    width: parent.width - 24
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    text: page.info.prompt || ""
                    font.family: Theme.codeFont
                    font.pixelSize: 12
                    color: Theme.text
                }
            }
        }
    }
}
