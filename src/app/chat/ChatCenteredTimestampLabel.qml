import QtQuick
import Tolvane

// A centred time above a chat message ("昨天 23:59", "星期三 09:00"…).
Item {
    property date time: new Date()
    implicitHeight: label.implicitHeight + 16
    Text {
        id: label
        anchors.horizontalCenter: parent.horizontalCenter
        y: 8
        text: ChatViews.formatMergedTimestamp(parent.time)
        font.pixelSize: 12
        font.letterSpacing: 0.2
        lineHeight: 1.2
        color: Theme.mutedText
    }
}
