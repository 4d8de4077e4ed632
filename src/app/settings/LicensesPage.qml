import QtQuick
import QtQuick.Controls
import Tolvane

// The third-party notices and the full licence texts shipped with the application. A licence
// opens on top of this page.
Item {
    id: root
    objectName: "licensesPage"
    property string openLicense: ""
    readonly property var notices: about.readText("THIRD-PARTY-NOTICES.md")

    AboutPagesModel { id: about; context: SettingsContext }

    SettingsScaffold {
        anchors.fill: parent
        visible: root.openLicense === ""
        title: "开源许可"
        maxWidth: 720
        fallbackRoute: "/settings"

        SettingsSectionLabel { text: "第三方组件" }
        Text {
            objectName: "licensesNotices"
            width: parent.width
            text: root.notices.ok ? root.notices.text : "加载失败：" + root.notices.error
            textFormat: root.notices.ok ? Text.MarkdownText : Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 13
            color: root.notices.ok ? Theme.text : Theme.mutedText
        }
        SettingsSectionLabel { text: "许可证全文" }
        SettingsGroup {
            Repeater {
                model: about.licenseFiles
                delegate: SettingsNavRow {
                    required property string modelData
                    objectName: "license_" + modelData
                    icon: "▤"
                    title: modelData.replace(/\.txt$/, "")
                    tapAction: function() { root.openLicense = modelData }
                }
            }
        }
    }
    Loader {
        anchors.fill: parent
        active: root.openLicense !== ""
        sourceComponent: SettingsScaffold {
            id: textPage
            objectName: "licenseTextPage"
            readonly property var loaded: about.readText("licenses/" + root.openLicense)
            title: root.openLicense.replace(/\.txt$/, "")
            maxWidth: 720
            leaveAction: function() { root.openLicense = "" }
            body: Component {
                Item {
                    Text {
                        visible: !textPage.loaded.ok
                        anchors.centerIn: parent
                        text: "加载失败：" + textPage.loaded.error
                        color: Theme.mutedText
                        font.pixelSize: 13
                    }
                    ScrollView {
                        visible: textPage.loaded.ok
                        anchors.fill: parent
                        anchors.margins: 20
                        TextArea {
                            objectName: "licenseText"
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.Wrap
                            text: textPage.loaded.text
                            font.family: Theme.codeFont
                            font.pixelSize: 12
                            background: null
                        }
                    }
                }
            }
        }
    }
}
