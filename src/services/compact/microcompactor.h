#pragma once
// The cheap step before a full compaction: the bulky results of older file, search, web and
// shell tool calls are replaced by a short note, keeping the newest results intact.
#include <QString>
#include <QStringList>

#include "types/message.h"

namespace tl {

/// What clearing old tool results reports (nothing so far).
struct MicrocompactResult {};

class Microcompactor {
public:
    /// What a cleared tool result says instead of its content.
    static const QString kClearedText;
    /// How many of the newest tool results (of any tool) are always left alone.
    static constexpr int kKeepRecent = 2;
    /// The tools whose results may be cleared.
    static const QStringList &compactableTools();

    /// Replaces, at the same position, every result of a compactable tool except the two newest
    /// tool results by a fresh message with the cleared note (new uuid, the old timestamp, the
    /// same tool call id and name, no parent, no flags). Results already cleared stay.
    MicrocompactResult clearOldToolResults(MessageList &messages) const;
};

}  // namespace tl
