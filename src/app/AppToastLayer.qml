import QtQuick
import QtQuick.Controls
import Tolvane

// The overlay toasts are drawn on: a card slides in at the top, stays, and slides out.
Item {
    // Not "layer": inside a card that name is the card's own layer property, which has no width.
    id: toastLayer
    objectName: "toastLayer"
    z: 1000
    readonly property var overlay: Shell.toasts
    property var cards: ({})

    Component {
        id: cardComponent
        Rectangle {
            id: card
            property int toastId: 0
            property string message: ""
            property string type: "info"
            property string actionLabel: ""
            property bool hasAction: false
            property real shown: 0
            objectName: "toastCard"
            width: Math.min(480, toastLayer.width - 32)
            height: Math.max(48, row.implicitHeight + 24)
            x: (toastLayer.width - width) / 2
            // Below the top bar every page has, so that a toast never hides its title or buttons.
            y: Theme.topBarHeight + 12 - (1 - shown) * height * 0.6
            opacity: shown
            radius: Theme.radius
            color: Theme.page
            border.color: Theme.border
            border.width: 1
            readonly property color accent: Theme.toastAccent(type)

            NumberAnimation on shown { id: enter; from: 0; to: 1; duration: 220; easing.type: Easing.OutCubic; running: false }
            NumberAnimation { id: exitAnim; target: card; property: "shown"; to: 0; duration: 180; easing.type: Easing.InCubic
                onFinished: card.destroy() }
            function exit(animate) { if (animate) exitAnim.start(); else card.destroy() }
            Component.onCompleted: {
                enter.start()
                const overlay = toastLayer.overlay
                const id = card.toastId
                Qt.callLater(function() { if (overlay) overlay.markDrawn(id) })
            }

            Rectangle { width: 4; height: parent.height; radius: 2; color: card.accent }
            Row {
                id: row
                x: 16
                width: parent.width - 32
                anchors.verticalCenter: parent.verticalCenter
                spacing: 10
                Text {
                    text: card.type === "success" ? "✓" : card.type === "error" ? "✕" : card.type === "warning" ? "⚠" : "ℹ"
                    color: card.accent
                    font.pixelSize: 18
                }
                Text {
                    objectName: "toastMessage"
                    // Messages carry what servers, peers and plugins answered: text, never markup.
                    textFormat: Text.PlainText
                    width: row.width - 28 - (card.hasAction ? actionButton.width + 10 : 0)
                    text: card.message
                    wrapMode: Text.Wrap
                    font.pixelSize: 14  // 13.5 rounded: pixel sizes are whole
                    font.weight: Font.Medium
                    lineHeight: 1.35
                    color: Theme.text
                }
                Button {
                    id: actionButton
                    visible: card.hasAction
                    flat: true
                    height: 32
                    contentItem: Text { text: card.actionLabel; color: card.accent; font.pixelSize: 13; font.weight: Font.DemiBold }
                    background: null
                    onClicked: toastLayer.overlay.pressAction(card.toastId)
                }
            }
        }
    }

    Connections {
        target: toastLayer.overlay
        function onToastShown(id, message, type, actionLabel, hasAction) {
            toastLayer.cards[id] = cardComponent.createObject(toastLayer, { toastId: id, message: message, type: type,
                                                                  actionLabel: actionLabel, hasAction: hasAction })
        }
        function onToastRemoved(id, animate) {
            const card = toastLayer.cards[id]
            delete toastLayer.cards[id]
            if (card) card.exit(animate)
        }
    }
}
