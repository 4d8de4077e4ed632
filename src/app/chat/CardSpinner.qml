import QtQuick
import Tolvane

// A small turning arc that marks a running call.
Item {
    id: root
    property real size: 12
    property color color: Theme.strongGreen
    implicitWidth: size
    implicitHeight: size
    Canvas {
        id: canvas
        anchors.fill: parent
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            ctx.lineWidth = 2
            ctx.strokeStyle = root.color
            ctx.beginPath()
            ctx.arc(width / 2, height / 2, width / 2 - 1.5, 0, Math.PI * 1.5)
            ctx.stroke()
        }
        RotationAnimator on rotation {
            from: 0; to: 360; duration: 800
            loops: Animation.Infinite
            running: root.visible
        }
    }
}
