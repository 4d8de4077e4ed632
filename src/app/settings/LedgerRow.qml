import QtQuick
import Tolvane

// One ledger entry: the direction arrow, the title and detail line, the signed amount.
Item {
    id: row
    objectName: "ledgerRow"
    property string rowTitle: ""
    property string rowDetail: ""
    property string rowAmount: ""
    property bool rowSpending: false
    width: parent ? parent.width : implicitWidth
    height: Math.max(texts.implicitHeight, 20) + 20

    Text {
        id: arrow
        y: 10
        text: SettingsContext.glyph(row.rowSpending ? "up" : "down")
        font.pixelSize: 16
        color: row.rowSpending ? Theme.mutedText : Theme.strongGreen
    }
    Column {
        id: texts
        y: 10
        x: 28
        width: parent.width - 28 - amountText.width - 12
        spacing: 2
        Text { width: parent.width; text: row.rowTitle; color: Theme.text; font.pixelSize: Theme.bodySize; elide: Text.ElideRight }
        Text { width: parent.width; text: row.rowDetail; color: Theme.mutedText; font.pixelSize: 12; wrapMode: Text.Wrap }
    }
    Text {
        id: amountText
        y: 10
        anchors.right: parent.right
        text: row.rowAmount
        font.pixelSize: Theme.bodySize
        font.weight: Font.DemiBold
        color: row.rowSpending ? Theme.mutedText : Theme.strongGreen
    }
}
