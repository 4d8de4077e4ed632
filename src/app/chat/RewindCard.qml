import QtQuick
import QtQuick.Controls
import Tolvane

// Confirms taking the conversation back to just before one of the user's messages, and offers
// to restore the files the agent changed since then. `pending` is ChatSession.pendingRewind
// ({uuid, preview}); `diffStats` is what ChatSession.rewindDiffStats gives for it (null: no
// snapshot was taken). The card reports the chosen option and goes away when dismissed.
Rectangle {
    id: root
    objectName: "rewindCard"
    property var pending: null
    property var diffStats: null
    property bool loading: true
    property bool busy: false
    property string option: "both"
    signal rewindChosen(string option)
    signal dismissed()

    readonly property bool canRestoreCode: !loading && diffStats !== null && diffStats !== undefined
                                            && diffStats.files.length > 0
    readonly property string effectiveOption: canRestoreCode ? option : "conversation"
    readonly property string statusText: loading ? "Checking for code changes…"
        : (diffStats === null || diffStats === undefined) ? "No code restore for this message."
        : diffStats.files.length > 0 ? diffStats.files.length + " file(s), +" + diffStats.insertions + " -" + diffStats.deletions
        : "No code changes."

    implicitHeight: column.implicitHeight + 2 * Theme.padding
    radius: 12
    color: Theme.card
    border.width: 1
    border.color: Qt.rgba(Theme.strongGreen.r, Theme.strongGreen.g, Theme.strongGreen.b, 0.45)

    Column {
        id: column
        x: Theme.padding
        y: Theme.padding
        width: root.width - 2 * Theme.padding

        Text {
            width: parent.width
            wrapMode: Text.Wrap
            text: "Rewind to this message?"
            font.bold: true
            font.pixelSize: Theme.bodySize
            color: Theme.text
        }
        Text {
            objectName: "rewindPreview"
            width: parent.width
            text: root.pending ? root.pending.preview : ""
            color: Theme.secondaryText
            font.pixelSize: Theme.smallSize
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            textFormat: Text.PlainText
        }
        Item { width: 1; height: 4 }
        Text {
            objectName: "rewindStatus"
            width: parent.width
            wrapMode: Text.Wrap
            text: root.statusText
            font.pixelSize: Theme.cardLabelSize
            color: !root.loading && (root.diffStats === null || root.diffStats === undefined) ? Theme.warning : Theme.secondaryText
        }
        Text {
            objectName: "rewindWarning"
            visible: root.canRestoreCode
            topPadding: 4
            width: parent.width
            wrapMode: Text.Wrap
            text: "Rewinding does not affect files edited manually or via bash."
            font.pixelSize: Theme.cardLabelSize
            color: Theme.warning
        }
        Item { width: 1; height: 8 }
        Repeater {
            model: root.canRestoreCode
                   ? [{ key: "both", label: "Conversation and code" }, { key: "conversation", label: "Conversation only" },
                      { key: "code", label: "Code only" }]
                   : [{ key: "conversation", label: "Conversation only" }]
            delegate: Item {
                id: optionRow
                objectName: "rewindOption"
                required property var modelData
                readonly property bool selected: root.effectiveOption === modelData.key
                readonly property string label: modelData.label
                width: column.width
                height: 28
                Rectangle {
                    id: mark
                    width: 18
                    height: 18
                    radius: 9
                    anchors.verticalCenter: parent.verticalCenter
                    color: Theme.transparent
                    border.width: 2
                    border.color: optionRow.selected ? Theme.strongGreen : Theme.mutedText
                    Rectangle {
                        visible: optionRow.selected
                        anchors.centerIn: parent
                        width: 8
                        height: 8
                        radius: 4
                        color: Theme.strongGreen
                    }
                }
                Text {
                    anchors.left: mark.right
                    anchors.leftMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    text: optionRow.modelData.label
                    font.pixelSize: Theme.smallSize
                    font.weight: optionRow.selected ? Font.DemiBold : Font.Normal
                    color: Theme.text
                }
                MouseArea {
                    anchors.fill: parent
                    enabled: root.canRestoreCode && !root.busy
                    onClicked: root.option = optionRow.modelData.key
                }
            }
        }
        Item { width: 1; height: 4 }
        Item {
            width: parent.width
            height: rewindButton.implicitHeight
            Button {
                objectName: "rewindCancel"
                flat: true
                text: "Cancel"
                enabled: !root.busy
                onClicked: root.dismissed()
            }
            Button {
                id: rewindButton
                objectName: "rewindConfirm"
                anchors.right: parent.right
                text: "Rewind"
                enabled: !root.busy && !root.loading
                onClicked: {
                    root.busy = true
                    root.rewindChosen(root.effectiveOption)
                }
                contentItem: Row {
                    spacing: 6
                    BusyIndicator {
                        visible: root.busy
                        running: visible
                        width: 14
                        height: 14
                    }
                    Text {
                        text: rewindButton.text
                        color: Theme.onAccent
                        font.pixelSize: Theme.smallSize
                    }
                }
                background: Rectangle {
                    radius: 8
                    color: rewindButton.enabled ? Theme.strongGreen : Theme.mutedText
                }
            }
        }
    }
}
