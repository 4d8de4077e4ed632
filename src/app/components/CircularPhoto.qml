import QtQuick
import Tolvane

// A photo from its address, kept in the image cache, cropped to the circle of the item's width
// in cover fit (Qt Quick clips only to rectangles, so a canvas draws the loaded image). Nothing
// is drawn while it loads or when it cannot be loaded.
Canvas {
    id: canvas
    property string url: ""
    readonly property bool ready: image.status === Image.Ready
    Image {
        id: image
        visible: false
        source: canvas.url === "" ? "" : "image://tolvanecache/" + encodeURIComponent(canvas.url)
        asynchronous: true
        onStatusChanged: canvas.requestPaint()
    }
    onWidthChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        if (!canvas.ready) return
        const iw = image.implicitWidth > 0 ? image.implicitWidth : width
        const ih = image.implicitHeight > 0 ? image.implicitHeight : height
        const scale = Math.max(width / iw, height / ih)
        const w = iw * scale, h = ih * scale
        ctx.save()
        ctx.beginPath()
        ctx.ellipse(0, 0, width, height)
        ctx.clip()
        ctx.drawImage(image, (width - w) / 2, (height - h) / 2, w, h)
        ctx.restore()
    }
}
