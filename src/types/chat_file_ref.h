#pragma once
// A file attached to a prompt, optionally narrowed to a range of lines.
#include <QString>

#include <optional>

#include "utils/json.h"

namespace tl {

struct ChatFileRef {
    QString path;
    std::optional<int> startLine{};
    std::optional<int> endLine{};

    bool operator==(const ChatFileRef &) const = default;

    /// {"path"}, then "start_line" and "end_line" each only when set.
    Json toPayloadJson() const;
    /// "path" (absent: ""); "start_line" and "end_line" numbers truncated to integers, or none.
    /// A value of another JSON kind throws MessageFormatError.
    static ChatFileRef fromPayloadJson(const Json &object);
};

}  // namespace tl
