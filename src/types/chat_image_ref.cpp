#include "types/chat_image_ref.h"

#include "types/json_read.h"

namespace tl {

Json ChatImageRef::toPayloadJson() const {
    Json j = Json::object();
    j["index"] = index;
    j["source_url"] = sourceUrl;
    j["thumbnail_b64"] = thumbnailB64;
    return j;
}

ChatImageRef ChatImageRef::fromPayloadJson(const Json &object) {
    jsonread::requireObject(object, QStringLiteral("an image reference"));
    ChatImageRef ref;
    ref.index = static_cast<int>(jsonread::optTruncatedNumber(object, "index").value_or(0));
    if (auto url = jsonread::optString(object, "source_url")) ref.sourceUrl = *url;
    else ref.sourceUrl = jsonread::stringOr(object, "storage_url", QString());
    ref.thumbnailB64 = jsonread::optString(object, "thumbnail_b64");
    return ref;
}

}  // namespace tl
