#pragma once
// The agent of one conversation. Everything it needs from the rest of the program arrives as
// callbacks read at the moment of use, so it never holds a stale copy of settings, persona,
// permission mode or project. `sendMessage` prepares the message list of a turn (endpoint,
// staleness, auto-compaction, vision pre-analysis, skill listing, SessionStart messages,
// UserPromptSubmit hooks) and hands it to the turn loop, which uses the members below.
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "prompts/personas/persona.h"
#include "prompts/personas/prompt_attachments.h"
#include "prompts/personas/system_prompt.h"
#include "utils/token_budget.h"
#include "services/api/usage_snapshot.h"
#include "tool.h"
#include "tool_registry.h"
#include "types/agent_event.h"
#include "types/message.h"
#include "utils/abort_signal.h"
#include "utils/errors.h"
#include "utils/hooks/hook_dispatcher.h"
#include "utils/hooks/hook_registry.h"
#include "services/api/chat_endpoint.h"
#include "utils/permissions/tl_permission_context.h"
#include "utils/project/project_inference.h"

namespace tl {

class AutoCompactTrackingState;
class AutoCompactor;
class CommandQueue;
class Compactor;
struct CompactionResult;
struct ContextUsageData;
class MessagePacker;
class Microcompactor;
class OpenAiClient;
class PromptLibrary;
class ReadFileState;
class SessionCostAccumulator;
class SessionMemory;
class SessionSkillState;
class SkillListingInjector;
class SkillRegistry;
class SnipNudgeState;
class StateStalenessTracker;
class VaravavavChatClient;
struct SessionScope;

/// The memory attachment of a turn: its text and what to record once it was shown.
struct MemoryAttachment {
    std::function<void()> commit = [] {};
    QString text;
};

struct PlanModeFlags {
    bool hasExitedPlanMode = false;
    bool needsPlanModeExitAttachment = false;
};

/// A UserPromptSubmit hook refused the prompt or stopped the turn.
class UserPromptSubmitBlockedException : public TlError {
public:
    UserPromptSubmitBlockedException(const QString &message, std::optional<QString> blockedMessageUuid)
        : TlError(message), blockedMessageUuid(std::move(blockedMessageUuid)) {}
    std::optional<QString> blockedMessageUuid;
};

struct AiServiceConfig {
    // Required.
    std::shared_ptr<SessionCostAccumulator> costAccumulator;
    std::function<ChatEndpointPtr()> currentEndpoint;
    std::function<QString()> projectIdProvider;
    std::shared_ptr<ToolRegistry> toolRegistry;
    std::shared_ptr<SectionEvaluator> sectionEvaluator;
    std::function<QString()> sessionIdProvider;
    std::shared_ptr<SkillListingInjector> skillListingInjector;
    std::shared_ptr<SkillRegistry> skillRegistry;
    QString usageKind = QStringLiteral("chat");
    std::function<QString()> userIdProvider;

    // Optional.
    std::function<std::optional<QString>()> activePersonaIdProvider;
    std::shared_ptr<AutoCompactor> autoCompactor;
    std::shared_ptr<Compactor> compactor;
    std::function<QSet<QString>()> discoveredToolNamesProvider;
    std::function<QStringList()> drainTouchedFilePaths;
    std::function<std::optional<EnvSnapshot>(const MessageList &)> envSnapshotBuilder;
    HookDispatcherPtr hookDispatcher;
    std::function<HookEventBundle(HookEvent, const QString &)> hookRegistryRef;
    std::function<QCoro::Task<QString>()> instructionsBuilder;
    std::function<void()> instructionsInvalidate;
    std::function<QStringList(const QStringList &paths, const QString &workingDirectory)> loadConditionalRules;
    std::function<std::optional<QString>()> localeProvider;
    /// The language servers' new diagnostics of the project, as report text (none: nothing new).
    std::function<std::optional<QString>()> lspDiagnosticsProvider;
    std::optional<int> maxIterations;
    std::function<void(MessageList, QString systemPrompt, std::function<void(MessagePtr)> onSystemMessage)>
        memoryExtractTrigger;
    std::function<QCoro::Task<MemoryAttachment>(QString userQuery, QStringList recentTools, AbortSignalPtr signal)>
        memorySectionBuilder;
    std::function<std::optional<TlPermissionContext>()> permissionContextProvider;
    /// The folder hooks are told they run in when the shell has no working folder of its own.
    std::function<std::optional<QString>()> projectRootProvider;
    std::function<PlanModeFlags()> planModeFlagsProvider;
    std::function<void(std::optional<bool> hasExitedPlanMode, std::optional<bool> needsPlanModeExitAttachment)>
        planModeFlagsUpdater;
    std::function<std::optional<ProjectInferenceHit>(const QString &path)> projectInferenceLookup;
    std::function<std::optional<PromptContext>(const QSet<QString> &toolNames)> promptContextBuilder;
    std::shared_ptr<const PromptLibrary> promptLibrary;
    std::function<void(MessageList, std::optional<UsageSnapshot>)> promptSuggestionTrigger;
    std::shared_ptr<ReadFileState> readFileState;
    std::shared_ptr<SessionScope> scope;
    /// The signed-in user's session notes (none: compaction never uses notes and the context
    /// report shows none).
    std::shared_ptr<SessionMemory> sessionMemory;
    std::shared_ptr<SessionSkillState> skills;
    std::shared_ptr<StateStalenessTracker> stateStalenessTracker;
    bool suppressMcpAttachments = false;
    std::function<std::optional<SystemPromptOverrides>()> systemPromptOverridesProvider;
    std::function<std::vector<TaskReminderTask>()> taskListSnapshotProvider;
    std::function<std::optional<ToolFilterContext>()> toolFilterContextProvider;
};

class AiService {
public:
    explicit AiService(AiServiceConfig config);
    ~AiService();
    AiService(const AiService &) = delete;
    AiService &operator=(const AiService &) = delete;

    const AiServiceConfig &config() const { return _config; }
    /// The registry of the turns that start from now on; a running turn keeps its own.
    void replaceToolRegistry(std::shared_ptr<ToolRegistry> registry) { _config.toolRegistry = std::move(registry); }

    /// One turn: prepares `messages` (changed in place) and runs the turn loop on them.
    QCoro::Task<QString> sendMessage(std::shared_ptr<TurnCancelToken> cancelToken, std::shared_ptr<MessageList> messages,
                                     AgentEventSink onEvent, bool isUserPromptSubmission = false);

    // The chat endpoint of the newest turn (or resolved now); StateError without one.
    ChatEndpointPtr activeEndpoint() const;
    std::optional<AiModel> activeModel() const;
    std::shared_ptr<OpenAiClient> openAiClient() const;
    std::shared_ptr<VaravavavChatClient> varavavavClient() const;
    std::shared_ptr<MessagePacker> packer() const;
    std::shared_ptr<OpenAiClient> visionPreAnalysisClient() const;
    CompositeMode compositeMode() const;

    /// The conversation's persona id; "general" when none is set.
    QString activePersonaId() const;
    /// A debug line, written only while the prompt log is switched on.
    void log(const QString &text) const;
    UserMessage extraToChatMessage(const ExtraMessage &extra) const;
    std::optional<QString> currentTranscriptPath() const;

    // Shared per-session state (the scope's when it has it, else the service's own).
    std::shared_ptr<CommandQueue> commandQueue();
    QSet<QString> &snippedUuids();
    SnipNudgeState &snipNudgeState();
    AutoCompactTrackingState &autoCompactState();

    // Auto-compaction.
    QCoro::Task<void> maybeAutoCompact(std::shared_ptr<MessageList> messages, AgentEventSink onEvent, bool force = false);
    /// The user's /compact: the session notes when no instructions are given, else (or when the
    /// notes give nothing) a summary. Throws CompactionError "Compaction is not available for this
    /// conversation." without a compactor.
    QCoro::Task<std::shared_ptr<const CompactionResult>> compactConversationManually(MessageList messages,
                                                                                     QString instructions);
    /// The context report of the conversation; null without an active model.
    QCoro::Task<std::shared_ptr<const ContextUsageData>> analyzeContextUsage(MessageList messages);

    // Inputs of each model call.
    ResolvedSystemPrompt buildSystemPrompt(const QSet<QString> &toolNames);
    std::vector<Attachment> buildAttachments(const MessageList &messages);
    std::vector<Attachment> buildPlanModeAttachments(const MessageList &messages);
    QCoro::Task<QString> safeBuildInstructions();
    QCoro::Task<MemoryAttachment> safeBuildMemoryAttachment(QStringList recentTools, AbortSignalPtr signal,
                                                            QString userQuery);
    static QString extractMemoryQuery(const MessageList &messages);
    static QStringList recentToolNames(const MessageList &messages);

    // Token budget of the current turn.
    void snapshotOutputTokensForTurn(std::optional<qint64> budget);
    int incrementBudgetContinuationCount() { return budgetContinuationCount++; }
    qint64 turnOutputTokens() const;

    // State (read and written by the turn loop).
    std::optional<UsageSnapshot> lastUsage;
    int lastUsageIndex = -1;
    std::optional<qint64> turnBudget;
    qint64 turnStartOutputTokens = 0;
    int budgetContinuationCount = 0;
    BudgetTracker budgetTracker;
    QString lastSystemPrompt;
    std::optional<Json> lastToolSchemas;
    std::optional<QString> systemPromptCacheKey;
    HookPromptCallback requestPrompt;
    /// This device's id in the conversation's transcript (empty when unknown): prompts another
    /// device still answers are left out of this device's requests.
    QString deviceId;
    std::shared_ptr<Microcompactor> microcompactor;

private:
    // Vision pre-analysis of the newest images for composite models.
    QCoro::Task<void> _maybeRunVisionPreAnalysis(std::shared_ptr<MessageList> messages);
    std::shared_ptr<const AttachmentMessage> _buildPlanModeAttachment() const;

    void _injectSkillListing(MessageList &messages);
    QCoro::Task<void> _runUserPromptSubmitHooks(std::shared_ptr<MessageList> messages);
    std::optional<QString> planFilePath() const;
    struct SessionIds {
        QString userId;
        QString sessionId;
        QString projectId;
    };
    /// The signed-in user, session and project; none while the user or session id is empty.
    std::optional<SessionIds> sessionIds() const;

    AiServiceConfig _config;
    ChatEndpointPtr _storedEndpoint;
    std::shared_ptr<CommandQueue> _ownQueue;
    std::shared_ptr<QSet<QString>> _ownSnipped;
    std::shared_ptr<SnipNudgeState> _ownSnipNudge;
    std::shared_ptr<AutoCompactTrackingState> _ownAutoCompact;
};

/// A human prompt: a user message that is not meta, carries no tool result and is not a tool
/// delivery.
bool isHumanPrompt(const Message &message);
/// The index of the newest human prompt, or -1.
int newestHumanPromptIndex(const MessageList &messages);

}  // namespace tl
