#pragma once
// After a turn, a nested agent forked off the conversation decides what of the newest messages
// is worth keeping as long-term memory and writes it, confined to the memory folder. The
// extractor only decides when to run and over which messages, and reports what was written.
// One run at a time per conversation; turns that end meanwhile collapse into one more run over
// the latest message list.
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "types/message.h"
#include "utils/abort_signal.h"

namespace tl {

class MemoryService;

/// One nested memory-agent run: the history, then one user message holding `userPrompt`.
struct MemoryAgentRunRequest {
    QString systemPrompt;
    QString userPrompt;
    std::optional<int> maxTurns;
    MessageList history;
    std::shared_ptr<TurnCancelToken> cancelToken;
    /// (assistant text, tool-call count, written paths).
    std::function<void(const QString &text, int toolCalls, const QStringList &writtenPaths)> onProgress;
};
using MemoryAgentRunner = std::function<QCoro::Task<void>(MemoryAgentRunRequest request)>;

using MemorySavedCallback = std::function<void(const QStringList &writtenPaths)>;
using MemoryPrefixBuilder = std::function<QCoro::Task<QStringList>()>;

class MemoryExtractor {
public:
    static constexpr int kMaxTurns = 5;

    MemoryExtractor(std::shared_ptr<MemoryService> memoryService, MemoryPrefixBuilder prefixBuilder, MemoryAgentRunner runner);

    /// Completes when the run it started, and every run queued meanwhile, have finished.
    QCoro::Task<void> extract(MessageList messages, MemorySavedCallback onSaved, QString systemPrompt);

    const std::optional<QString> &cursor() const { return _cursor; }
    bool inFlight() const { return _inFlight; }

private:
    struct Pending {
        MessageList messages;
        QString systemPrompt;
        MemorySavedCallback onSaved;
    };
    QCoro::Task<void> _runExtraction(MessageList messages, MemorySavedCallback onSaved, QString systemPrompt);

    std::shared_ptr<MemoryService> _memoryService;
    MemoryPrefixBuilder _prefixBuilder;
    MemoryAgentRunner _runner;
    std::optional<QString> _cursor;
    bool _inFlight = false;
    std::optional<Pending> _pending;
};

/// The nested agent's instruction over the newest `newMessageCount` messages.
QString buildExtractUserPrompt(const QString &manifest, const QString &memoryDir, int newMessageCount);
/// User and assistant messages after the cursor's message (all of them without a cursor, or
/// when the cursor's message is gone).
int countVisibleSince(const MessageList &messages, const std::optional<QString> &cursor);
/// Whether an assistant message after the cursor's message called Write or Edit on a memory
/// note (none when the cursor's message is gone).
bool mainAgentWroteMemorySince(const MessageList &messages, const std::optional<QString> &cursor);

}  // namespace tl
