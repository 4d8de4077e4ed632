import QtQuick

// Hides a pane without discarding it: hidden, its content stays mounted with all its state but
// is neither painted nor reachable by pointer, focus or accessibility, and is laid out at the
// given width whatever width it is offered; shown again, it is exactly as it was left.
Item {
    id: keep
    property bool shown: true
    // The width the content keeps while hidden.
    property real hiddenWidth: 0
    default property alias content: holder.data
    Item {
        id: holder
        objectName: "keepAliveHolder"
        visible: keep.shown
        enabled: keep.shown
        width: keep.shown ? keep.width : keep.hiddenWidth
        height: keep.height
        Accessible.ignored: !keep.shown
    }
}
