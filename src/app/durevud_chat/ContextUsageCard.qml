import QtQuick

// Stand-in until the context usage card lands.
Item {
    // The context-window breakdown carried by the user message.
    property var usage: ({})
    implicitHeight: 0
}
