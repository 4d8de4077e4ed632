#pragma once
// The transcript as display rows: one row per content block of an answer, tool results attached
// to their calls, typed shell commands paired with their output, an avatar row opening each
// answer, a waiting row while a turn has shown nothing yet, runs of thinking and read-only steps
// folded into iteration groups, and the last row of each finished turn marked with the turn's
// text, duration and token budget. Pure and synchronous.
#include <QString>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "types/chat_display_mode.h"
#include "types/message.h"

namespace tl {

struct NormalizedRow {
    QString key;
    MessagePtr message;                        // message rows and tool result rows
    std::optional<QString> bashOutput;         // a typed shell command's output
    std::optional<ContentBlock> block;         // block rows
    std::optional<int> thinkingOrdinal;        // thinking blocks of the turn up to this block
    /// A text block of an answer that did not end as answers do: its answerMarkOf.
    QString answerMark;
    bool isWaiting = false;
    bool isTurnAvatar = false;
    bool isIterationGroup = false;
    std::vector<NormalizedRow> groupChildren;  // a group's members, in order
    std::optional<std::chrono::milliseconds> groupDuration;
    bool groupRunning = false;
    std::optional<QString> personaId;          // avatar rows
    std::shared_ptr<const NormalizedRow> toolResult;  // tool call rows: the row of the result message
    bool isTurnEnd = false;
    std::optional<QString> turnText;
    std::optional<std::chrono::milliseconds> turnDuration;
    std::optional<qint64> budgetTokens;
    std::optional<qint64> budgetLimit;
    std::optional<qint64> budgetNudges;

    /// The one-line summary of a group ("Thought for 3s, Read 2 files"); "" for other rows.
    QString groupSummary() const;

    /// Same content: equal fields, messages by identity, the tool result by its key and message.
    bool operator==(const NormalizedRow &other) const;
};

using NormalizedRows = std::vector<NormalizedRow>;
/// Thinking ordinal within the running turn → how long that step took.
using IterationDurations = std::map<int, std::chrono::milliseconds>;

/// Turns a conversation's messages into its display rows. `iterationDurations` holds the live
/// step durations of the running turn (the last one); `askedCallId` names the call whose
/// permission ask is on show, which stands on its own card rather than in a group.
NormalizedRows normalizeMessages(bool isBusy, const MessageList &messages, ChatDisplayMode mode,
                                 const IterationDurations &iterationDurations = {}, const QString &askedCallId = {});

/// One conversation's rows kept between updates. A turn's rows depend on nothing after the
/// prompt that opens the next turn, so an update re-normalises only from the last such prompt
/// before the first changed message: a streamed or appended message costs its turn, not the
/// conversation. Loading, rewinding and compaction change early messages and so normalise whole.
class IncrementalNormalizer {
public:
    /// Brings `rows()` up to date with these messages; returns the index of the first row that
    /// may differ from before (rows up to it are untouched; `rows().size()` when none changed).
    size_t update(bool isBusy, const MessageList &messages, ChatDisplayMode mode,
                  const IterationDurations &iterationDurations = {}, const QString &askedCallId = {});
    /// Takes rows made elsewhere; the next update normalises whole.
    void replace(NormalizedRows rows);
    const NormalizedRows &rows() const { return _rows; }

private:
    NormalizedRows _rows;
    bool _incremental = false;  // _rows are the normalisation of the fields below
    MessageList _messages;
    bool _busy = false;
    ChatDisplayMode _mode = ChatDisplayMode::normal;
    IterationDurations _durations;
    QString _askedCallId;
};

/// How an answer that ended unanswered is marked: its finish reason "interrupted" (cut off
/// before its end: stopped by the user, the program or the connection), "error" (the failure
/// that stands as a prompt's answer) or "unsaved" (lost when the disk did not take it); "" for
/// any other answer.
QString answerMarkOf(const AssistantMessage &answer);

/// Whether a tool call folds into an iteration group (read-only, memory or shell steps).
bool isGroupableToolCall(const QString &name, const Json &arguments);

}  // namespace tl
