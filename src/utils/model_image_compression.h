#pragma once
// Compression of images for a model: within 2000 × 2000 pixels and 3932160 bytes, and a smaller
// copy within a byte budget when the first is too many tokens; plus the note that maps
// coordinates of a shrunken image back to the original. The work runs on a worker thread.
#include <QByteArray>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace tl {

inline constexpr int kModelImageMaxSide = 2000;
inline constexpr qint64 kModelImageMaxBytes = 3932160;
inline constexpr qint64 kModelImageTokenBudgetBytes = 150000;

struct ImageDimensions {
    int sourceWidth = 0;
    int sourceHeight = 0;
    int displayWidth = 0;
    int displayHeight = 0;
    bool operator==(const ImageDimensions &) const = default;
};

struct ProcessedChatImage {
    QByteArray bytes;
    QString mediaType;
    std::optional<ImageDimensions> dimensions;
};

/// Throws ImageFormatError for empty, HEIC or undecodable bytes.
ProcessedChatImage compressForModelSync(const QByteArray &bytes);
QCoro::Task<ProcessedChatImage> compressForModel(QByteArray bytes);
/// Re-encodes until at most `limit` bytes where at all possible (last resort: 400 px, quality 20).
ProcessedChatImage compressToMaxBytesSync(const QByteArray &bytes, qint64 limit);
QCoro::Task<ProcessedChatImage> compressForTokenBudget(QByteArray bytes);
/// The coordinate note for a resized image; none when the size did not change.
std::optional<QString> createImageMetadataText(const ImageDimensions &dimensions);

}  // namespace tl
