#pragma once
// The title the Bash tool's card shows for a command whose first line is a comment.
#include <QString>

#include <optional>

namespace tl {

/// The first line's comment text without its "#" marks; nothing for a shebang or no comment.
std::optional<QString> extractBashCommentLabel(const QString &command);

}  // namespace tl
