/*
 * Encodes a text into a matrix of modules when the text changes and paints from that stored
 * matrix, so a resize or colour change repaints without encoding again.
 */
#include "app/qr_code_image.h"

#include <QPainter>

#include <qrencode.h>

namespace tl {

QrMatrix encodeQr(const QString &text) {
    QrMatrix matrix;
    if (text.isEmpty()) return matrix;
    const QByteArray utf8 = text.toUtf8();
    // Version 0 lets the library pick the smallest size that fits the text.
    QRcode *code = QRcode_encodeString8bit(utf8.constData(), 0, QR_ECLEVEL_M);
    if (!code) return matrix;
    matrix.size = code->width;
    matrix.modules.resize(std::size_t(code->width) * std::size_t(code->width));
    // Only the lowest bit of each byte tells dark from light; the other bits carry encoding
    // details.
    for (std::size_t i = 0; i < matrix.modules.size(); ++i) matrix.modules[i] = (code->data[i] & 1) != 0;
    QRcode_free(code);
    return matrix;
}

QrCodeImage::QrCodeImage(QQuickItem *parent) : QQuickPaintedItem(parent) {
    setAntialiasing(false);
    // The colour properties notify through textChanged as well, so this connection also repaints
    // for them.
    connect(this, &QrCodeImage::textChanged, this, [this] { update(); });
}

void QrCodeImage::setText(const QString &text) {
    if (text == _text) return;
    _text = text;
    _matrix = encodeQr(text);
    Q_EMIT textChanged();
}

void QrCodeImage::paint(QPainter *painter) {
    const qreal side = std::min(width(), height());
    painter->fillRect(QRectF(0, 0, side, side), _background);
    if (_matrix.size == 0) return;
    // Whole device pixels per module keep the edges sharp for cameras and decoders.
    const int quiet = 4;
    const int cells = _matrix.size + 2 * quiet;
    const int module = std::max(1, int(side / cells));
    // Centres the code including its quiet zone. For 21 modules on a side of 200: 29 cells, 6
    // pixels each, 174 used, so the first module starts at 13 + 24 = 37.
    const qreal offset = (side - module * cells) / 2 + quiet * module;
    painter->setPen(Qt::NoPen);
    painter->setBrush(_foreground);
    for (int y = 0; y < _matrix.size; ++y)
        for (int x = 0; x < _matrix.size; ++x)
            if (_matrix.dark(x, y)) painter->drawRect(QRectF(offset + x * module, offset + y * module, module, module));
}

}  // namespace tl
