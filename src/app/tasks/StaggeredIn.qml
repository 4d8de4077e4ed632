import QtQuick
import Tolvane

// A row's entrance, once when it is first built: it fades in and rises 8 px into place over
// 160 ms plus 45 ms per row before it.
Item {
    id: wrap
    property int index: 0
    default property alias content: holder.data
    readonly property int duration: 160 + 45 * index
    property real progress: 0
    implicitHeight: holder.childrenRect.height
    height: implicitHeight
    Item {
        id: holder
        width: wrap.width
        height: childrenRect.height
        opacity: wrap.progress
        y: (1 - wrap.progress) * 8
    }
    NumberAnimation on progress { from: 0; to: 1; duration: wrap.duration; easing.type: Easing.OutCubic }
}
