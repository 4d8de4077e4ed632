#pragma once
// Reads the text of a QR code in one picture. Knows nothing of cameras: the scanning page hands it
// the frames of its preview, and tests hand it pictures of codes they drew.
#include <QString>

class QImage;
class QVideoFrame;

namespace tl {

class QrFrameDecoder {
public:
    /// The text of the first QR code found (as encoded, not trimmed); empty when there is none.
    static QString decode(const QImage &image);
    static QString decode(const QVideoFrame &frame);
};

}  // namespace tl
