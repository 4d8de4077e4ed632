#pragma once
// What runs after every turn that ended normally, in the background and never reporting an
// error to the user: memory extraction, then (when the user keeps episodes) episode
// extraction, then a consolidation attempt. Notes saved along the way surface in the
// conversation as "memory_saved" system messages.
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "types/message.h"

namespace tl {

class EpisodeExtractor;
class MemoryConsolidator;
class MemoryExtractor;

struct AfterTurnMemoryStep {
    std::shared_ptr<MemoryExtractor> extractor;
    /// None: episodes are off this turn (settings, or no local database or sync service).
    std::function<QCoro::Task<std::shared_ptr<EpisodeExtractor>>()> episodeExtractor;
    /// None: no consolidation for this conversation's project now. `emitMessage` shows messages in
    /// the conversation.
    std::function<QCoro::Task<std::shared_ptr<MemoryConsolidator>>(std::function<void(MessagePtr)> emitMessage)> consolidator;
};

/// The "memory_saved" system message: {"written_paths": paths, "verb": verb}.
MessagePtr memorySavedMessage(const QStringList &paths, const QString &verb);

/// The three stages, each awaited before the next; never fails.
QCoro::Task<void> runAfterTurnMemoryStep(AfterTurnMemoryStep step, MessageList messages, QString systemPrompt,
                                         std::function<void(MessagePtr)> emitMessage);

/// The turn loop's trigger: starts the step without waiting for it.
std::function<void(MessageList, QString, std::function<void(MessagePtr)>)> makeAfterTurnMemoryTrigger(AfterTurnMemoryStep step);

}  // namespace tl
