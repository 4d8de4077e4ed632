import QtQuick
import Tolvane

// Over the top of every page: which kinds of data are still being synchronised, shown only
// once synchronisation has been pending for 30 s, until nothing is pending any more.
Item {
    id: banner
    default property alias content: page.data
    // The labels of the kinds of data whose synchronisation is queued or running, in order.
    property var pendingLabels: []
    property int delayMs: 30000
    property bool shown: false
    onPendingLabelsChanged: {
        if (pendingLabels.length > 0) {
            if (!delay.running && !shown) delay.start()
        } else {
            delay.stop()
            shown = false
        }
    }
    Component.onCompleted: if (pendingLabels.length > 0) delay.start()
    Timer { id: delay; interval: banner.delayMs; onTriggered: banner.shown = banner.pendingLabels.length > 0 }

    Item { id: page; anchors.fill: parent }
    Rectangle {
        objectName: "syncBanner"
        visible: banner.shown
        x: 12
        y: 8
        width: banner.width - 24
        height: bannerRow.implicitHeight + 20
        radius: 10
        color: Theme.syncBanner
        Rectangle { z: -1; anchors.fill: parent; anchors.topMargin: 4; radius: 10; color: Theme.shadow }
        Row {
            id: bannerRow
            x: 14
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10
            CircuitBoardProgress { width: 16; height: 16; anchors.verticalCenter: parent.verticalCenter }
            Text {
                objectName: "syncBannerText"
                width: banner.width - 24 - 28 - 26
                text: "正在同步数据…  " + banner.pendingLabels.join(" · ")
                color: Theme.onAccent
                font.pixelSize: 13
                font.weight: Font.Medium
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
    }
}
