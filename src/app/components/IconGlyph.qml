import QtQuick
import Tolvane

// Small line icons drawn in one colour: "pin", "pinOutline", "dots", "pencil", "bin",
// "cloudDone", "cloudOff".
Canvas {
    id: glyph
    property string name: "dots"
    property real size: 14
    property color tint: Theme.secondaryText
    implicitWidth: size
    implicitHeight: size
    width: size
    height: size
    onNameChanged: requestPaint()
    onTintChanged: requestPaint()
    onPaint: {
        const c = getContext("2d")
        c.reset()
        const s = width
        c.strokeStyle = tint
        c.fillStyle = tint
        c.lineWidth = Math.max(1, s / 11)
        c.lineCap = "round"
        c.lineJoin = "round"
        const cloud = () => {
            c.beginPath()
            c.moveTo(s * 0.28, s * 0.78)
            c.arc(s * 0.28, s * 0.6, s * 0.18, Math.PI / 2, Math.PI * 1.5)
            c.arc(s * 0.5, s * 0.4, s * 0.22, Math.PI, 0)
            c.arc(s * 0.74, s * 0.6, s * 0.18, -Math.PI / 2, Math.PI / 2)
            c.closePath()
            c.stroke()
        }
        switch (name) {
        case "pin":
        case "pinOutline":
            c.beginPath()
            c.moveTo(s * 0.3, s * 0.12)
            c.lineTo(s * 0.7, s * 0.12)
            c.lineTo(s * 0.62, s * 0.45)
            c.lineTo(s * 0.8, s * 0.6)
            c.lineTo(s * 0.2, s * 0.6)
            c.lineTo(s * 0.38, s * 0.45)
            c.closePath()
            if (name === "pin") c.fill(); else c.stroke()
            c.beginPath()
            c.moveTo(s * 0.5, s * 0.6)
            c.lineTo(s * 0.5, s * 0.92)
            c.stroke()
            break
        case "dots":
            for (const x of [0.2, 0.5, 0.8]) {
                c.beginPath()
                c.arc(s * x, s * 0.5, s * 0.08, 0, Math.PI * 2)
                c.fill()
            }
            break
        case "pencil":
            c.beginPath()
            c.moveTo(s * 0.18, s * 0.82)
            c.lineTo(s * 0.22, s * 0.62)
            c.lineTo(s * 0.68, s * 0.16)
            c.lineTo(s * 0.84, s * 0.32)
            c.lineTo(s * 0.38, s * 0.78)
            c.closePath()
            c.stroke()
            break
        case "bin":
            c.beginPath()
            c.moveTo(s * 0.16, s * 0.26)
            c.lineTo(s * 0.84, s * 0.26)
            c.moveTo(s * 0.4, s * 0.26)
            c.lineTo(s * 0.42, s * 0.14)
            c.lineTo(s * 0.58, s * 0.14)
            c.lineTo(s * 0.6, s * 0.26)
            c.moveTo(s * 0.24, s * 0.26)
            c.lineTo(s * 0.3, s * 0.88)
            c.lineTo(s * 0.7, s * 0.88)
            c.lineTo(s * 0.76, s * 0.26)
            c.stroke()
            break
        case "cloudDone":
            cloud()
            c.beginPath()
            c.moveTo(s * 0.38, s * 0.58)
            c.lineTo(s * 0.47, s * 0.67)
            c.lineTo(s * 0.63, s * 0.5)
            c.stroke()
            break
        case "cloudOff":
            cloud()
            c.beginPath()
            c.moveTo(s * 0.14, s * 0.14)
            c.lineTo(s * 0.88, s * 0.88)
            c.stroke()
            break
        }
    }
}
