import QtQuick
import QtQuick.Controls
import Tolvane

// One recipe of the library grid: name, difficulty and total time, ingredients, two appliances.
Rectangle {
    id: card
    objectName: "recipeCard"
    property var recipe: ({})
    signal opened()
    readonly property var difficultyColors: ({ easy: Theme.cookingEasy, medium: Theme.cookingMedium, hard: Theme.cookingHard })
    radius: Theme.radius
    color: Theme.card
    border.color: Theme.border

    MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: card.opened() }

    Column {
        anchors.fill: parent
        anchors.margins: Theme.padding
        spacing: Theme.gap
        Text {
            objectName: "recipeName"
            width: parent.width
            text: card.recipe.name || ""
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: Theme.titleSize
            font.bold: true
            color: Theme.text
        }
        Row {
            spacing: Theme.gap
            Rectangle {
                readonly property color tint: card.difficultyColors[card.recipe.difficulty] || Theme.cookingEasy
                width: difficultyText.implicitWidth + Theme.gap * 2
                height: difficultyText.implicitHeight + Theme.unit
                radius: height / 2
                color: Qt.rgba(tint.r, tint.g, tint.b, 0.12)
                Text { id: difficultyText; anchors.centerIn: parent; text: card.recipe.difficultyLabel || ""; color: parent.tint; font.pixelSize: Theme.smallSize }
            }
            MaterialIcon { visible: !!card.recipe.minutes; name: "timer"; size: 16; anchors.verticalCenter: parent.verticalCenter }
            Text {
                objectName: "recipeMinutes"
                visible: !!card.recipe.minutes
                text: card.recipe.minutes || ""
                font.pixelSize: Theme.smallSize
                color: Theme.secondaryText
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        Text { text: "食材"; font.pixelSize: Theme.smallSize; color: Theme.mutedText }
        Text {
            objectName: "recipeIngredients"
            width: parent.width
            text: card.recipe.ingredients || ""
            wrapMode: Text.Wrap
            maximumLineCount: 3
            elide: Text.ElideRight
            font.pixelSize: Theme.smallSize
            color: Theme.text
        }
        Row {
            spacing: Theme.unit
            Repeater {
                model: card.recipe.appliances || []
                Rectangle {
                    objectName: "applianceChip"
                    required property var modelData
                    width: chipText.implicitWidth + Theme.gap * 2
                    height: chipText.implicitHeight + Theme.unit
                    radius: height / 2
                    color: Theme.cookingChip
                    Text { id: chipText; anchors.centerIn: parent; text: parent.modelData; font.pixelSize: Theme.cardLabelSize; color: Theme.secondaryText }
                }
            }
        }
    }
}
