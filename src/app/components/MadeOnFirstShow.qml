import QtQuick

// A part most windows never show (a dock panel, a banner): its content is made the first time it
// shows and kept from then on, hidden while it is not shown.
Loader {
    property bool shown: false
    active: false
    visible: shown
    onShownChanged: if (shown) active = true
    Component.onCompleted: if (shown) active = true
}
