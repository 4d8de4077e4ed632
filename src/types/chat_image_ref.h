#pragma once
// An image attached to a prompt: where it is stored and an optional small preview.
#include <QString>

#include <optional>

#include "utils/json.h"

namespace tl {

struct ChatImageRef {
    int index = 0;                             // its number within the message
    QString sourceUrl;                         // where the image is stored
    std::optional<QString> thumbnailB64;       // Base64 preview, when one was made

    bool operator==(const ChatImageRef &) const = default;

    /// {"index", "source_url", "thumbnail_b64"}, all three always.
    Json toPayloadJson() const;
    /// "index" truncated to an integer (absent: 0); the URL from "source_url", else the older
    /// "storage_url" (both absent: ""); "thumbnail_b64" a string or null. A value of another
    /// JSON kind throws MessageFormatError.
    static ChatImageRef fromPayloadJson(const Json &object);
};

}  // namespace tl
