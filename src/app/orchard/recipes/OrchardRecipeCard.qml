import QtQuick
import QtQuick.Controls
import Tolvane

// One care recipe in the browser (the cooking pages own the name RecipeCard): cover, tags (kind, official, draft, own), title, summary,
// adoptions and the rating; the whole card is one tap target.
Rectangle {
    id: card
    objectName: "recipeCard"
    property var item: ({})
    signal tapped()
    signal contextRequested(real x, real y)
    width: parent ? parent.width : 400
    height: Math.max(76, info.implicitHeight + 28)
    radius: OrchardTheme.cardRadius
    color: mouse.pressed ? OrchardTheme.strip : OrchardTheme.card
    border.width: 1
    border.color: OrchardTheme.line

    Rectangle {
        x: 14
        y: 14
        width: 44
        height: 44
        radius: 10
        color: OrchardTheme.strip
        Text { textFormat: Text.PlainText; anchors.centerIn: parent; text: card.item.cover || ""; font.pixelSize: 22 }
    }
    Column {
        id: info
        x: 70
        y: 14
        width: card.width - 70 - rating.width - 24
        spacing: 4
        Row {
            objectName: "recipeTags"
            spacing: 4
            RecipeTag { objectName: "kindTag"; text: card.item.kindLabel || ""; tone: OrchardTheme.deepGreen }
            Repeater {
                model: card.item.tags || []
                RecipeTag { objectName: "recipeTag_" + modelData.text; text: modelData.text; tone: modelData.tone }
            }
        }
        Text {
            textFormat: Text.PlainText
            objectName: "recipeCardTitle"
            width: parent.width
            text: card.item.title || ""
            font.pixelSize: 14
            font.weight: Font.DemiBold
            color: Theme.text
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
        }
        Text {
            textFormat: Text.PlainText
            objectName: "recipeCardSubtitle"
            width: parent.width
            text: card.item.subtitle || ""
            font.pixelSize: 12
            color: OrchardTheme.grey
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        Text { textFormat: Text.PlainText; text: "👥 " + (card.item.adoptions || ""); font.pixelSize: 11; color: OrchardTheme.lightGrey }
    }
    Item {
        id: rating
        objectName: "ratingChip"
        anchors.right: parent.right
        anchors.rightMargin: 14
        y: 14
        width: card.item.rated ? chip.width : none.implicitWidth
        height: 22
        Text { id: none; visible: !card.item.rated; text: "暂无评分"; font.pixelSize: 11; color: OrchardTheme.lightGrey }
        Rectangle {
            id: chip
            visible: !!card.item.rated
            width: chipRow.implicitWidth + 12
            height: 22
            radius: 11
            color: Qt.rgba(OrchardTheme.amber.r, OrchardTheme.amber.g, OrchardTheme.amber.b, 0.12)
            Row {
                id: chipRow
                anchors.centerIn: parent
                spacing: 3
                Text { text: "★"; font.pixelSize: 12; color: OrchardTheme.amber }
                Text { textFormat: Text.PlainText; objectName: "ratingAverage"; text: card.item.ratingText || ""; font.pixelSize: 12; font.bold: true; color: OrchardTheme.amber }
                Text { textFormat: Text.PlainText; text: card.item.ratingCount || ""; font.pixelSize: 10; color: OrchardTheme.slate; anchors.verticalCenter: parent.verticalCenter }
            }
        }
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        cursorShape: Qt.PointingHandCursor
        onClicked: mouseEvent => {
            if (mouseEvent.button === Qt.RightButton) card.contextRequested(mouseEvent.x, mouseEvent.y)
            else card.tapped()
        }
    }
}
