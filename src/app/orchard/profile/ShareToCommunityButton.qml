import QtQuick
import QtQuick.Controls
import Tolvane

// Shares the user's unshared care-profile records of the tree's cultivar and species in one
// tap; it takes no space while there is nothing to share.
Item {
    id: share
    property var card: null
    visible: !!card && card.shareVisible
    width: parent ? parent.width : 300
    height: visible ? button.height + 8 : 0
    Button {
        id: button
        objectName: "shareToCommunityButton"
        y: 8
        width: parent.width - 4
        topPadding: 10
        bottomPadding: 10
        onClicked: share.card.share()
        background: Rectangle { radius: 28; color: button.down ? Qt.darker(OrchardTheme.deepGreen, 1.1) : OrchardTheme.deepGreen }
        contentItem: Item {
            implicitHeight: label.implicitHeight
            Row {
                anchors.centerIn: parent
                spacing: 6
                MaterialIcon { name: "share"; size: 16; color: OrchardTheme.white; anchors.verticalCenter: parent.verticalCenter }
                Text { id: label; text: "分享我的经验到社区"; color: OrchardTheme.white; font.pixelSize: 14; anchors.verticalCenter: parent.verticalCenter }
            }
        }
    }
}
