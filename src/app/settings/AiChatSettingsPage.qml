import QtQuick
import QtQuick.Controls
import Tolvane

// The chat with the assistant: how much of a turn the transcript shows, the reply language,
// the next-input suggestion, and the chat sessions' sync.
SettingsScaffold {
    id: page
    objectName: "aiChatSettingsPage"
    title: "AI聊天管理"
    maxWidth: 720
    fallbackRoute: "/settings"

    AiChatSettingsPageModel { id: chat; context: SettingsContext }

    SettingsCard {
        objectName: "displayModeCard"
        Text { text: "对话显示模式"; font.pixelSize: Theme.bodySize; font.weight: Font.DemiBold; color: Theme.text }
        Item { width: 1; height: 4 }
        Text {
            objectName: "displayModeDescription"
            width: parent.width
            text: chat.displayModeDescription
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: Theme.mutedText
        }
        Item { width: 1; height: 12 }
        Row {
            id: segments
            width: parent.width
            Repeater {
                model: [{ value: "quiet", label: "Quiet" }, { value: "normal", label: "Normal" }, { value: "verbose", label: "Verbose" }]
                delegate: Button {
                    required property var modelData
                    objectName: "displayMode_" + modelData.value
                    width: segments.width / 3
                    text: modelData.label
                    font.pixelSize: 12
                    checkable: true
                    checked: chat.displayMode === modelData.value
                    highlighted: checked
                    onClicked: chat.setDisplayMode(modelData.value)
                }
            }
        }
    }
    Item { width: 1; height: 16 }
    SettingsCard {
        objectName: "languageCard"
        Text { text: "AI 回复语言"; font.pixelSize: Theme.bodySize; font.weight: Font.DemiBold; color: Theme.text }
        Item { width: 1; height: 4 }
        Text {
            objectName: "languageDescription"
            width: parent.width
            text: chat.languageDescription
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: Theme.mutedText
        }
        Item { width: 1; height: 12 }
        AppSelect {
            objectName: "languageSelect"
            width: parent.width
            height: 44
            options: chat.languageOptions
            value: chat.language
            onActivated: (value) => chat.setLanguage(value)
        }
    }
    Item { width: 1; height: 16 }
    SettingsCard {
        objectName: "promptSuggestionCard"
        Item {
            width: parent.width
            height: suggestionSwitch.implicitHeight
            Text {
                anchors.left: parent.left
                anchors.right: suggestionSwitch.left
                anchors.verticalCenter: parent.verticalCenter
                text: "输入框下一句建议"
                font.pixelSize: Theme.bodySize
                font.weight: Font.DemiBold
                color: Theme.text
            }
            Switch {
                id: suggestionSwitch
                objectName: "promptSuggestionSwitch"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                checked: chat.promptSuggestionEnabled
                onToggled: chat.setPromptSuggestionEnabled(checked)
            }
        }
        Item { width: 1; height: 4 }
        Text {
            width: parent.width
            text: "每次回复结束后，AI 预测你下一句想输入的内容，显示在输入框上方。点击采纳或点 × 关闭。"
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: Theme.mutedText
        }
    }
    Item { width: 1; height: 16 }
    SettingsCard {
        objectName: "chatSyncCard"
        SettingsValueRow {
            icon: "☁"
            label: "上次同步"
            BusyIndicator {
                visible: chat.lastSyncState === "loading"
                width: 14
                height: 14
                running: visible
            }
            Text {
                objectName: "lastSyncText"
                visible: chat.lastSyncState !== "loading"
                text: chat.lastSyncText
                font.pixelSize: 13
                color: Theme.secondaryText
            }
        }
        Item { width: 1; height: 6 }
        Text {
            x: 26
            width: parent.width - 26
            text: "对话默认每 10 分钟自动同步一次。需要立刻让其他设备看到最新对话时点下面的按钮。"
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: Theme.mutedText
        }
        Item { width: 1; height: 16 }
        Button {
            objectName: "syncNowButton"
            width: parent.width
            enabled: chat.canSync
            highlighted: true
            text: chat.syncing ? "同步中…" : "⟳ 立即同步"
            onClicked: chat.syncNow()
        }
    }
    // The relative time moves on while the page stays open.
    Timer { interval: 15000; repeat: true; running: true; onTriggered: chat.syncChanged() }
}
