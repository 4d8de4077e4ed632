import QtQuick
import QtQuick.Layouts
import Tolvane

// How the model's context window is filled: model and tokens used, a stacked bar per category,
// a legend, and the MCP tools, custom agents, memory files and skills that take room.
Item {
    id: root
    // The context-window breakdown carried by the user message:
    // {modelName, usedTokens, contextWindow, categories: [{name, tokens}],
    //  mcpTools, customAgents, memoryFiles, skills: [{name, tokens}]}.
    property var usage: ({})

    readonly property var u: usage || ({})
    readonly property var kept: (u.categories || []).filter(c => c.tokens > 0)
    readonly property var sections: [
        { title: "MCP tools", hint: "/mcp", noun: "tool", items: u.mcpTools || [] },
        { title: "Custom agents", hint: ".zazova/agents/", noun: "agent", items: u.customAgents || [] },
        { title: "Memory files", hint: "/memory", noun: "file", items: u.memoryFiles || [] },
        { title: "Skills", hint: "/skills", noun: "skill", items: u.skills || [] }
    ].filter(s => s.items.length > 0)
    function tokensOf(items) { return items.reduce((sum, i) => sum + (i.tokens || 0), 0) }

    width: parent ? parent.width : implicitWidth
    implicitHeight: box.implicitHeight + 8

    Rectangle {
        id: box
        x: 8; y: 4
        width: root.width - 16
        implicitHeight: column.implicitHeight + 24
        radius: 14
        color: Theme.highestContainer
        border.width: 1
        border.color: Theme.border
        Column {
            id: column
            x: 12; y: 12
            width: box.width - 24
            spacing: 8
            RowLayout {
                width: parent.width
                spacing: 8
                Text {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignBaseline
                    text: root.u.modelName || ""
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    color: Theme.text
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Text {
                    Layout.alignment: Qt.AlignBaseline
                    text: ToolCards.formatTokens(root.u.usedTokens || 0) + " of " + ToolCards.formatTokens(root.u.contextWindow || 0) + " tokens used"
                    font.pixelSize: 12
                    font.letterSpacing: 0.2
                    lineHeight: 1.8
                    color: Theme.secondaryText
                }
            }
            Text {
                visible: root.kept.length === 0
                text: "No context data yet"
                font.pixelSize: 12
                color: Theme.secondaryText
            }
            Item {
                visible: root.kept.length > 0
                width: parent.width
                height: 26
                Rectangle {
                    id: barClip
                    anchors.fill: parent
                    radius: 7
                    clip: true
                    color: Theme.transparent
                    layer.enabled: true
                    Row {
                        anchors.fill: parent
                        readonly property real total: root.kept.reduce((s, c) => s + c.tokens, 0)
                        Repeater {
                            model: root.kept
                            Rectangle {
                                width: barClip.width * modelData.tokens / parent.total
                                height: 26
                                color: Theme.contextCategoryColor(modelData.name)
                            }
                        }
                    }
                }
            }
            Flow {
                visible: root.kept.length > 0
                width: parent.width
                spacing: 4  // between runs; items keep 12 px apart with their right padding
                Repeater {
                    model: root.kept
                    Row {
                        spacing: 4
                        rightPadding: 8
                        Rectangle { width: 9; height: 9; radius: 4.5; color: Theme.contextCategoryColor(modelData.name); anchors.verticalCenter: parent.verticalCenter }
                        Text { text: modelData.name; font.pixelSize: 12; color: Theme.text }
                        Text { text: ToolCards.formatTokens(modelData.tokens); font.pixelSize: 12; color: Theme.mutedText }
                    }
                }
            }
            Repeater {
                model: root.sections
                Column {
                    width: column.width
                    topPadding: 4
                    spacing: 4
                    Text {
                        textFormat: Text.StyledText
                        text: "<b>" + modelData.title + "</b><font color='" + Theme.mutedText + "'> · " + modelData.hint + "</font>"
                        font.pixelSize: 13
                        color: Theme.text
                    }
                    Text {
                        x: 12
                        text: "└ " + modelData.items.length + " " + modelData.noun + (modelData.items.length === 1 ? "" : "s")
                              + " · " + ToolCards.formatTokens(root.tokensOf(modelData.items)) + " tokens"
                        font.pixelSize: 12
                        color: Theme.mutedText
                    }
                }
            }
        }
    }
}
