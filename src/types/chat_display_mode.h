#pragma once
// How much of a conversation the transcript shows: quiet (answers' text only), normal, verbose
// (every message, no folding).
#include <QString>

namespace tl {

enum class ChatDisplayMode { quiet, normal, verbose };

/// "quiet", "normal" or "verbose": the stored preference value.
inline QString chatDisplayModeName(ChatDisplayMode mode) {
    switch (mode) {
    case ChatDisplayMode::quiet: return QStringLiteral("quiet");
    case ChatDisplayMode::normal: return QStringLiteral("normal");
    case ChatDisplayMode::verbose: return QStringLiteral("verbose");
    }
    return {};
}

}  // namespace tl
