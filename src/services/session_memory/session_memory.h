#pragma once
// Session notes: while a conversation runs, a background worker keeps a Markdown notes file
// about it up to date. The notes stand in for a summary in session-memory compaction, give the
// away recap its broader context and appear in the context report. The worker is started by an
// internal PostSampling hook once the conversation is large enough and has grown enough.
//
// Every conversation keeps its own bookkeeping and its own worker, keyed by conversation id, so
// that two conversations never write each other's notes or charge each other's costs.
#include <QHash>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "types/message.h"

namespace tl {

class ReadFileState;
class HookInput;
struct HookExecutionResult;

struct SessionMemoryConfig {
    qint64 minimumMessageTokensToInit = 10000;
    qint64 minimumTokensBetweenUpdate = 5000;
    int toolCallsBetweenUpdates = 3;
};

/// The bookkeeping of one conversation's notes.
struct SessionMemoryState {
    bool notesInitialized = false;
    /// The newest message when an update was last triggered.
    std::optional<QString> lastExtractionMessageId;
    /// The rough size of the messages the last successful update was given.
    qint64 tokensAtLastExtraction = 0;
    bool extractionInProgress = false;
    /// Epoch milliseconds when the running update started.
    std::optional<qint64> extractionStartedAt;
    /// The newest message the notes are known to cover; cleared after every compaction.
    std::optional<QString> lastSummarizedMessageId;
    /// (current notes, notes path) of the last set-up, dropped when an update starts.
    std::optional<std::pair<QString, QString>> cachedSetup;
};

/// Runs the worker that edits the notes: session id, update prompt, notes path, the cloned
/// read-file state (the notes already recorded as read) and the conversation's messages.
using SessionMemoryExtractionRunner = std::function<QCoro::Task<void>(
    QString sessionId, QString prompt, QString notesPath, std::shared_ptr<ReadFileState> readFileState,
    MessageList messages)>;

/// What the composition of a conversation registers for its notes.
struct SessionMemoryRegistration {
    SessionMemoryExtractionRunner runner;
    std::function<QString()> currentUserId;
    std::function<QString()> currentProjectId;
};

/// The per-conversation states and registrations of one signed-in user's conversations. The
/// signed-in scope owns it and hands it to the conversations' compositions; work that outlives a
/// call (an update, a wait) holds it shared.
class SessionMemory {
public:
    explicit SessionMemory(SessionMemoryConfig config = {}) : _config(config) {}

    SessionMemoryState &state(const QString &sessionId);
    const SessionMemoryState &state(const QString &sessionId) const;
    const SessionMemoryConfig &config() const { return _config; }

    /// Replaces the conversation's registration (the newest agent service of that conversation wins).
    void registerConversation(const QString &sessionId, SessionMemoryRegistration registration);
    const SessionMemoryRegistration *registration(const QString &sessionId) const;
    /// Drops the conversation's state and registration (the conversation was closed).
    void forgetConversation(const QString &sessionId);

private:
    QHash<QString, SessionMemoryState> _states;
    QHash<QString, SessionMemoryRegistration> _registrations;
    SessionMemoryConfig _config;
};

// ---- Files -------------------------------------------------------------------------------

/// "<scratchpad>/_session_memory" of the conversation's user and project, as registered in
/// `memory` (the registered project when none is given; an unknown user is "", an unknown
/// project "default-sandbox").
QString getSessionMemoryDir(const SessionMemory &memory, const QString &sessionId,
                            const std::optional<QString> &projectId = std::nullopt);
/// "<notes folder>/<sessionId>_memory.md".
QString getSessionMemoryPath(const SessionMemory &memory, const QString &sessionId,
                             const std::optional<QString> &projectId = std::nullopt);
/// The notes' text; none when the file cannot be read (a missing file included).
std::optional<QString> getSessionMemoryContent(const SessionMemory &memory, const QString &sessionId,
                                               const std::optional<QString> &projectId);
/// Creates the notes from the template when missing, records them as read in `readFileState`
/// (so the worker may edit them at once) and gives (current notes, path); cached until the
/// next update starts.
std::pair<QString, QString> setupSessionMemoryFile(SessionMemory &memory, const QString &sessionId,
                                                   ReadFileState *readFileState);

// ---- Texts -------------------------------------------------------------------------------

/// The notes skeleton: ten sections, each a header and an italic description line.
QString loadSessionMemoryTemplate();
/// The update instructions with "{{currentNotes}}" and "{{notesPath}}" placeholders.
QString loadSessionMemoryPrompt();
/// Replaces every "{{word}}" whose word is a key of `values`; other placeholders stay.
QString substituteVariables(const QString &text, const QHash<QString, QString> &values);
/// (header line, rough tokens of its trimmed body) of each non-empty section, in file order.
std::vector<std::pair<QString, qint64>> analyzeSectionSizes(const QString &notes);
/// The condensing reminders for notes that are too large overall or per section; "" when fine.
QString generateSectionReminders(const std::vector<std::pair<QString, qint64>> &sectionSizes, qint64 totalTokens);
QString buildSessionMemoryUpdatePrompt(const QString &currentNotes, const QString &notesPath);

// ---- Triggering --------------------------------------------------------------------------

/// Tool calls of the assistant messages after the message with `messageId` (all of them with
/// no id; 0 when no message has the id).
int countToolCallsSince(const MessageList &messages, const std::optional<QString> &messageId);
bool hasToolCallsInLastAssistantTurn(const MessageList &messages);
/// Whether the conversation has grown enough for an update; records the trigger point.
bool shouldExtractMemory(SessionMemoryState &state, const MessageList &messages, const SessionMemoryConfig &config = {});
void markExtractionStarted(SessionMemoryState &state);

/// Registers the internal PostSampling hook "session_memory" over `memory` (again: replaces it,
/// so the newest signed-in user's table is the one served; once that table is gone the hook
/// does nothing).
void initSessionMemory(std::weak_ptr<SessionMemory> memory);
/// The hook's handler: starts an update in the background when due; always lets the turn pass.
QCoro::Task<HookExecutionResult> onPostSampling(std::shared_ptr<SessionMemory> memory,
                                                std::shared_ptr<const HookInput> input);

}  // namespace tl
