#include "services/session_memory/session_memory.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "services/compact/token_estimator.h"
#include "services/state/read_file_state.h"
#include "utils/file_tools_sandbox.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hook_registry.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tl {

namespace {

/// One update of the notes; never throws.
QCoro::Task<void> _extractSessionMemoryAsync(std::shared_ptr<SessionMemory> memory, QString sessionId,
                                             MessageList messages, std::shared_ptr<ReadFileState> readFileState);

const QString kSessionMemoryHookName = QStringLiteral("session_memory");

QString sessionNotesUser(const SessionMemory &memory, const QString &sessionId) {
    const SessionMemoryRegistration *reg = memory.registration(sessionId);
    return reg && reg->currentUserId ? reg->currentUserId() : QString();
}

QString sessionNotesProject(const SessionMemory &memory, const QString &sessionId, const std::optional<QString> &projectId) {
    if (projectId && !projectId->isEmpty()) return *projectId;
    const SessionMemoryRegistration *reg = memory.registration(sessionId);
    const QString registered = reg && reg->currentProjectId ? reg->currentProjectId() : QString();
    return registered.isEmpty() ? QStringLiteral("default-sandbox") : registered;
}

const AssistantMessage *lastAssistantOf(const MessageList &messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
        if (const auto *assistant = *it ? (*it)->as<AssistantMessage>() : nullptr) return assistant;
    return nullptr;
}

}  // namespace

// ---- State ---------------------------------------------------------------------------------

SessionMemoryState &SessionMemory::state(const QString &sessionId) { return _states[sessionId]; }

const SessionMemoryState &SessionMemory::state(const QString &sessionId) const {
    static const SessionMemoryState untouched;
    const auto it = _states.constFind(sessionId);
    return it == _states.constEnd() ? untouched : *it;
}

void SessionMemory::registerConversation(const QString &sessionId, SessionMemoryRegistration registration) {
    _registrations.insert(sessionId, std::move(registration));
}

const SessionMemoryRegistration *SessionMemory::registration(const QString &sessionId) const {
    const auto it = _registrations.constFind(sessionId);
    return it == _registrations.constEnd() ? nullptr : &*it;
}

void SessionMemory::forgetConversation(const QString &sessionId) {
    _states.remove(sessionId);
    _registrations.remove(sessionId);
}

// ---- Files ---------------------------------------------------------------------------------

QString getSessionMemoryDir(const SessionMemory &memory, const QString &sessionId, const std::optional<QString> &projectId) {
    return FileToolsSandbox::sessionMemoryPath(sessionNotesUser(memory, sessionId),
                                               sessionNotesProject(memory, sessionId, projectId));
}

QString getSessionMemoryPath(const SessionMemory &memory, const QString &sessionId, const std::optional<QString> &projectId) {
    // Conversation ids also arrive through sync: one must never lead the notes out of their folder.
    if (sessionId.isEmpty() || sessionId.contains(u'/') || sessionId.contains(u'\\') || sessionId.contains(QLatin1String("..")))
        throw StateError(QStringLiteral("Not a usable conversation id for session notes: ") + sessionId);
    return QDir(getSessionMemoryDir(memory, sessionId, projectId)).filePath(sessionId + QStringLiteral("_memory.md"));
}

std::optional<QString> getSessionMemoryContent(const SessionMemory &memory, const QString &sessionId,
                                               const std::optional<QString> &projectId) {
    try {
        QFile file(getSessionMemoryPath(memory, sessionId, projectId));
        if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
        return QString::fromUtf8(file.readAll());
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::pair<QString, QString> setupSessionMemoryFile(SessionMemory &memory, const QString &sessionId,
                                                   ReadFileState *readFileState) {
    SessionMemoryState &state = memory.state(sessionId);
    if (state.cachedSetup) return *state.cachedSetup;
    const QString path = getSessionMemoryPath(memory, sessionId);
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir)) throw StateError(QStringLiteral("cannot create the session notes folder ") + dir);
    if (!QFileInfo::exists(path)) {
        QSaveFile out(path);
        if (!out.open(QIODevice::WriteOnly)) throw StateError(QStringLiteral("cannot create ") + path);
        out.write(loadSessionMemoryTemplate().toUtf8());
        if (!out.commit()) throw StateError(QStringLiteral("cannot write ") + path);
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw StateError(QStringLiteral("cannot read ") + path);
    const QString notes = QString::fromUtf8(file.readAll());
    // Recorded as read, the worker's editing tool (sharing this state) may change it at once.
    if (readFileState)
        readFileState->set(path, notes, false, QFileInfo(path).lastModified().toMSecsSinceEpoch());
    state.cachedSetup = std::make_pair(notes, path);
    return *state.cachedSetup;
}

// ---- Triggering ----------------------------------------------------------------------------

int countToolCallsSince(const MessageList &messages, const std::optional<QString> &messageId) {
    std::size_t start = 0;
    if (messageId) {
        std::optional<std::size_t> found;
        for (std::size_t i = 0; i < messages.size(); ++i)
            if (messages[i] && messages[i]->uuid == *messageId) found = i;
        if (!found) return 0;
        start = *found + 1;
    }
    int count = 0;
    for (std::size_t i = start; i < messages.size(); ++i) {
        const auto *assistant = messages[i] ? messages[i]->as<AssistantMessage>() : nullptr;
        if (!assistant) continue;
        // Counted from the blocks: the calls themselves would write out every argument.
        for (const ContentBlock &block : assistant->contentBlocks)
            if (block.as<ToolUseBlock>()) ++count;
    }
    return count;
}

bool hasToolCallsInLastAssistantTurn(const MessageList &messages) {
    const AssistantMessage *assistant = lastAssistantOf(messages);
    return assistant && assistant->hasToolCalls();
}

bool shouldExtractMemory(SessionMemoryState &state, const MessageList &messages, const SessionMemoryConfig &config) {
    const qint64 tokens = TokenEstimator().roughTokenCountForMany(messages);
    if (!state.notesInitialized) {
        if (tokens < config.minimumMessageTokensToInit) return false;
        state.notesInitialized = true;
    }
    const bool grown = tokens - state.tokensAtLastExtraction >= config.minimumTokensBetweenUpdate;
    const int toolCalls = countToolCallsSince(messages, state.lastExtractionMessageId);
    if (!grown) return false;
    // In the middle of a run of tool calls: wait for a few more or for a final answer.
    if (toolCalls < config.toolCallsBetweenUpdates && hasToolCallsInLastAssistantTurn(messages)) return false;
    if (!messages.empty() && messages.back()) state.lastExtractionMessageId = messages.back()->uuid;
    return true;
}

void markExtractionStarted(SessionMemoryState &state) {
    state.extractionStartedAt = QDateTime::currentMSecsSinceEpoch();
}

void initSessionMemory(std::weak_ptr<SessionMemory> memory) {
    InternalHookEntry entry;
    entry.event = HookEvent::postSampling;
    entry.name = kSessionMemoryHookName;
    entry.callback = [memory = std::move(memory)](HookInputPtr input) { return onPostSampling(memory.lock(), std::move(input)); };
    globalHookRegistry().registerInternal(std::move(entry));
}

QCoro::Task<HookExecutionResult> onPostSampling(std::shared_ptr<SessionMemory> memory,
                                                std::shared_ptr<const HookInput> input) {
    const auto *sampling = memory && input && input->event() == HookEvent::postSampling
                               ? dynamic_cast<const PostSamplingInput *>(input.get())
                               : nullptr;
    if (sampling) {
        MessageList messages;
        if (const auto *history = std::any_cast<std::shared_ptr<MessageList>>(&sampling->history); history && *history)
            messages = **history;
        if (const auto *assistant = std::any_cast<MessagePtr>(&sampling->assistantMessage); assistant && *assistant)
            messages.push_back(*assistant);
        SessionMemoryState &state = memory->state(sampling->sessionId);
        if (shouldExtractMemory(state, messages, memory->config()) && !state.extractionInProgress) {
            state.extractionInProgress = true;
            markExtractionStarted(state);
            std::shared_ptr<ReadFileState> clone;
            if (const auto *live = std::any_cast<std::shared_ptr<ReadFileState>>(&sampling->readFileState); live && *live)
                clone = (*live)->clone();
            else
                clone = std::make_shared<ReadFileState>();
            // Runs alongside the conversation; the turn does not wait for it (a dropped task
            // runs on and frees itself when it ends).
            auto update = _extractSessionMemoryAsync(memory, sampling->sessionId, messages, clone);
            Q_UNUSED(update);
        }
    }
    co_return HookExecutionResult::withOutcome(kSessionMemoryHookName, HookOutcome::success);
}

namespace {

QCoro::Task<void> _extractSessionMemoryAsync(std::shared_ptr<SessionMemory> memoryOwner, QString sessionId,
                                             MessageList messages, std::shared_ptr<ReadFileState> readFileState) {
    SessionMemory &memory = *memoryOwner;
    try {
        const auto [notes, path] = setupSessionMemoryFile(memory, sessionId, readFileState.get());
        memory.state(sessionId).cachedSetup.reset();
        const QString prompt = buildSessionMemoryUpdatePrompt(notes, path);
        const SessionMemoryRegistration *reg = memory.registration(sessionId);
        SessionMemoryExtractionRunner runner = reg ? reg->runner : SessionMemoryExtractionRunner();
        if (runner) {
            auto run = runner(sessionId, prompt, path, readFileState, messages);
            co_await std::move(run);
            SessionMemoryState &state = memory.state(sessionId);
            state.tokensAtLastExtraction = TokenEstimator().roughTokenCountForMany(messages);
            // The notes cover the conversation only when the worker saw a final answer.
            if (!hasToolCallsInLastAssistantTurn(messages) && !messages.empty() && messages.back())
                state.lastSummarizedMessageId = messages.back()->uuid;
        }
    } catch (const std::exception &error) {
        logLine(QStringLiteral("[session_memory] extraction failed: ") + QString::fromUtf8(error.what()));
    }
    SessionMemoryState &state = memory.state(sessionId);
    state.extractionInProgress = false;
    state.extractionStartedAt.reset();
}

}  // namespace

}  // namespace tl
