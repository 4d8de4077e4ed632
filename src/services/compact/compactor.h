#pragma once
// The summarising compaction: the model's view of the conversation is condensed by the model
// itself into one summary, which then stands in for it; recently read files, invoked skills and
// the SessionStart hooks' output follow the summary.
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
class CompactionError : public StateError {
public:
    using StateError::StateError;
};

/// Asks a model for the summary: a list of {"role", "content"} maps in, the answer text out.
using CompactSummariser = std::function<QCoro::Task<QString>(Json chatMessages)>;
/// Whether a file read before a compaction stays out of the files re-attached after it.
using CompactRestoreExclusion = std::function<bool(const QString &path)>;

struct CompactConversationOptions {
    std::optional<QString> customInstructions;
    /// The summary tells the model to go on without asking the user anything first.
    bool suppressFollowUpQuestions = false;
    std::optional<QString> transcriptPath;
};

class Compactor {
public:
    /// The text of the boundary message.
    static const QString kBoundaryText;
    /// The first entry of a packed list whose head was cut for a retry, when it would otherwise
    /// start with an assistant entry.
    static const QString kTruncatedHeadMarker;
    /// How often a too-long summarising request is shortened and sent again.
    static constexpr int kMaxPromptTooLongRetries = 3;
    // Re-attached material after a compaction.
    static constexpr int kMaxFilesToRestore = 5;
    static constexpr qint64 kFileBudgetTokens = 50000;
    static constexpr qint64 kSkillBudgetTokens = 25000;
    static constexpr qint64 kMaxTokensPerItem = 5000;

    /// `excluded` keeps files out of the re-attached ones (the conversation's memory notes, which
    /// reach the model through the memory's own attachment).
    explicit Compactor(CompactSummariser summariser, CompactRestoreExclusion excluded = {});

    /// Summarises the model's view of the messages and builds what follows the new boundary.
    /// Throws the summariser's error, or a state error for an empty view or an empty summary.
    QCoro::Task<CompactionResult> compactConversation(MessageList messages, std::shared_ptr<HookDispatcher> hookDispatcher,
                                                      HookRegistryRef hookRegistryRef, bool isAutomatic,
                                                      qint64 preCompactTokenCount, ReadFileState *readFileState,
                                                      QString sessionId, SessionSkillState *skills,
                                                      CompactConversationOptions options = {});

    /// The tool-free instructions that follow the conversation in the summarising request.
    static QString buildCompactPrompt(const std::optional<QString> &customInstructions);
    /// Drops the analysis, turns the summary block into "Summary:\n…", collapses blank runs.
    static QString formatCompactSummary(const QString &raw);
    /// The text of the summary message.
    static QString getCompactUserSummaryMessage(const QString &summary, bool suppressFollowUpQuestions,
                                                const std::optional<QString> &transcriptPath,
                                                bool recentMessagesPreserved = false);

    /// The packed list without its oldest fifth (at least one entry); none when nothing can go.
    static std::optional<Json> truncateHeadForRetry(const Json &packed);
    static std::shared_ptr<const UserMessage> buildInvokedSkillsEntry(const SessionSkillState *skills);

    /// A plan-mode attachment with the full reminder for the plan file.
    static std::shared_ptr<const AttachmentMessage> buildPlanModeAttachment(bool planExists, const QString &planFilePath);

private:
    // Steps of a compaction.
    /// Photos become "[Image #n]" tokens after the text.
    static MessageList _stripUnnecessary(const MessageList &messages);
    /// One message as the summariser sees it; none for attachments and empty assistant turns.
    static std::optional<Json> _entryToProviderMessage(const Message &message);
    /// The packed messages followed by the compaction instructions.
    static Json _packMessages(const MessageList &messages, const std::optional<QString> &instructions);
    /// Clears the live read-file state and gives the newest files' content as meta messages.
    MessageList _snapshotAndRestoreReadFileState(ReadFileState &readFileState) const;
    MessageList _createPostCompactFileAttachments(const ReadFileState &readFileState) const;

    CompactSummariser _summariser;
    CompactRestoreExclusion _excluded;
};

}  // namespace tl
