import QtQuick
import Tolvane

// The line icons of the task views, drawn in one colour: "editNote", "checklist", "bolt",
// "close", "sparkles", "person", "terminal", "tree", "circle", "chevronUp", "chevronDown",
// "openInNew", "stopCircle", "checkCircle", "error".
Canvas {
    id: glyph
    property string name: "circle"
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
        c.lineWidth = Math.max(1.2, s / 10)
        c.lineCap = "round"
        c.lineJoin = "round"
        const line = (pts) => {
            c.beginPath()
            c.moveTo(pts[0][0] * s, pts[0][1] * s)
            for (let i = 1; i < pts.length; ++i) c.lineTo(pts[i][0] * s, pts[i][1] * s)
            c.stroke()
        }
        const ring = (r) => { c.beginPath(); c.arc(s / 2, s / 2, r * s, 0, Math.PI * 2); c.stroke() }
        switch (name) {
        case "editNote":
            line([[0.15, 0.25], [0.6, 0.25]]); line([[0.15, 0.45], [0.5, 0.45]]); line([[0.15, 0.65], [0.35, 0.65]])
            line([[0.5, 0.85], [0.85, 0.5], [0.75, 0.4], [0.4, 0.75], [0.4, 0.85], [0.5, 0.85]])
            break
        case "checklist":
            line([[0.1, 0.3], [0.2, 0.4], [0.35, 0.2]]); line([[0.1, 0.7], [0.2, 0.8], [0.35, 0.6]])
            line([[0.5, 0.3], [0.9, 0.3]]); line([[0.5, 0.7], [0.9, 0.7]])
            break
        case "bolt":
            c.beginPath()
            c.moveTo(0.58 * s, 0.08 * s); c.lineTo(0.22 * s, 0.56 * s); c.lineTo(0.48 * s, 0.56 * s)
            c.lineTo(0.42 * s, 0.92 * s); c.lineTo(0.78 * s, 0.42 * s); c.lineTo(0.52 * s, 0.42 * s); c.closePath()
            c.fill()
            break
        case "close":
            line([[0.25, 0.25], [0.75, 0.75]]); line([[0.75, 0.25], [0.25, 0.75]])
            break
        case "sparkles":
            line([[0.4, 0.15], [0.4, 0.65]]); line([[0.15, 0.4], [0.65, 0.4]])
            line([[0.75, 0.6], [0.75, 0.9]]); line([[0.6, 0.75], [0.9, 0.75]])
            break
        case "person":
            ring(0.17); c.beginPath(); c.arc(s / 2, 0.95 * s, 0.32 * s, Math.PI, 2 * Math.PI); c.stroke()
            break
        case "terminal":
            c.strokeRect(0.1 * s, 0.18 * s, 0.8 * s, 0.64 * s)
            line([[0.25, 0.38], [0.4, 0.5], [0.25, 0.62]]); line([[0.48, 0.64], [0.7, 0.64]])
            break
        case "tree":
            c.strokeRect(0.1 * s, 0.12 * s, 0.26 * s, 0.22 * s); c.strokeRect(0.62 * s, 0.42 * s, 0.26 * s, 0.2 * s)
            c.strokeRect(0.62 * s, 0.72 * s, 0.26 * s, 0.18 * s)
            line([[0.23, 0.34], [0.23, 0.81], [0.62, 0.81]]); line([[0.23, 0.52], [0.62, 0.52]])
            break
        case "chevronUp": line([[0.25, 0.62], [0.5, 0.38], [0.75, 0.62]]); break
        case "chevronDown": line([[0.25, 0.38], [0.5, 0.62], [0.75, 0.38]]); break
        case "openInNew":
            line([[0.55, 0.15], [0.85, 0.15], [0.85, 0.45]]); line([[0.85, 0.15], [0.45, 0.55]])
            line([[0.7, 0.6], [0.7, 0.85], [0.15, 0.85], [0.15, 0.3], [0.4, 0.3]])
            break
        case "stopCircle":
            ring(0.4); c.strokeRect(0.36 * s, 0.36 * s, 0.28 * s, 0.28 * s)
            break
        case "checkCircle":
            ring(0.42); line([[0.3, 0.52], [0.45, 0.66], [0.72, 0.36]])
            break
        case "error":
            ring(0.42); line([[0.5, 0.28], [0.5, 0.56]]); line([[0.5, 0.7], [0.5, 0.72]])
            break
        default:
            ring(0.4)
        }
    }
}
