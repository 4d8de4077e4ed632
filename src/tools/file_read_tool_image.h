#pragma once
// The Read tool's reader of images: the image is compressed for the model, kept as a copy under
// the user's folder, and handed to the model in a follow-up user message.
#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "tools/file_tool_common.h"
#include "types/chat_image_ref.h"
#include "utils/json.h"
#include "utils/model_image_compression.h"

namespace tl {

inline constexpr qint64 kImageReadMaxTokens = 25000;

/// The compression steps the reader uses; the defaults are compressForModel and
/// compressForTokenBudget.
struct ImageReadCompressors {
    std::function<QCoro::Task<ProcessedChatImage>(QByteArray)> forModel;
    std::function<QCoro::Task<ProcessedChatImage>(QByteArray)> forTokenBudget;
};
ImageReadCompressors defaultImageReadCompressors();

/// One token per 8 characters of the Base64 form, rounded up.
qint64 imageTokenEstimate(qsizetype byteCount);

/// <user root>/tmp/chat-images/_read_tool
QString readToolImageFolder(const QString &userId);
/// Writes the processed image there under a fresh UUID name and returns the copy's file URI.
/// Throws StateError when the copy cannot be written.
QString persistReadToolImage(const QString &userId, const ProcessedChatImage &image);

/// A follow-up user message the tool asks the loop to add (meta flag set, no tool-delivery
/// flag).
struct ImageFollowUp {
    QString content;
    std::optional<ChatImageRef> photo;
    bool operator==(const ImageFollowUp &) const = default;
};

struct ImageReadOutcome {
    Json data;  // {"path","kind":"image","bytes","content"}
    LedgerRecord record;
    std::vector<ImageFollowUp> followUps;  // the coordinate note (resized images), then the image
    ProcessedChatImage image;
};

/// Reads the image for the model. An empty `userId` keeps no copy (the original file's URI is
/// used). Throws FileToolRefusal for an empty or undecodable image.
QCoro::Task<ImageReadOutcome> readImageFile(QString absolutePath, QString displayPath, QString userId,
                                            ImageReadCompressors compressors = defaultImageReadCompressors());

}  // namespace tl
