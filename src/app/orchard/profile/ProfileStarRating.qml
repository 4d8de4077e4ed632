import QtQuick
import Tolvane

// Five stars for a value from 0 to 5 in half steps, then the value with one decimal; "—" when
// there is no value. `row` is a profile row of the card's model.
Row {
    id: rating
    property var row: ({})
    spacing: 0
    Text {
        visible: !rating.row.stars
        text: "—"
        font.pixelSize: 14
        color: OrchardTheme.lightGrey
    }
    Repeater {
        model: rating.row.stars ? 5 : 0
        Item {
            width: 16
            height: 16
            readonly property bool full: index < rating.row.full
            readonly property bool half: !full && rating.row.half && index === rating.row.full
            MaterialIcon { anchors.centerIn: parent; name: "star"; size: 16; color: parent.full ? OrchardTheme.starFull : OrchardTheme.starEmpty }
            Item {
                // The left half in amber over the empty star.
                visible: parent.half
                width: 8
                height: 16
                clip: true
                MaterialIcon { x: 0; width: 16; height: 16; name: "star"; size: 16; color: OrchardTheme.starFull }
            }
        }
    }
    Item { visible: !!rating.row.stars; width: 6; height: 1 }
    Text {
        visible: !!rating.row.stars
        objectName: "starValue"
        text: rating.row.text || ""
        font.pixelSize: 14
        font.weight: Font.Medium
        color: Theme.text
        anchors.verticalCenter: parent.verticalCenter
    }
}
