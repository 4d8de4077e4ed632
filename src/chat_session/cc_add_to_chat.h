#pragma once
// Putting a file into the active conversation's composer from elsewhere (the explorer, an
// editor tab's menu, a drop on the conversation pane).
#include <QString>

#include <functional>
#include <optional>

#include "types/chat_file_ref.h"

namespace tl {

class DurevudChatProviders;

/// What the chat needs of the navigation sidebar: whether its AI tab is on show, and switching
/// to it with a callback that runs once the switch has been drawn.
struct ChatSidebarAccess {
    std::function<bool()> isAiTabShown;
    std::function<void(std::function<void()> afterNextFrame)> showAiTab;
};

/// The file's name for display: the part after the last "/" or "\\" (the whole path without one).
QString chatFileRefFileName(const ChatFileRef &ref);

/// Adds the file (with an optional line range) to the active conversation's composer; nothing
/// for an empty path. While the sidebar shows another tab, it switches to the AI tab first and
/// adds the file once the composer is drawn.
void addFileToChat(DurevudChatProviders &providers, const ChatSidebarAccess &sidebar, const QString &path,
                   std::optional<int> startLine = std::nullopt, std::optional<int> endLine = std::nullopt);

}  // namespace tl
