import QtQuick
import Tolvane

// The "Find Results" tab: the find controller's newest results as one plain-text document in a
// read-only code editor, styled by decorations; Enter or a double click opens the result under
// the cursor.
Item {
    id: tab
    objectName: "ccFindResultsTab"
    readonly property alias view: view

    FindResultsView { id: view }
    // The document as rendered, for checks from outside the page.
    Text { objectName: "findResultsText"; visible: false; text: view.renderedText }

    ThemedMonacoEditor {
        objectName: "findResultsEditor"
        anchors.fill: parent
        initialText: ""
        language: "plaintext"
        readOnly: true
        showStatusBar: false
        interactive: true
        richHighlights: false
        onReady: controller => view.editorReady(controller)
    }
}
