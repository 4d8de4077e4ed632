import QtQuick
import Tolvane

// Tells the user when the network status is not online; lies over the top of the content.
Rectangle {
    id: banner
    objectName: "networkBanner"
    readonly property var network: Shell.network
    readonly property bool showing: network.status !== "online"
    property real shown: showing ? 1 : 0
    Behavior on shown { NumberAnimation { duration: 220; easing.type: Easing.OutCubic } }
    height: 32
    y: -(1 - shown) * height
    opacity: shown
    visible: shown > 0
    color: Theme.warningBanner
    z: 900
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
