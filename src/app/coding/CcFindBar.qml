import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tolvane

// The find-and-replace bar along the bottom of the coding panel. It takes no space while hidden;
// shown, its fields lead (every edit goes to the find controller) and the toggles, the Find/Stop
// button and the history menus follow the controller's state.
Rectangle {
    id: bar
    objectName: "ccFindBar"
    readonly property alias model: find
    implicitHeight: find.shown ? 102 : 0
    visible: find.shown
    color: Theme.card

    FindBarModel {
        id: find
        onFocusTickChanged: bar.focusFind()
        onConfirmRequested: (message, detail) => {
            confirm.show("Replace", message, { detail: detail, destructive: true })
        }
    }

    Component.onCompleted: {
        findRow.field.text = find.query
        whereRow.field.text = find.where
        replaceRow.field.text = find.replace
        if (find.shown) focusFind()
    }

    function focusFind() {
        Qt.callLater(() => {
            if (!find.shown) return
            findRow.field.forceActiveFocus()
            findRow.field.selectAll()
        })
    }
    function doFind() {
        if (findRow.field.text.length === 0) findRow.field.forceActiveFocus()
        else find.search()
    }
    function doReplace() {
        if (findRow.field.text.length === 0) findRow.field.forceActiveFocus()
        else find.replaceInFiles()
    }
    // Puts a text into a field with the caret at its end, tells the controller, focuses it.
    function setField(row, text) {
        row.field.text = text
        row.field.cursorPosition = text.length
        row.edited(text)
        row.field.forceActiveFocus()
    }

    Keys.onEscapePressed: find.hide()

    Rectangle { anchors.top: parent.top; width: parent.width; height: 1; color: Theme.border }

    RowLayout {
        anchors.fill: parent
        anchors.topMargin: 1
        anchors.leftMargin: 6
        anchors.rightMargin: 6
        spacing: 6

        // The option toggles: 2 × 2 tiles.
        Grid {
            columns: 2
            spacing: 4
            Layout.alignment: Qt.AlignVCenter
            Repeater {
                model: [
                    { tip: "Regular expression", label: ".*", name: "regex" },
                    { tip: "Case sensitive", label: "Aa", name: "case" },
                    { tip: "Whole word", label: "\u201c\u201d", name: "word" },
                    { tip: "Show context", label: "\u2261", name: "context" }
                ]
                Rectangle {
                    id: toggle
                    objectName: "findToggle:" + modelData.name
                    readonly property bool on: modelData.name === "regex" ? find.isRegex
                                             : modelData.name === "case" ? find.caseSensitive
                                             : modelData.name === "word" ? find.wholeWord : find.showContext
                    width: 34; height: 30
                    radius: 4
                    color: on ? "white" : hover.hovered ? Theme.tileHovered : Theme.transparent
                    border.width: on ? 1 : 0
                    border.color: Theme.border
                    Text {
                        anchors.centerIn: parent
                        text: modelData.label
                        font.family: "Menlo"
                        font.pixelSize: 15
                        font.bold: toggle.on
                        color: toggle.on ? Theme.text : Theme.mutedText
                    }
                    HoverHandler { id: hover; cursorShape: Qt.PointingHandCursor }
                    ToolTip.visible: hover.hovered
                    ToolTip.delay: 600
                    ToolTip.text: modelData.tip
                    TapHandler {
                        onTapped: {
                            if (modelData.name === "regex") find.toggleRegex()
                            else if (modelData.name === "case") find.toggleCaseSensitive()
                            else if (modelData.name === "word") find.toggleWholeWord()
                            else find.toggleShowContext()
                        }
                    }
                }
            }
        }

        // The three field rows.
        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 3
            FieldRow {
                id: findRow
                onEscaped: find.hide()
                onHistoryRequested: anchor => historyMenu.openFor(findRow, anchor)
                name: "find"; label: "Find:"; hint: "Search text"
                history: find.queryHistory
                onEdited: text => find.setQuery(text)
                onSubmitted: bar.doFind()
            }
            FieldRow {
                id: whereRow
                onEscaped: find.hide()
                onHistoryRequested: anchor => historyMenu.openFor(whereRow, anchor)
                name: "where"; label: "Where:"; hint: "Project  \u00b7  src, *.cpp, -*/build/*"
                history: find.whereHistory
                onEdited: text => find.setWhere(text)
                onSubmitted: bar.doFind()
            }
            FieldRow {
                id: replaceRow
                onEscaped: find.hide()
                onHistoryRequested: anchor => historyMenu.openFor(replaceRow, anchor)
                name: "replace"; label: "Replace:"; hint: "Replacement"
                history: find.replaceHistory
                onEdited: text => find.setReplace(text)
                onSubmitted: bar.doReplace()
            }
        }

        // Find (or Stop), the where placeholders and Replace.
        ColumnLayout {
            Layout.preferredWidth: 104
            Layout.maximumWidth: 104
            Layout.fillWidth: false
            Layout.alignment: Qt.AlignVCenter
            spacing: 3
            Repeater {
                model: ["find", "where", "replace"]
                Rectangle {
                    id: button
                    objectName: "findButton:" + modelData
                    readonly property string label: modelData === "find" ? (find.searching ? "Stop" : "Find")
                                                  : modelData === "where" ? "..." : "Replace"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 30
                    radius: 4
                    color: buttonHover.hovered ? Theme.tileHovered : Theme.highestContainer
                    Text {
                        anchors.centerIn: parent
                        text: button.label
                        font.pixelSize: 12
                        color: Theme.text
                    }
                    HoverHandler { id: buttonHover; cursorShape: Qt.PointingHandCursor }
                    ToolTip.visible: modelData === "where" && buttonHover.hovered
                    ToolTip.delay: 600
                    ToolTip.text: "Where options"
                    TapHandler {
                        onTapped: {
                            if (modelData === "find") { if (find.searching) find.cancel(); else bar.doFind() }
                            else if (modelData === "where") whereMenu.popup(button, 0, button.height)
                            else bar.doReplace()
                        }
                    }
                }
            }
        }
    }

    component FieldRow: RowLayout {
        id: row
        property string name
        property string label
        property string hint
        property var history: []
        readonly property alias field: input
        signal edited(string text)
        signal submitted()
        signal escaped()
        signal historyRequested(Item anchor)
        Layout.fillWidth: true
        spacing: 4
        Text {
            Layout.preferredWidth: 62
            horizontalAlignment: Text.AlignRight
            text: row.label
            font.pixelSize: 12
            color: Theme.secondaryText
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 30
            radius: 4
            color: Theme.surface
            border.width: 1
            border.color: input.activeFocus ? Theme.strongGreen : Theme.border
            TextField {
                id: input
                objectName: "findField:" + row.name
                anchors.left: parent.left
                anchors.right: historyButton.left
                anchors.verticalCenter: parent.verticalCenter
                placeholderText: row.hint
                font.family: "Menlo"
                font.pixelSize: 13
                background: null
                selectByMouse: true
                onTextEdited: row.edited(text)
                Keys.onReturnPressed: row.submitted()
                Keys.onEnterPressed: row.submitted()
                Keys.onEscapePressed: row.escaped()
            }
            Text {
                id: historyButton
                objectName: "findHistory:" + row.name
                anchors.right: parent.right
                anchors.rightMargin: 6
                anchors.verticalCenter: parent.verticalCenter
                text: CodingWorkspace.codicon("chevron-down")
                font.family: "codicon"
                font.pixelSize: 14
                color: Theme.mutedText
                HoverHandler { id: historyHover; cursorShape: Qt.PointingHandCursor }
                ToolTip.visible: historyHover.hovered
                ToolTip.delay: 600
                ToolTip.text: "Recent"
                TapHandler { onTapped: row.historyRequested(historyButton) }
            }
        }
    }

    AppMenu {
        id: whereMenu
        objectName: "findWhereMenu"
        padding: 4
        Repeater {
            model: ["<open files>", "<open folders>", "<current file>"]
            ContextMenuItem {
                text: modelData
                onTriggered: bar.setField(whereRow, find.withWherePlaceholder(whereRow.field.text, modelData))
            }
        }
    }

    AppMenu {
        id: historyMenu
        objectName: "findHistoryMenu"
        property Item row: null
        property var entries: []
        padding: 4
        function openFor(row, anchor) {
            historyMenu.row = row
            entries = row.history
            popup(anchor, 0, anchor.height)
        }
        ContextMenuItem {
            visible: historyMenu.entries.length === 0
            height: visible ? 26 : 0
            enabled: false
            text: "No recent entries"
        }
        Repeater {
            model: historyMenu.entries
            ContextMenuItem {
                width: 320
                text: modelData
                onTriggered: bar.setField(historyMenu.row, modelData)
            }
        }
    }

    AppConfirmDialog {
        id: confirm
        objectName: "findReplaceConfirm"
        parent: Overlay.overlay
        onFinished: result => find.answerReplace(!!(result && result.confirmed))
    }
}
