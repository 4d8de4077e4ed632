import QtQuick
import QtQuick.Controls
import Tolvane

// The first block of the models page: the balance (tapping opens the credits page) and the
// switch that keeps the credits chip in the top bar.
Rectangle {
    id: card
    objectName: "creditsCard"
    width: parent ? parent.width : implicitWidth
    height: balancePart.height + 1 + switchRow.height
    radius: 14
    color: Theme.lowestContainer
    border.width: 1
    border.color: Qt.rgba(Theme.border.r, Theme.border.g, Theme.border.b, 0.35)

    CreditsCardModel { id: credits; context: SettingsContext }
    function statusColor(status) {
        if (status === "empty") return Theme.error
        if (status === "low") return Theme.amber
        if (status === "ok") return Theme.strongGreen
        return Theme.mutedText
    }

    Item {
        id: balancePart
        objectName: "creditsBalancePart"
        width: parent.width
        height: balanceRow.implicitHeight + 40
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: credits.openCredits()
        }
        Row {
            id: balanceRow
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.margins: 20
            anchors.verticalCenter: parent.verticalCenter
            spacing: 14
            Rectangle {
                width: 44
                height: 44
                radius: 10
                anchors.verticalCenter: parent.verticalCenter
                color: Qt.rgba(card.statusColor(credits.status).r, card.statusColor(credits.status).g, card.statusColor(credits.status).b, 0.12)
                Text {
                    anchors.centerIn: parent
                    text: SettingsContext.glyph("coin")
                    font.pixelSize: 22
                    color: card.statusColor(credits.status)
                }
            }
            Column {
                width: parent.width - 44 - 14 - 14 - 20
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                Text { text: "积分余额"; font.pixelSize: 13; color: Theme.secondaryText }
                Text {
                    objectName: "creditsAmount"
                    text: credits.amountText
                    font.pixelSize: 26
                    font.bold: true
                    color: card.statusColor(credits.status)
                }
                Text {
                    objectName: "creditsSubtitle"
                    visible: text !== ""
                    text: credits.subtitle
                    font.pixelSize: 12
                    color: Theme.mutedText
                }
            }
            Text {
                text: "›"
                font.pixelSize: 20
                color: Theme.mutedText
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
    Rectangle {
        y: balancePart.height
        x: 16
        width: parent.width - 32
        height: 1
        color: Qt.rgba(Theme.border.r, Theme.border.g, Theme.border.b, 0.6)
    }
    Item {
        id: switchRow
        y: balancePart.height + 1
        width: parent.width
        height: Math.max(topBarSwitch.implicitHeight, 40) + 8
        Text {
            anchors.left: parent.left
            anchors.leftMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            text: "顶栏常驻显示积分"
            font.pixelSize: Theme.bodySize
            color: Theme.text
        }
        Switch {
            id: topBarSwitch
            objectName: "topBarCreditsSwitch"
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            checked: credits.showTopBarCredits
            onToggled: credits.showTopBarCredits = checked
        }
    }
}
