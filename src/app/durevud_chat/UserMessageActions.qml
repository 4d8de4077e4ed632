import QtQuick

// Stand-in until the message actions land: the copy and rewind buttons revealed on hover under
// a user bubble. It receives the message's text and its row key; it shows nothing yet.
Item {
    property string content: ""
    property string rowKey: ""
    implicitHeight: 0
}
