import QtQuick
import Tolvane

// The bar under the last row of a finished turn, left-aligned and revealed on hover: copy the
// turn's text, then the elapsed-time and token-budget pills. A turn that wrote no text (a refused
// or interrupted call alone) has nothing to copy and shows no copy button.
Item {
    id: bar
    objectName: "turnEndActions"
    property string turnText: ""
    property string rowKey: ""
    property bool hovered: false
    property var durationMs: null
    property var budgetTokens: null
    property var budgetLimit: null
    property var budgetNudges: null
    readonly property bool hasDuration: durationMs !== null && durationMs !== undefined
    readonly property bool hasBudget: budgetTokens !== null && budgetTokens !== undefined
                                      && budgetLimit !== null && budgetLimit !== undefined
    readonly property bool hasText: turnText !== ""
    // Whether the bar has anything to show.
    readonly property bool hasContent: hasText || hasDuration || hasBudget
    implicitHeight: buttons.height + 8
    Row {
        id: buttons
        objectName: "turnEndPills"
        y: 4
        spacing: 4
        opacity: bar.hovered ? 1 : 0
        enabled: bar.hovered
        Behavior on opacity { NumberAnimation { duration: 120 } }
        MessageCopyButton {
            objectName: "turnCopyButton"
            visible: bar.hasText
            onClicked: MessageActions.copyText(bar.turnText)
        }
        Item { width: 8; height: 1; visible: bar.hasText && (bar.hasDuration || bar.hasBudget) }
        TurnStatusPill {
            visible: bar.hasDuration
            icon: "◷"
            text: MessageActions.elapsed(bar.durationMs || 0)
        }
        TurnStatusPill {
            visible: bar.hasBudget
            icon: "◔"
            text: MessageActions.tokenBudget(bar.budgetTokens || 0, bar.budgetLimit || 0, bar.budgetNudges || 0)
        }
    }
}
