/*
 * Compacts a conversation by using the session notes as the summary and keeping a recent tail of
 * messages verbatim behind it. trySessionMemoryCompaction drives the work: it waits for a running
 * extraction, reads the notes, picks the tail, builds the result, checks its size and finally runs
 * the session start hooks. The tail begins after the last summarised message, grows backwards
 * while it is too small, and is then shifted so that tool results keep their calls.
 */
#include "services/compact/session_memory_compaction.h"

#include <QDateTime>
#include <QSet>
#include <QStringList>

#include <qcoro/qcorotimer.h>

#include "services/compact/compactor.h"
#include "services/compact/token_estimator.h"
#include "services/session_memory/session_memory.h"
#include "utils/hooks/hook_registry.h"

namespace tl {

namespace {

constexpr qsizetype kSessionNotesSectionChars = 8000;
// The two limits run from different moments: this one from the start of the extraction, the next
// from the start of the wait.
constexpr qint64 kStuckExtractionMs = 60000;
constexpr qint64 kExtractionWaitMs = 15000;

const SessionMemoryCompactConfig kSmCompactConfig;

// A user message counts by its content alone, so a tool result with text counts too. An assistant
// turn made up of tool calls does not.
bool isTextMessage(const Message &message) {
    if (const auto *assistant = message.as<AssistantMessage>()) {
        for (const ContentBlock &block : assistant->contentBlocks)
            if (block.as<TextBlock>()) return true;
        return false;
    }
    if (const auto *user = message.as<UserMessage>()) return !user->content.isEmpty();
    return false;
}

bool isCompactBoundary(const MessagePtr &message) {
    const auto *system = message ? message->as<SystemMessage>() : nullptr;
    return system && system->subtype == SystemSubtype::compactBoundary;
}

// Reaching maxTokens is enough alone; below it, both minimums must be met. maxTokens stops the
// growth and is no cap, since the message that crosses it is kept.
bool keptTailIsLargeEnough(qint64 tokens, int textMessages) {
    return tokens >= kSmCompactConfig.maxTokens ||
           (tokens >= kSmCompactConfig.minTokens && textMessages >= kSmCompactConfig.minTextBlockMessages);
}

// Lines before the first header pass through uncut. In a section with a header, the header itself
// does not count towards the limit.
void flushSessionSection(QStringList &out, bool &cut, const std::optional<QString> &header, const QStringList &lines) {
    if (!header) {
        out << lines;
        return;
    }
    if (lines.join(u'\n').size() <= kSessionNotesSectionChars) {
        out << *header << lines;
        return;
    }
    out << *header;
    qsizetype used = 0;
    for (const QString &line : lines) {
        // Whole lines are kept, each costing one extra for its newline. With two lines of 5000
        // characters, the first brings used to 5001 and the second would make 10002, so one line
        // stays. If the first line is already too long, just the header and the note remain.
        if (used + line.size() + 1 > kSessionNotesSectionChars) break;
        used += line.size() + 1;
        out << line;
    }
    out << QStringLiteral("\n[... section truncated for length ...]");
    cut = true;
}

}  // namespace

// Notes count as empty while they still equal the template, ignoring whitespace at both ends.
bool isSessionMemoryEmpty(const QString &notes) { return notes.trimmed() == loadSessionMemoryTemplate().trimmed(); }

// Sections are split at lines starting with "# ", so a "## " heading stays inside its section.
// Each section has its own limit, which keeps a long early one from pushing out later ones. If
// nothing is cut, the text comes back unchanged.
std::pair<QString, bool> truncateSessionMemoryForCompact(const QString &notes) {
    QStringList out;
    bool cut = false;
    std::optional<QString> header;
    QStringList lines;
    bool started = false;
    for (const QString &line : notes.split(u'\n')) {
        if (line.startsWith(QLatin1String("# "))) {
            if (started) flushSessionSection(out, cut, header, lines);
            header = line;
            lines.clear();
        } else {
            lines << line;
        }
        started = true;
    }
    // The last section has no following header to trigger its flush.
    if (started) flushSessionSection(out, cut, header, lines);
    return {out.join(u'\n'), cut};
}

// Returns in the same way whether the extraction finished or a limit passed. For an extraction
// already 50 seconds old, the wait ends after about 10 seconds, when its age exceeds 60, and not
// after the full 15. The parameters are taken by value so that they outlive the suspensions.
QCoro::Task<void> waitForSessionMemoryExtraction(std::shared_ptr<const SessionMemory> memory, QString sessionId) {
    if (!memory) co_return;
    const qint64 began = QDateTime::currentMSecsSinceEpoch();
    while (true) {
        // Fetched again on each round because other code can change the state during the sleep.
        const SessionMemoryState &state = memory->state(sessionId);
        if (!state.extractionInProgress || !state.extractionStartedAt) co_return;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (now - *state.extractionStartedAt > kStuckExtractionMs) co_return;
        if (now - began > kExtractionWaitMs) co_return;
        co_await QCoro::sleepFor(std::chrono::seconds(1));
    }
}

// A kept tool result needs the assistant message that made the call, so the start moves back to
// include it. With a call at 1, its result at 2 and a start of 2, the answer is 1. A start at
// either end of the list is returned as it is.
std::size_t adjustIndexToPreserveApiInvariants(const MessageList &messages, std::size_t start) {
    if (start == 0 || start >= messages.size()) return start;
    QStringList resultIds;
    QSet<QString> useIds;
    for (std::size_t i = start; i < messages.size(); ++i) {
        if (!messages[i]) continue;
        if (const auto *user = messages[i]->as<UserMessage>(); user && user->toolCallId) resultIds << *user->toolCallId;
        if (const auto *assistant = messages[i]->as<AssistantMessage>())
            for (const ContentBlock &block : assistant->contentBlocks)
                if (const auto *use = block.as<ToolUseBlock>()) useIds.insert(use->toolCallId);
    }
    QSet<QString> missing;
    for (const QString &id : resultIds)
        if (!useIds.contains(id)) missing.insert(id);
    // Walks back until each missing call is found or the list ends. An id without a matching call
    // does not move the start.
    for (std::size_t i = start; i-- > 0 && !missing.isEmpty();) {
        const auto *assistant = messages[i] ? messages[i]->as<AssistantMessage>() : nullptr;
        if (!assistant) continue;
        bool asks = false;
        for (const ContentBlock &block : assistant->contentBlocks)
            if (const auto *use = block.as<ToolUseBlock>(); use && missing.contains(use->toolCallId)) asks = true;
        if (!asks) continue;
        start = i;
        for (const ContentBlock &block : assistant->contentBlocks)
            if (const auto *use = block.as<ToolUseBlock>()) missing.remove(use->toolCallId);
    }
    return start;
}

// An index of -1 starts with an empty tail, as does the index of the last message. An index past
// the end is limited to the list size.
std::size_t calculateMessagesToKeepIndex(const MessageList &messages, qint64 lastSummarizedIndex) {
    if (messages.empty()) return 0;
    const TokenEstimator estimator;
    std::size_t start = lastSummarizedIndex < 0 ? messages.size() : std::size_t(lastSummarizedIndex) + 1;
    start = std::min(start, messages.size());
    qint64 tokens = 0;
    int textMessages = 0;
    for (std::size_t i = start; i < messages.size(); ++i) {
        if (!messages[i]) continue;
        tokens += estimator.roughTokenCountForEntry(*messages[i]);
        if (isTextMessage(*messages[i])) ++textMessages;
    }
    if (!keptTailIsLargeEnough(tokens, textMessages)) {
        // Growth stops just after the newest boundary, because what precedes it was already
        // covered by an earlier compaction. With a boundary at 4 the floor is 5; without one it is
        // 0.
        std::size_t floor = 0;
        for (std::size_t i = messages.size(); i-- > 0;)
            if (isCompactBoundary(messages[i])) {
                floor = i + 1;
                break;
            }
        while (start > floor) {
            --start;
            if (messages[start]) {
                tokens += estimator.roughTokenCountForEntry(*messages[start]);
                if (isTextMessage(*messages[start])) ++textMessages;
            }
            if (keptTailIsLargeEnough(tokens, textMessages)) break;
        }
        start = std::max(start, floor);
    }
    // Runs last because the steps above may cut between a call and its result. It can therefore
    // move the start below the floor.
    return adjustIndexToPreserveApiInvariants(messages, start);
}

namespace {

// The summarised count is the list size minus the kept messages, so 40 messages with 12 kept give
// 28. Null entries and old boundaries left out of the tail are part of that count.
CompactionResult _createCompactionResultFromSessionMemory(const MessageList &messages, const MessageList &kept,
                                                          const QString &notes,
                                                          const std::optional<QString> &transcriptPath,
                                                          const QString &trigger) {
    const qint64 preTokens = TokenEstimator().roughTokenCountForMany(messages);
    const auto [text, cut] = truncateSessionMemoryForCompact(notes);
    QString summary = Compactor::getCompactUserSummaryMessage(text, true, transcriptPath, !kept.empty());
    if (cut) summary += QStringLiteral("\n\nSome session memory sections were truncated for length.");
    auto summaryMessage = std::make_shared<UserMessage>(summary);
    summaryMessage->isCompactSummary = true;
    summaryMessage->isVisibleInTranscriptOnly = true;

    auto boundary = std::make_shared<SystemMessage>(SystemSubtype::compactBoundary);
    boundary->content = Compactor::kBoundaryText;
    boundary->payload = Json::object();
    boundary->payload["trigger"] = trigger;
    boundary->payload["pre_tokens"] = preTokens;
    boundary->payload["messages_summarized"] = qint64(messages.size()) - qint64(kept.size());
    // Ties the summary to the first and last kept message by uuid. The summary must exist by now,
    // and an empty tail has no ends to name.
    if (!kept.empty()) boundary->preservedSegment = PreservedSegment{summaryMessage->uuid, kept.front()->uuid, kept.back()->uuid};

    CompactionResult result;
    result.boundaryMessage = std::move(boundary);
    result.summaryMessage = std::move(summaryMessage);
    result.preTokens = preTokens;
    result.messagesSummarized = qint64(messages.size()) - qint64(kept.size());
    result.preservedMessages = kept;
    return result;
}

}  // namespace

// Gives nullopt when there are no usable notes, the marker is not found, the result would still be
// too large, or building it or running the hooks throws a standard exception.
QCoro::Task<std::optional<CompactionResult>> trySessionMemoryCompaction(
    std::shared_ptr<const SessionMemory> memory, std::shared_ptr<HookDispatcher> hookDispatcher,
    HookRegistryRef hookRegistryRef, MessageList messages, std::optional<QString> projectId, QString sessionId,
    QString trigger, SessionMemoryCompactionOptions options) {
    if (!memory || messages.empty()) co_return std::nullopt;
    auto waiting = waitForSessionMemoryExtraction(memory, sessionId);
    co_await std::move(waiting);
    // Marker and notes are read after the wait, since an extraction that ends during it may update
    // both.
    const std::optional<QString> lastSummarized = memory->state(sessionId).lastSummarizedMessageId;
    const std::optional<QString> notes = getSessionMemoryContent(*memory, sessionId, projectId);
    if (!notes || isSessionMemoryEmpty(*notes)) co_return std::nullopt;

    std::optional<CompactionResult> result;
    try {
        // Without a marker the last message counts as summarised, so the tail starts empty and is
        // filled backwards.
        qint64 lastIndex = qint64(messages.size()) - 1;
        if (lastSummarized) {
            lastIndex = -1;
            for (std::size_t i = 0; i < messages.size(); ++i)
                if (messages[i] && messages[i]->uuid == *lastSummarized) lastIndex = qint64(i);
            // If the marked message is not in this list, there is no telling which messages the
            // notes cover.
            if (lastIndex < 0) co_return std::nullopt;
        }
        const std::size_t first = calculateMessagesToKeepIndex(messages, lastIndex);
        MessageList kept;
        // Old boundaries are dropped because the result brings its own. Leaving out null entries
        // lets the uuids of the first and last kept message be read without a check.
        for (std::size_t i = first; i < messages.size(); ++i)
            if (messages[i] && !isCompactBoundary(messages[i])) kept.push_back(messages[i]);
        result = _createCompactionResultFromSessionMemory(messages, kept, *notes, options.transcriptPath, trigger);
        if (options.autoCompactThreshold) {
            MessageList after{result->boundaryMessage, result->summaryMessage};
            after.insert(after.end(), kept.begin(), kept.end());
            // Not worth it when the conversation would still be above the threshold.
            if (TokenEstimator().roughTokenCountForMany(after) >= *options.autoCompactThreshold) co_return std::nullopt;
        }
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
    // The hooks run after the size check, so an abandoned attempt does not start them and their
    // messages are not part of the estimate. If they throw, the finished result is discarded.
    try {
        auto hooks = runSessionStartHooks(hookDispatcher, hookRegistryRef, sessionId);
        result->hookMessages = co_await std::move(hooks);
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
    co_return result;
}

}  // namespace tl
