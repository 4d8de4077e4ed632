import QtQuick
import QtQuick.Controls
import Tolvane

// This device's window close action and its image cache (limit, usage, emptying).
SettingsScaffold {
    id: page
    objectName: "appGeneralSettingsPage"
    title: "应用通用"
    maxWidth: 720
    fallbackRoute: "/settings"

    AppGeneralSettingsPageModel { id: general; context: SettingsContext }

    AppConfirmDialog {
        id: clearDialog
        objectName: "clearImageCacheDialog"
        title: "清理图片缓存"
        showTitle: true
        cancelLabel: "取消"
        onFinished: result => { if (result && result.confirmed) general.clearCache() }
    }

    SettingsSectionLabel { text: "窗口" }
    SettingsCard {
        objectName: "closeBehaviorCard"
        SettingsValueRow {
            icon: "⤡"
            label: "关闭窗口时"
            AppSelect {
                objectName: "closeBehaviorSelect"
                width: 150
                height: 44
                options: general.closeBehaviorOptions
                value: general.closeBehavior
                onActivated: (value) => general.setCloseBehavior(value)
            }
        }
        Item { width: 1; height: 6 }
        Text {
            x: 26
            width: parent.width - 26
            text: "点窗口右上角 × 时的动作。选「每次询问」会弹出选择框，也可以在那里勾选「记住我的选择」。"
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: Theme.mutedText
        }
    }
    Item { width: 1; height: 16 }
    SettingsCard {
        objectName: "imageCacheCard"
        SettingsValueRow {
            icon: "▤"
            label: "当前占用"
            BusyIndicator {
                visible: general.usageState === "loading"
                width: 14
                height: 14
                running: visible
            }
            Text {
                objectName: "cacheUsageText"
                visible: general.usageState !== "loading"
                anchors.verticalCenter: parent.verticalCenter
                text: general.usageText
                font.pixelSize: 13
                color: Theme.secondaryText
            }
            AppToolButton {
                objectName: "refreshUsageButton"
                text: "⟳"
                onClicked: general.refreshUsage()
            }
        }
        Item {
            width: parent.width
            height: 20
            Rectangle { anchors.verticalCenter: parent.verticalCenter; width: parent.width; height: 1; color: Qt.rgba(Theme.border.r, Theme.border.g, Theme.border.b, 0.4) }
        }
        SettingsValueRow {
            icon: "◫"
            label: "缓存上限"
            AppSelect {
                objectName: "cacheLimitSelect"
                width: 96
                height: 44
                options: general.cacheLimitOptions
                value: general.cacheLimitChoice
                onActivated: (value) => general.setCacheLimit(value)
            }
        }
        Item { width: 1; height: 4 }
        Text {
            objectName: "cacheEstimate"
            x: 26
            width: parent.width - 26
            text: general.cacheEstimate
            wrapMode: Text.Wrap
            font.pixelSize: 11
            lineHeight: 1.4
            color: Theme.mutedText
        }
        Item { width: 1; height: 16 }
        Button {
            objectName: "clearImageCacheButton"
            width: parent.width
            flat: true
            text: "✧ 清理图片缓存"
            onClicked: clearDialog.show("确认清理", "清理后，再次查看相册需重新从网络下载。本地原始照片不会受影响。")
        }
    }
    Item { width: 1; height: 80 }
}
