import QtQuick

// Keeps an assistant-side row clear of the right edge (64 px).
Item {
    id: inset
    default property alias content: holder.data
    implicitHeight: holder.childrenRect.height
    Item {
        id: holder
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.rightMargin: 64
        height: childrenRect.height
    }
}
