#pragma once
// Compaction from the session notes: cheap, since the notes already summarise the conversation.
// The notes stand in for a summary and a recent tail of the conversation is kept verbatim.
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

#include "services/compact/compact_hooks.h"
#include "services/compact/compaction_result.h"

namespace tl {

class HookDispatcher;
class SessionMemory;

/// How much of the conversation session-memory compaction keeps verbatim: at least `minTokens`
/// with `minTextBlockMessages` text messages, unless `maxTokens` is reached first.
struct SessionMemoryCompactConfig {
    qint64 minTokens = 10000;
    int minTextBlockMessages = 5;
    qint64 maxTokens = 40000;
};

struct SessionMemoryCompactionOptions {
    std::optional<QString> transcriptPath;
    /// When given, a result that would not get the conversation below it is not used.
    std::optional<qint64> autoCompactThreshold;
};

/// A compaction result whose summary is the conversation's notes in `memory`, or none (never
/// throws) when there is no memory, no messages, no usable notes, or the notes' coverage is not
/// among the messages.
QCoro::Task<std::optional<CompactionResult>> trySessionMemoryCompaction(
    std::shared_ptr<const SessionMemory> memory, std::shared_ptr<HookDispatcher> hookDispatcher,
    HookRegistryRef hookRegistryRef, MessageList messages, std::optional<QString> projectId, QString sessionId,
    QString trigger, SessionMemoryCompactionOptions options = {});

/// Completes when the conversation's notes update has ended, started over 60 s ago (taken as
/// stuck) or 15 s have passed.
QCoro::Task<void> waitForSessionMemoryExtraction(std::shared_ptr<const SessionMemory> memory, QString sessionId);

/// The notes equal the untouched template (white space around ignored).
bool isSessionMemoryEmpty(const QString &notes);
/// Cuts each section to 8000 characters; gives the text and whether anything was cut.
std::pair<QString, bool> truncateSessionMemoryForCompact(const QString &notes);

// Steps, visible for tests.
/// The first message kept verbatim, given the index of the newest message the notes cover.
std::size_t calculateMessagesToKeepIndex(const MessageList &messages, qint64 lastSummarizedIndex);
/// Moves `start` back so that every kept tool result keeps the assistant message that asked for it.
std::size_t adjustIndexToPreserveApiInvariants(const MessageList &messages, std::size_t start);

}  // namespace tl
