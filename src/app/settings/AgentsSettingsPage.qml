import QtQuick
import Tolvane

// Every known sub-agent, grouped by where it comes from; overridden ones are greyed and marked.
SettingsScaffold {
    id: page
    objectName: "agentsSettingsPage"
    title: "子代理"
    maxWidth: 720
    fallbackRoute: "/settings"

    AgentsPagesModel { id: agents; context: SettingsContext }

    Text {
        objectName: "activeAgentsCount"
        text: agents.activeCountText
        font.pixelSize: 12
        color: Theme.mutedText
        bottomPadding: 8
    }
    Repeater {
        model: agents.groups
        delegate: Column {
            required property var modelData
            width: parent ? parent.width : 0
            SettingsSectionLabel { text: modelData.header }
            SettingsGroup {
                Repeater {
                    model: modelData.entries
                    delegate: SettingsNavRow {
                        required property var modelData
                        objectName: "agent_" + modelData.source + "_" + modelData.type
                        title: modelData.title
                        badge: modelData.overriddenBy !== "" ? overrideBadge : null
                        readonly property string overriddenBy: modelData.overriddenBy
                        tapAction: function() { agents.openDetail(modelData.type, modelData.source) }
                        Component {
                            id: overrideBadge
                            Rectangle {
                                radius: 4
                                color: Theme.overrideBadgeFill
                                border.width: 1
                                border.color: Theme.overrideBadgeBorder
                                width: badgeText.implicitWidth + 10
                                height: badgeText.implicitHeight + 4
                                Text { id: badgeText; anchors.centerIn: parent; text: "被 " + overriddenBy + " 覆盖"; font.pixelSize: 10; color: Theme.overrideBadge }
                            }
                        }
                    }
                }
            }
        }
    }
}
