import QtQuick
import QtQuick.Controls
import Tolvane

// The application's name and version, the update check, the release notes and the licences.
SettingsScaffold {
    id: page
    objectName: "aboutSettingsPage"
    title: "关于"
    maxWidth: 720
    fallbackRoute: "/settings"

    AboutPagesModel { id: about; context: SettingsContext }

    Column {
        objectName: "aboutHero"
        width: parent.width
        spacing: 8
        bottomPadding: 24
        Item {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 64
            height: 64
            Image {
                id: icon
                anchors.fill: parent
                source: "qrc:/assets/icons/app_icon.png"
                sourceSize: Qt.size(128, 128)
                smooth: true
            }
            Text {
                visible: icon.status === Image.Error
                anchors.centerIn: parent
                text: "🍃"
                font.pixelSize: 48
                color: Theme.settingsOn
            }
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "TolvaneEngine"
            font.pixelSize: Theme.headlineSize
            font.weight: Font.DemiBold
            color: Theme.text
        }
        Text {
            objectName: "aboutVersion"
            anchors.horizontalCenter: parent.horizontalCenter
            text: about.versionText
            font.pixelSize: 13
            color: Theme.mutedText
        }
    }
    SettingsGroup {
        SettingsNavRow {
            objectName: "checkUpdateRow"
            icon: SettingsContext.glyph("refresh")
            title: about.checkLabel
            tapAction: about.canCheck ? function() { about.checkForUpdate() } : null
        }
        SettingsNavRow {
            objectName: "whatsNewRow"
            icon: "✦"
            title: "What's New"
            tapAction: function() { SettingsContext.openRoute("settings_whats_new") }
        }
        SettingsNavRow {
            objectName: "openSourceRow"
            icon: "▤"
            title: "开源许可"
            tapAction: function() { SettingsContext.openRoute("settings_licenses") }
        }
    }
}
