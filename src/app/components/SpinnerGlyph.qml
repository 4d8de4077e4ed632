import QtQuick
import Tolvane

// A tiny busy mark: eight radial ticks whose bright tick runs clockwise, one tick per 100 ms.
Canvas {
    id: glyph
    property real size: 12
    property color tint: Theme.mutedText
    property real value: 0
    implicitWidth: size
    implicitHeight: size
    width: size
    height: size
    NumberAnimation on value {
        from: 0
        to: 1
        duration: 800
        loops: Animation.Infinite
        running: glyph.visible
    }
    onValueChanged: requestPaint()
    onTintChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const r = Math.min(width, height) / 2
        const w = Math.max(0.26 * r, 1)
        const head = Math.floor(value * 8) % 8
        ctx.lineWidth = w
        ctx.lineCap = "round"
        for (let i = 0; i < 8; ++i) {
            const behind = ((head - i) % 8 + 8) % 8
            const alpha = 1 - behind * 0.85 / 7
            const angle = i * 2 * Math.PI / 8 - Math.PI / 2
            ctx.strokeStyle = Qt.rgba(tint.r, tint.g, tint.b, alpha)
            ctx.beginPath()
            ctx.moveTo(r + Math.cos(angle) * 0.4 * r, r + Math.sin(angle) * 0.4 * r)
            ctx.lineTo(r + Math.cos(angle) * (r - w / 2), r + Math.sin(angle) * (r - w / 2))
            ctx.stroke()
        }
    }
}
