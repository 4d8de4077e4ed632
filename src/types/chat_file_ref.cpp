#include "types/chat_file_ref.h"

#include "types/json_read.h"

namespace tl {

Json ChatFileRef::toPayloadJson() const {
    Json j = Json::object();
    j["path"] = path;
    if (startLine) j["start_line"] = *startLine;
    if (endLine) j["end_line"] = *endLine;
    return j;
}

ChatFileRef ChatFileRef::fromPayloadJson(const Json &object) {
    jsonread::requireObject(object, QStringLiteral("a file reference"));
    ChatFileRef ref;
    ref.path = jsonread::stringOr(object, "path", QString());
    if (auto v = jsonread::optTruncatedNumber(object, "start_line")) ref.startLine = static_cast<int>(*v);
    if (auto v = jsonread::optTruncatedNumber(object, "end_line")) ref.endLine = static_cast<int>(*v);
    return ref;
}

}  // namespace tl
