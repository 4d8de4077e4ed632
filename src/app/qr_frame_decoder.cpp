#include "app/qr_frame_decoder.h"

#include <QImage>
#include <QVideoFrame>

#include <algorithm>

#ifndef ZX_USE_UTF8
#define ZX_USE_UTF8 1  // text() as UTF-8
#endif
#include <ZXing/ReadBarcode.h>

namespace tl {

namespace {
constexpr int kQrDecodeMaxSide = 1280;
}

QString QrFrameDecoder::decode(const QImage &image) {
    if (image.isNull()) return {};
    // Grey levels are all the detector looks at; one conversion covers every camera pixel format.
    QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    // A camera's full-size frame is read at a smaller size: a code held up to the scan window stays
    // many pixels a module, and reading stays quick enough for the interface thread.
    if (std::max(grey.width(), grey.height()) > kQrDecodeMaxSide)
        grey = grey.scaled(kQrDecodeMaxSide, kQrDecodeMaxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    const ZXing::ImageView view(grey.constBits(), grey.width(), grey.height(), ZXing::ImageFormat::Lum,
                                int(grey.bytesPerLine()));
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setTryHarder(true);
    hints.setTryRotate(true);
    const ZXing::Result result = ZXing::ReadBarcode(view, hints);
    if (!result.isValid()) return {};
    return QString::fromStdString(result.text());
}

QString QrFrameDecoder::decode(const QVideoFrame &frame) {
    if (!frame.isValid()) return {};
    return decode(frame.toImage());
}

}  // namespace tl
