import QtQuick
import QtQuick.Controls
import Tolvane

// The user's personal hooks by event (configured events first, with their counts), the switch
// that turns them all off, and the dialogs that hand every change to the assistant.
SettingsScaffold {
    id: page
    objectName: "hooksSettingsPage"
    title: "Hooks"
    maxWidth: 720
    fallbackRoute: "/settings"

    actions: [
        AppToolButton {
            objectName: "hooksHelpButton"
            text: SettingsContext.glyph("info")
            font.pixelSize: 16
            onClicked: help.open()
        }
    ]

    HooksSettingsPageModel { id: hooks; context: SettingsContext }
    HookHelpDialog { id: help; pageModel: hooks }
    HookEventDialog {
        id: eventDialog
        pageModel: hooks
        askAi: prompt => hooks.askAi(prompt)
    }

    Text {
        width: parent.width
        bottomPadding: 12
        text: "只读浏览。增删改交给 AI —— 它可以直接改写你的 Hook 配置。"
        font.pixelSize: 13
        color: Theme.secondaryText
        wrapMode: Text.Wrap
    }
    SettingsGroup {
        dividerIndent: 16
        Item {
            width: parent.width
            height: killColumn.implicitHeight + 20
            Column {
                id: killColumn
                x: 16
                y: 10
                width: parent.width - 16 - 12 - killSwitch.width
                Text { text: "禁用全部 Hook"; font.pixelSize: 14; color: Theme.text }
                Text {
                    objectName: "hooksKillState"
                    text: hooks.disableAll ? "个人 Hook 已停用" : "个人 Hook 正常生效"
                    font.pixelSize: 12
                    color: Theme.mutedText
                }
            }
            Switch {
                id: killSwitch
                objectName: "hooksKillSwitch"
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                checked: hooks.disableAll
                enabled: hooks.switchEnabled
                onToggled: hooks.setDisableAll(checked)
            }
        }
    }
    Item {
        width: parent.width
        height: 40
        Text { anchors.left: parent.left; anchors.verticalCenter: parent.verticalCenter; text: "事件"; font.pixelSize: 13; font.weight: Font.DemiBold; color: Theme.secondaryText }
        Text {
            objectName: "hooksTotal"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: hooks.totalText
            font.pixelSize: 12
            color: Theme.mutedText
        }
    }
    SettingsGroup {
        objectName: "hooksEventList"
        dividerIndent: 16
        Repeater {
            model: hooks.events
            delegate: SettingsNavRow {
                required property var model
                objectName: "hookEvent_" + model.event
                title: model.event
                subtitle: model.when
                badge: model.count > 0 ? countBadge : null
                tapAction: function() { eventDialog.openFor(model.event) }
                property int count: model.count
                Component {
                    id: countBadge
                    Rectangle {
                        objectName: "hookCountBadge"
                        width: countText.implicitWidth + 14
                        height: countText.implicitHeight + 4
                        radius: 6
                        color: "#1F22C55E"
                        Text { id: countText; anchors.centerIn: parent; text: count; font.pixelSize: 11; font.weight: Font.DemiBold; color: Theme.settingsOn }
                    }
                }
            }
        }
    }
    Text {
        width: parent.width
        topPadding: 12
        text: "插件自带的 Hook 不在此列，也不受上面的总开关影响。"
        font.pixelSize: 12
        color: Theme.mutedText
        wrapMode: Text.Wrap
    }
    Item { width: 1; height: 40 }
}
