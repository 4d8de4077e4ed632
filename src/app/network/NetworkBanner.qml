import QtQuick
import Tolvane

// Tells the user when the network status is not online. The bar lies over the top edge of the
// page's content (it does not push it down), below the top bar: the conversation's title and the
// bar's buttons stay readable and usable while it shows. It slides in from that edge; hidden, it
// lets every pointer event through.
Item {
    id: banner
    objectName: "networkBanner"
    readonly property var network: Shell.network
    readonly property bool showing: network.status !== "online"
    property real shown: showing ? 1 : 0
    Behavior on shown { NumberAnimation { duration: 220; easing.type: Easing.OutCubic } }
    height: bar.height
    visible: shown > 0
    // The bar slides out from under the edge it hangs on, never over the top bar above it.
    clip: true
    z: 900
    Rectangle {
        id: bar
        width: parent.width
        height: 32
        y: -(1 - banner.shown) * height
        opacity: banner.shown
        color: Theme.warningBanner
        Text {
            objectName: "networkBannerText"
            anchors.centerIn: parent
            width: parent.width - 32
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
            text: "⚠  " + banner.network.bannerText
            color: Theme.onAccent
            font.pixelSize: 13
        }
    }
}
