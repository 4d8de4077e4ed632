import QtQuick
import QtQuick.Controls
import Tolvane

// The home of all settings: the account card and five groups of entries, one per sub-page.
SettingsScaffold {
    id: page
    objectName: "settingsPage"
    title: "设置"
    useCloseIcon: true
    fallbackRoute: "/"
    maxWidth: 720

    SettingsPageModel { id: pageModel; context: SettingsContext }

    // The account card.
    Rectangle {
        id: accountCard
        objectName: "accountEntryCard"
        width: parent.width
        height: 56 + 32
        radius: 14
        color: Theme.lowestContainer
        border.width: 1
        border.color: Theme.border
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: pageModel.openAccount()
        }
        Row {
            anchors.fill: parent
            anchors.margins: 16
            spacing: 12
            Rectangle {
                id: avatar
                width: 56
                height: 56
                radius: 28
                color: Theme.highestContainer
                border.width: 2
                border.color: Theme.primary
                clip: true
                Text {
                    anchors.centerIn: parent
                    visible: pageModel.avatarUrl === "" || picture.status === Image.Error
                    text: picture.status === Image.Error ? "✕" : SettingsContext.glyph("person")
                    font.pixelSize: 26
                    color: Theme.mutedText
                }
                Image {
                    id: picture
                    anchors.fill: parent
                    anchors.margins: 2
                    visible: pageModel.avatarUrl !== "" && status === Image.Ready
                    source: pageModel.avatarUrl
                    fillMode: Image.PreserveAspectCrop
                }
                BusyIndicator {
                    anchors.centerIn: parent
                    width: 24
                    height: 24
                    running: pageModel.avatarUrl !== "" && picture.status === Image.Loading
                    visible: running
                }
            }
            Column {
                width: parent.width - 56 - 12 - 12 - chevron.width
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                Text {
                    objectName: "accountName"
                    width: parent.width
                    text: pageModel.accountName
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    color: Theme.text
                    elide: Text.ElideRight
                }
                Text {
                    objectName: "accountSubtitle"
                    width: parent.width
                    text: pageModel.accountSubtitle
                    font.pixelSize: 12
                    color: Theme.mutedText
                    elide: Text.ElideRight
                }
            }
            Text {
                id: chevron
                text: "›"
                font.pixelSize: 20
                color: Theme.mutedText
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }

    Item { width: 1; height: 20 }

    Repeater {
        model: pageModel.groups
        Column {
            width: parent.width
            spacing: 0
            required property var modelData
            required property int index
            Item { width: 1; height: index > 0 ? 12 : 0 }
            SettingsGroup {
                dividerIndent: 52
                Repeater {
                    model: modelData
                    SettingsNavRow {
                        required property var modelData
                        objectName: "settingsNav_" + modelData.key
                        title: modelData.title
                        icon: modelData.icon
                        tapAction: function() { pageModel.open(modelData.route, modelData.replace) }
                    }
                }
            }
        }
    }

    Item { width: 1; height: 80 }
}
