import QtQuick
import Tolvane

// An indeterminate progress ring with a 2 px emerald stroke; the caller sets its size.
Canvas {
    id: ring
    property real angle: 0
    implicitWidth: 16
    implicitHeight: 16
    NumberAnimation on angle { from: 0; to: 2 * Math.PI; duration: 1000; loops: Animation.Infinite; running: ring.visible }
    onAngleChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const r = Math.min(width, height) / 2 - 1
        ctx.lineWidth = 2
        ctx.lineCap = "round"
        ctx.strokeStyle = Theme.progressRing
        ctx.beginPath()
        ctx.arc(width / 2, height / 2, r, angle, angle + Math.PI * 1.4)
        ctx.stroke()
    }
}
