import QtQuick
import Tolvane

// Stand-in until the turn-end action bar lands: the bar under the last row of a finished turn
// with its pills (elapsed time, token budget). Copy and the other actions come with it.
Item {
    id: bar
    property string turnText: ""
    property string rowKey: ""
    property var durationMs: null
    property var budgetTokens: null
    property var budgetLimit: null
    property var budgetNudges: null
    readonly property bool hasPills: durationMs !== null && durationMs !== undefined
                                     || (budgetTokens !== null && budgetTokens !== undefined && budgetLimit !== null && budgetLimit !== undefined)
    implicitHeight: hasPills ? pills.height + 4 : 0
    Row {
        id: pills
        objectName: "turnEndPills"
        y: 4
        spacing: 6
        visible: bar.hasPills
        TurnStatusPill {
            visible: bar.durationMs !== null && bar.durationMs !== undefined
            icon: "◷"
            text: (Math.round((bar.durationMs || 0) / 100) / 10) + "s"
        }
        TurnStatusPill {
            visible: bar.budgetTokens !== null && bar.budgetTokens !== undefined && bar.budgetLimit !== null && bar.budgetLimit !== undefined
            icon: "◔"
            text: (bar.budgetTokens || 0) + " / " + (bar.budgetLimit || 0)
        }
    }
}
