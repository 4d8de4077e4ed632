#pragma once
// The cheap first step of compaction: the bulky results of older file, search, web and shell
// tool calls are replaced by a short note, keeping the newest ones intact.
#include <QString>
#include <QStringList>

#include "types/message.h"

namespace tl {

class Microcompactor {
public:
    /// What a cleared tool result says instead of its content.
    static const QString kClearedText;
    /// How many of the newest results of these tools are always left alone.
    static constexpr int kKeepRecent = 2;
    /// The tools whose results may be cleared.
    static const QStringList &compactableTools();

    /// Replaces the content of every result of a compactable tool except the newest two by the
    /// cleared note. Results are replaced by changed copies (same uuid); results already cleared
    /// stay as they are. Returns the number of results replaced.
    int clearOldToolResults(MessageList &messages) const;
};

}  // namespace tl
