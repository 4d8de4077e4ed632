import QtQuick
import Tolvane

// An asset picture in cover fit, clipped to the circle of the item's width (Qt Quick clips only
// to rectangles, so a canvas draws it); the placeholder asset when the picture cannot be loaded.
Canvas {
    id: canvas
    objectName: "circleImage"
    property string source: ""
    readonly property string missing: "qrc:/assets/species/_missing.webp"
    property string shown: ""
    // Loads through a hidden image first, to learn whether the asset exists and its size.
    Image {
        id: probe
        visible: false
        source: canvas.source
        onStatusChanged: {
            if (status === Image.Ready) canvas.use(canvas.source)
            else if (status === Image.Error) canvas.use(canvas.missing)
        }
    }
    Image { id: fallbackProbe; visible: false; source: canvas.shown === canvas.missing ? canvas.missing : "" }
    function use(url) {
        shown = url
        if (isImageLoaded(url)) requestPaint()
        else loadImage(url)
    }
    onImageLoaded: requestPaint()
    onWidthChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        if (shown === "" || !isImageLoaded(shown)) return
        const img = shown === missing ? fallbackProbe : probe
        const iw = img.sourceSize.width > 0 ? img.sourceSize.width : width
        const ih = img.sourceSize.height > 0 ? img.sourceSize.height : height
        const scale = Math.max(width / iw, height / ih)
        const w = iw * scale, h = ih * scale
        ctx.save()
        ctx.beginPath()
        ctx.ellipse(0, 0, width, height)
        ctx.clip()
        ctx.drawImage(shown, (width - w) / 2, (height - h) / 2, w, h)
        ctx.restore()
    }
}
