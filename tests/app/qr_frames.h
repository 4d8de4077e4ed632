#pragma once
// Pictures and camera frames of QR codes, drawn with the same encoder the sign-in page shows codes with.
#include <QImage>
#include <QPainter>
#include <QVideoFrame>
#include <QVideoFrameFormat>

#include <cstring>

#include "app/qr_code_image.h"

namespace tl::test {

/// `text` as a QR code, `module` pixels a module, with a white quiet zone of four modules.
inline QImage qrPicture(const QString &text, int module = 6) {
    const QrMatrix m = encodeQr(text);
    const int side = (m.size + 8) * module;
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    for (int y = 0; y < m.size; ++y)
        for (int x = 0; x < m.size; ++x)
            if (m.dark(x, y)) painter.fillRect((x + 4) * module, (y + 4) * module, module, module, Qt::black);
    return image;
}

/// `picture` turned by `degrees` and scaled by `scale` (smoothly, as a camera blurs it), placed
/// off-centre on a grey scene of `sceneSize`.
inline QImage cameraScene(const QImage &picture, qreal degrees, qreal scale, QSize sceneSize = {640, 480}) {
    QImage scene(sceneSize, QImage::Format_RGB32);
    scene.fill(QColor(120, 120, 120));
    QPainter painter(&scene);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.translate(sceneSize.width() * 0.45, sceneSize.height() * 0.55);
    painter.rotate(degrees);
    painter.scale(scale, scale);
    painter.drawImage(QPointF(-picture.width() / 2.0, -picture.height() / 2.0), picture);
    return scene;
}

/// `image` as a camera frame in the 32-bit format most cameras deliver through the media backend.
inline QVideoFrame videoFrame(const QImage &image) {
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);  // B, G, R, A in memory
    QVideoFrame frame(QVideoFrameFormat(argb.size(), QVideoFrameFormat::Format_BGRA8888));
    if (!frame.map(QVideoFrame::WriteOnly)) return {};
    for (int y = 0; y < argb.height(); ++y)
        std::memcpy(frame.bits(0) + y * frame.bytesPerLine(0), argb.constScanLine(y), std::size_t(argb.width()) * 4);
    frame.unmap();
    return frame;
}

}  // namespace tl::test
