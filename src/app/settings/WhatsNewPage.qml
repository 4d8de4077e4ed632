import QtQuick
import QtQuick.Controls
import Tolvane

// The release notes shipped with the application, versions in the order the file lists them.
SettingsScaffold {
    id: page
    objectName: "whatsNewPage"
    title: "What's New"
    maxWidth: 720
    fallbackRoute: "/settings"

    AboutPagesModel { id: about; context: SettingsContext }

    Text {
        objectName: "whatsNewEmpty"
        visible: about.releaseNotes.length === 0
        text: "暂无更新记录"
        color: Theme.mutedText
        font.pixelSize: 13
    }
    SettingsGroup {
        visible: about.releaseNotes.length > 0
        Repeater {
            model: about.releaseNotes
            delegate: Column {
                required property var modelData
                objectName: "versionBlock_" + modelData.version
                width: parent ? parent.width : 0
                padding: 16
                spacing: 4
                Text { text: modelData.version; font.pixelSize: Theme.bodySize; font.weight: Font.Bold; color: Theme.text }
                Repeater {
                    model: modelData.lines
                    delegate: Text {
                        required property string modelData
                        width: parent ? parent.width - 32 : 0
                        text: "· " + modelData
                        wrapMode: Text.Wrap
                        font.pixelSize: 13
                        color: Theme.secondaryText
                    }
                }
            }
        }
    }
}
