#pragma once
// The summarising compaction: the conversation since the last compaction is condensed by a
// model into one summary, which then stands in for it.
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

#include "services/compact/compact_hooks.h"
#include "services/compact/compaction_result.h"
#include "utils/errors.h"
#include "utils/json.h"

namespace tl {

class HookDispatcher;
class ReadFileState;
class SessionSkillState;

/// A compaction that cannot produce its summary.
class CompactionError : public TlError {
public:
    using TlError::TlError;
};

/// Asks a model for the summary: chat-completions messages in, the answer text out.
using CompactSummariser = std::function<QCoro::Task<QString>(Json chatMessages)>;

struct CompactConversationOptions {
    /// The summary tells the model to go on without asking the user anything first.
    bool suppressFollowUpQuestions = false;
    std::optional<QString> transcriptPath;
};

class Compactor {
public:
    /// The system text of the summarising request.
    static const QString kSummarySystemPrompt;
    /// The instructions that follow the conversation in the summarising request.
    static const QString kSummaryInstructions;
    /// The text of the boundary message.
    static const QString kBoundaryText;
    /// The text that opens the summary message, before the summary itself.
    static const QString kSummaryPreamble;
    /// Appended to the summary message when follow-up questions are suppressed.
    static const QString kContinueWithoutQuestions;

    explicit Compactor(CompactSummariser summariser);

    /// Summarises the messages after the newest compact boundary and builds the boundary and the
    /// summary message. Fails with the summariser's error, or with CompactionError when there is
    /// nothing to summarise or the summary is empty. The hook and state inputs are accepted for
    /// the callers' sake and left unused until compaction restores files, skills and hooks.
    QCoro::Task<CompactionResult> compactConversation(MessageList messages, std::shared_ptr<HookDispatcher> hookDispatcher,
                                                      HookRegistryRef hookRegistryRef, bool isAutomatic,
                                                      qint64 preCompactTokenCount, ReadFileState *readFileState,
                                                      QString sessionId, SessionSkillState *skills,
                                                      CompactConversationOptions options = {});

    /// The chat-completions messages of the summarising request for these messages.
    static Json buildSummaryRequest(const MessageList &messages);
    /// One message as it is shown to the summarising model; empty for messages it does not see.
    static QString renderForSummary(const Message &message);

    /// A plan-mode attachment with the full reminder for the plan file.
    static std::shared_ptr<const AttachmentMessage> buildPlanModeAttachment(bool planExists, const QString &planFilePath);

private:
    CompactSummariser _summariser;
};

}  // namespace tl
