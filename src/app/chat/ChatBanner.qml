import QtQuick
import QtQuick.Controls
import Tolvane

// A full-width strip above the transcript (chat error, credits, small-model error): the banner
// colour at 8 % behind an icon, the message, an optional action and a "关闭" button.
Rectangle {
    id: banner
    property color tone: Theme.error
    property string icon: "⚠"
    property string message: ""
    /// The label of a button that leads to the remedy ("" for none).
    property string actionText: ""
    signal closed()
    signal actioned()
    width: parent ? parent.width : 0
    implicitHeight: Math.max(row.implicitHeight, 36) + 8
    color: Qt.rgba(tone.r, tone.g, tone.b, 0.08)
    Row {
        id: row
        x: 12
        width: banner.width - 24
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
        Text { text: banner.icon; font.pixelSize: 18; color: banner.tone; anchors.verticalCenter: parent.verticalCenter }
        Text {
            objectName: "bannerMessage"
            textFormat: Text.PlainText
            width: row.width - 18 - (actionButton.visible ? 24 + actionButton.width : 16) - closeButton.width
            anchors.verticalCenter: parent.verticalCenter
            text: banner.message
            wrapMode: Text.Wrap
            font.pixelSize: 13
            lineHeight: 1.4
            color: banner.tone
        }
        Button {
            id: actionButton
            objectName: "bannerAction"
            visible: banner.actionText !== ""
            flat: true
            text: banner.actionText
            palette.buttonText: banner.tone
            anchors.verticalCenter: parent.verticalCenter
            onClicked: banner.actioned()
        }
        Button {
            id: closeButton
            objectName: "bannerClose"
            flat: true
            text: "关闭"
            palette.buttonText: banner.tone
            anchors.verticalCenter: parent.verticalCenter
            onClicked: banner.closed()
        }
    }
}
