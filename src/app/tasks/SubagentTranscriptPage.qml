import QtQuick
import QtQuick.Controls
import Tolvane

// A sub-agent's own conversation on a page of its own: its sidechain transcript drawn with the
// chat's row renderer, re-read every 800 ms while it runs, a status badge in the title bar and,
// while it waits for a permission answer in the main conversation, a banner saying so.
Rectangle {
    id: page
    objectName: "subagentTranscriptPage"
    property string agentType: ""
    property string description: ""
    property string path: ""
    property string initialStatus: "running"
    // The transcript follows the device's chat display mode, as the main chat does.
    property string displayMode: ChatSession.displayMode
    readonly property alias model: transcript
    signal closed()
    color: Theme.card

    SubagentTranscriptModel {
        id: transcript
        path: page.path
        initialStatus: page.initialStatus
        displayMode: page.displayMode
    }
    Component.onCompleted: transcript.start()

    readonly property var pendingAsk: ChatSession.pendingAsk
    readonly property bool showBanner: transcript.running && !!pendingAsk && pendingAsk.kind === "confirm" && !!pendingAsk.fromSubagent

    // What the rows expect of their area: the display mode and the group toggle; these rows
    // neither background nor cancel tool calls.
    QtObject {
        id: pageArea
        readonly property string displayMode: page.displayMode
        readonly property string personaId: "general"
        readonly property var personas: []
        function toggleGroup(key) { transcript.rowModel.toggleGroup(key) }
        function moveToBackground(id) {}
        function cancelTool(id) {}
        function photoTapped(ref) {}
    }

    // ---- title bar ----
    Item {
        id: titleBar
        width: page.width
        height: 48
        TaskGlyph {
            id: back
            objectName: "subagentBack"
            x: 12
            anchors.verticalCenter: parent.verticalCenter
            name: "chevronUp"
            rotation: -90
            size: 20
            tint: Theme.secondaryText
            MouseArea { anchors.fill: parent; anchors.margins: -6; cursorShape: Qt.PointingHandCursor; onClicked: page.closed() }
        }
        Text {
            objectName: "subagentPageTitle"
            x: 44
            width: parent.width - x - badge.width - 24
            anchors.verticalCenter: parent.verticalCenter
            textFormat: Text.StyledText
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: 13
            function esc(t) { return t.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;") }
            text: "<b>" + esc(page.agentType) + "</b>"
                  + (page.description !== "" ? "<font color=\"" + Theme.mutedText + "\"> (" + esc(page.description) + ")</font>" : "")
            color: Theme.text
        }
        Row {
            id: badge
            objectName: "subagentStatusBadge"
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
            readonly property string status: transcript.status
            readonly property string label: status === "completed" ? "done" : status === "failed" ? "failed" : status === "killed" ? "stopped" : "running"
            TaskGlyph {
                anchors.verticalCenter: parent.verticalCenter
                size: 14
                name: badge.status === "completed" ? "checkCircle" : badge.status === "failed" ? "error" : badge.status === "killed" ? "stopCircle" : "circle"
                tint: badge.status === "completed" ? Theme.strongGreen : badge.status === "failed" ? Theme.error : Theme.mutedText
            }
            Text {
                objectName: "subagentStatusLabel"
                text: badge.label
                font.italic: true
                font.pixelSize: 13
                color: Theme.mutedText
            }
        }
    }

    BusyIndicator {
        objectName: "subagentLoading"
        anchors.centerIn: parent
        visible: transcript.loading
        running: visible
    }

    Column {
        id: bodyColumn
        visible: !transcript.loading
        anchors.top: titleBar.bottom
        width: page.width
        Item {
            width: page.width
            height: page.showBanner ? banner.height + 8 : 0
            visible: page.showBanner
            Rectangle {
                id: banner
                objectName: "subagentApprovalBanner"
                x: 16
                y: 8
                width: parent.width - 32
                height: bannerColumn.implicitHeight + 16
                radius: 6
                color: Qt.rgba(Theme.warning.r, Theme.warning.g, Theme.warning.b, 0.08)
                border.width: 1
                border.color: Qt.rgba(Theme.warning.r, Theme.warning.g, Theme.warning.b, 0.6)
                BusyIndicator {
                    x: 10
                    y: 10
                    width: 14
                    height: 14
                    running: page.showBanner
                }
                Column {
                    id: bannerColumn
                    x: 32
                    y: 8
                    width: banner.width - 40
                    Text { text: "等待主对话授权"; font.pixelSize: 12; font.weight: Font.DemiBold; color: Theme.warning }
                    Text { text: "Tool: " + (page.pendingAsk ? page.pendingAsk.toolName : ""); font.pixelSize: 12; color: Theme.secondaryText }
                    Text {
                        visible: !!page.pendingAsk && !!page.pendingAsk.description
                        width: parent.width
                        text: page.pendingAsk ? (page.pendingAsk.description || "") : ""
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        font.pixelSize: 13
                        color: Theme.text
                    }
                }
            }
        }
    }
    ListView {
        id: rows
        objectName: "subagentRows"
        visible: !transcript.loading
        anchors.top: bodyColumn.bottom
        anchors.bottom: parent.bottom
        width: page.width
        clip: true
        leftMargin: 16
        rightMargin: 16
        topMargin: 8
        bottomMargin: 16
        model: transcript.rowModel
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
        delegate: ChatRowRenderer {
            area: pageArea
            width: rows.width - rows.leftMargin - rows.rightMargin
        }
    }
}
