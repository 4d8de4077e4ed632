#pragma once
// The media type of image bytes, told by their leading signature.
#include <QByteArray>
#include <QString>

#include <optional>

namespace tl {

/// "image/jpeg", "image/png", "image/gif" or "image/webp" by the file signature; none for fewer
/// than 12 bytes or an unknown signature.
std::optional<QString> detectMediaTypeFromBytes(const QByteArray &bytes);

}  // namespace tl
