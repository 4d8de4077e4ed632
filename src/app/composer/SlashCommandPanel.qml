import QtQuick
import Tolvane

// The slash commands matching the input, one row each ("/" box, label, description), or the
// argument hint of the typed command. The highlighted row is kept in the middle when possible.
Item {
    id: panel
    objectName: "slashCommandPanel"
    // A list model of {label, description}, updated in place.
    property var suggestions: null
    property int selectedIndex: 0
    property string hint: ""
    signal selected(int index)

    // Measured through a function: writing a TextMetrics' text inside the binding would make
    // the binding depend on what it writes.
    FontMetrics { id: metrics; font.pixelSize: 14; font.weight: Font.Medium }
    property real labelWidth: 0
    function measure() {
        let widest = 0
        const count = suggestions ? suggestions.count : 0
        for (let i = 0; i < count; ++i) widest = Math.max(widest, metrics.advanceWidth(suggestions.get(i).label))
        labelWidth = Math.min(160, Math.ceil(widest))
    }
    onSuggestionsChanged: measure()
    Component.onCompleted: measure()
    Connections {
        target: panel.suggestions
        function onModelReset() { panel.measure() }
        function onRowsInserted() { panel.measure() }
        function onRowsRemoved() { panel.measure() }
        function onDataChanged() { panel.measure() }
    }

    Text {
        objectName: "slashHint"
        visible: panel.hint !== ""
        x: 16
        width: parent.width - 32
        height: 44
        verticalAlignment: Text.AlignVCenter
        text: panel.hint
        font.pixelSize: 13
        lineHeight: 1.4
        color: Theme.mutedText
    }
    ListView {
        id: list
        objectName: "slashList"
        visible: panel.hint === ""
        anchors.fill: parent
        anchors.topMargin: 6
        anchors.bottomMargin: 6
        clip: true
        model: panel.suggestions
        boundsBehavior: Flickable.StopAtBounds
        delegate: Rectangle {
            id: row
            objectName: "slashRow_" + index
            required property int index
            required property string label
            required property string description
            width: ListView.view.width
            height: 44
            color: index === panel.selectedIndex ? Theme.chip
                 : hover.hovered ? Qt.rgba(Theme.chip.r, Theme.chip.g, Theme.chip.b, 0.5) : Theme.card
            HoverHandler { id: hover; cursorShape: Qt.PointingHandCursor }
            TapHandler { onTapped: panel.selected(row.index) }
            Row {
                x: 16
                width: parent.width - 32
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                Rectangle {
                    width: 12; height: 12
                    anchors.verticalCenter: parent.verticalCenter
                    color: Theme.transparent
                    border.width: 1.5
                    border.color: Theme.mutedText
                    radius: 2
                    Text { anchors.centerIn: parent; text: "/"; font.pixelSize: 8; font.bold: true; color: Theme.mutedText }
                }
                Text {
                    objectName: "slashLabel"
                    textFormat: Text.PlainText
                    width: panel.labelWidth
                    text: row.label
                    font.pixelSize: 14
                    font.weight: Font.Medium
                    color: Theme.text
                    elide: Text.ElideRight
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    textFormat: Text.PlainText
                    width: parent.width - panel.labelWidth - 28
                    text: row.description
                    font.pixelSize: 13
                    color: Theme.mutedText
                    elide: Text.ElideRight
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
        NumberAnimation { id: scrollAnim; target: list; property: "contentY"; duration: 100; easing.type: Easing.OutCubic }
    }
    onSelectedIndexChanged: {
        if (selectedIndex < 0 || list.count === 0) return
        const maxY = Math.max(0, list.contentHeight - list.height)
        scrollAnim.to = Math.max(0, Math.min(selectedIndex * 44 - list.height / 2 + 22, maxY))
        scrollAnim.restart()
    }
}
