import QtQuick
import QtQuick.Controls
import Tolvane

// The user's daily notes, latest first, under the switch that lets the AI keep and read them.
PageFrame {
    id: page
    objectName: "generalEpisodesPage"
    title: "通用记事"

    Rectangle {
        id: switchRow
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: Theme.padding
        height: switchColumn.implicitHeight + Theme.padding * 2
        radius: Theme.radius
        color: Theme.card
        Column {
            id: switchColumn
            anchors.left: parent.left
            anchors.right: episodesSwitch.left
            anchors.verticalCenter: parent.verticalCenter
            anchors.leftMargin: Theme.padding
            spacing: Theme.unit
            Text { text: "启用通用记事功能"; font.pixelSize: Theme.bodySize; color: Theme.text }
            Text {
                width: parent.width
                wrapMode: Text.Wrap
                text: "关闭后，AI 不会新增或查询通用记事。"
                font.pixelSize: Theme.smallSize
                color: Theme.secondaryText
            }
        }
        Switch {
            id: episodesSwitch
            objectName: "episodesSwitch"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.rightMargin: Theme.gap
            checked: GeneralEpisodes.switchOn
            onToggled: GeneralEpisodes.setSwitch(checked)
        }
    }

    Item {
        anchors.top: switchRow.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom

        BusyIndicator { anchors.centerIn: parent; running: visible; visible: GeneralEpisodes.loading }
        Text {
            objectName: "episodesError"
            anchors.centerIn: parent
            visible: GeneralEpisodes.error !== ""
            text: "加载失败: " + GeneralEpisodes.error
            color: Theme.error
        }
        Column {
            objectName: "episodesEmpty"
            anchors.centerIn: parent
            spacing: Theme.gap
            visible: !GeneralEpisodes.loading && GeneralEpisodes.error === "" && GeneralEpisodes.rows.count === 0
            MaterialIcon { anchors.horizontalCenter: parent.horizontalCenter; name: "sticky_note_2"; size: 48; color: Theme.mutedText }
            Text { anchors.horizontalCenter: parent.horizontalCenter; text: "还没有记事"; font.pixelSize: Theme.titleSize; color: Theme.text }
            Text { anchors.horizontalCenter: parent.horizontalCenter; text: "去聊天里告诉 AI 你的实践结果吧"; color: Theme.secondaryText }
        }
        ListView {
            objectName: "episodesList"
            anchors.fill: parent
            anchors.margins: Theme.padding
            spacing: Theme.gap
            clip: true
            visible: GeneralEpisodes.rows.count > 0
            model: GeneralEpisodes.rows
            delegate: Rectangle {
                required property string episodeId
                required property string title
                required property string subtitle
                objectName: "episodeRow:" + episodeId
                width: ListView.view.width
                height: row.implicitHeight + Theme.padding
                radius: Theme.radius
                color: Theme.card
                Row {
                    id: row
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.left: parent.left
                    anchors.leftMargin: Theme.padding
                    spacing: Theme.padding
                    MaterialIcon { name: "sticky_note_2"; color: Theme.noteGreen; anchors.verticalCenter: parent.verticalCenter }
                    Column {
                        spacing: Theme.unit
                        Text { objectName: "episodeTitle:" + episodeId; text: title; font.pixelSize: Theme.bodySize; color: Theme.text }
                        Text { objectName: "episodeSubtitle"; text: subtitle; font.pixelSize: Theme.smallSize; color: Theme.secondaryText }
                    }
                }
            }
        }
    }
}
