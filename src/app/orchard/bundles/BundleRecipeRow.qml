import QtQuick
import Tolvane

// One recipe in a bundle page's list: its cover, title, description and state pill with the
// rating; the whole row is one tap target.
Rectangle {
    id: row
    property var item: ({})
    signal tapped()
    width: parent ? parent.width : 300
    height: content.implicitHeight + 24
    radius: 12
    color: mouse.containsMouse ? OrchardTheme.strip : OrchardTheme.card
    border.width: 1
    border.color: OrchardTheme.line
    Row {
        id: content
        x: 12
        y: 12
        width: parent.width - 24
        spacing: 10
        Text { textFormat: Text.PlainText; text: row.item.coverEmoji || ""; font.pixelSize: 22 }
        Column {
            width: parent.width - 60
            spacing: 2
            Text {
                // Other users write these: text, never markup, whose images would be fetched from wherever they name.
                textFormat: Text.PlainText
                objectName: "recipeRowTitle"
                width: parent.width
                text: row.item.title || ""
                font.pixelSize: 13
                font.bold: true
                elide: Text.ElideRight
                color: Theme.text
            }
            Text {
                textFormat: Text.PlainText
                visible: (row.item.description || "").length > 0
                width: parent.width
                text: row.item.description || ""
                font.pixelSize: 11
                lineHeight: 1.35
                maximumLineCount: 2
                wrapMode: Text.Wrap
                elide: Text.ElideRight
                color: OrchardTheme.grey
            }
            Item { width: 1; height: 2 }
            Row {
                spacing: 6
                BundlePill {
                    text: row.item.pill ? row.item.pill.text : ""
                    tint: row.item.pill ? row.item.pill.color : OrchardTheme.grey
                    radius: 3
                }
                Text {
                    visible: (row.item.ratingText || "").length > 0
                    text: row.item.ratingText || ""
                    font.pixelSize: 10
                    color: OrchardTheme.grey
                }
            }
        }
        Text { anchors.verticalCenter: parent.verticalCenter; text: "›"; font.pixelSize: 18; color: OrchardTheme.lightGrey }
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: row.tapped()
    }
}
