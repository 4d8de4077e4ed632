/*
 * Compares the leading bytes with four known image signatures and returns the first match.
 */
#include "services/vision/image_media_type.h"

namespace tl {

std::optional<QString> detectMediaTypeFromBytes(const QByteArray &bytes) {
    if (bytes.size() < 12) return std::nullopt;
    const auto at = [&](int offset, const char *signature, int length) {
        return bytes.mid(offset, length) == QByteArray(signature, length);
    };
    if (at(0, "\xFF\xD8\xFF", 3)) return QStringLiteral("image/jpeg");
    if (at(0, "\x89PNG", 4)) return QStringLiteral("image/png");
    if (at(0, "GIF8", 4)) return QStringLiteral("image/gif");
    // RIFF also holds other formats such as WAV, so bytes 8 to 11 must match too; hence the
    // minimum of 12.
    if (at(0, "RIFF", 4) && at(8, "WEBP", 4)) return QStringLiteral("image/webp");
    return std::nullopt;
}

}  // namespace tl
