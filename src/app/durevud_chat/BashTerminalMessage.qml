import QtQuick
import Tolvane

// Stand-in until the terminal cards land: the typed command and its output as plain text.
Item {
    id: root
    // The terminal message ("<bash-input>…", "<local-command-stdout>…"), its paired output and working directory.
    property string content: ""
    property string pairedOutput: ""
    property string cwd: ""
    implicitWidth: label.implicitWidth
    implicitHeight: label.implicitHeight
    Text {
        id: label
        text: root.content + (root.pairedOutput ? "\n" + root.pairedOutput : "")
        color: Theme.secondaryText
        font.family: "monospace"
    }
}
