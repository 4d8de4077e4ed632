import QtQuick
import QtQuick.Controls
import Tolvane

// The "Stop" text button under the details of a running task, on the right.
Item {
    id: stopRow
    signal stopped()
    implicitHeight: button.implicitHeight
    Button {
        id: button
        objectName: "taskStopButton"
        anchors.right: parent.right
        flat: true
        text: "Stop"
        font.pixelSize: 12
        onClicked: stopRow.stopped()
    }
}
