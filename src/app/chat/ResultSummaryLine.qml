import QtQuick
import QtQuick.Layouts
import Tolvane

// "⎿ " and a result's summary, wrapping beside the glyph; red for an error.
RowLayout {
    property string summary: ""
    property bool isError: false
    spacing: 0
    CardText { text: "⎿ "; color: parent.isError ? Theme.error : Theme.mutedText; Layout.alignment: Qt.AlignTop }
    CardText {
        Layout.fillWidth: true
        text: parent.summary
        textFormat: Text.PlainText
        color: parent.isError ? Theme.error : Theme.mutedText
    }
}
