import QtQuick
import Tolvane

// A task-list entry's status mark, 16 × 16 in a 1.6 px grey stroke: a circle, with a filled
// triangle while in progress and a check once completed. Repainted only when the status changes.
Canvas {
    id: mark
    property string status: "pending"
    property color tint: Theme.mutedText
    implicitWidth: 16
    implicitHeight: 16
    width: 16
    height: 16
    onStatusChanged: requestPaint()
    onPaint: {
        const c = getContext("2d")
        c.reset()
        const w = width, h = height
        c.strokeStyle = tint
        c.fillStyle = tint
        c.lineWidth = 1.6
        c.beginPath()
        c.arc(w / 2, h / 2, Math.min(w, h) / 2 - 0.8, 0, Math.PI * 2)
        c.stroke()
        if (status === "in_progress") {
            c.beginPath()
            c.moveTo(0.44 * w, 0.30 * h)
            c.lineTo(0.68 * w, 0.50 * h)
            c.lineTo(0.44 * w, 0.70 * h)
            c.closePath()
            c.fill()
        } else if (status === "completed") {
            c.lineCap = "round"
            c.lineJoin = "round"
            c.beginPath()
            c.moveTo(0.28 * w, 0.53 * h)
            c.lineTo(0.44 * w, 0.68 * h)
            c.lineTo(0.74 * w, 0.32 * h)
            c.stroke()
        }
    }
}
