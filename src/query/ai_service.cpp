#include "query/ai_service.h"

#include <QFileInfo>

#include "services/api/cc_message_packer.h"
#include "feature_flags.h"
#include "query/command_queue.h"
#include "query/query_loop.h"
#include "services/api/open_ai_client.h"
#include "services/api/varavavav_chat_client.h"
#include "services/compact/auto_compact_tracking_state.h"
#include "services/compact/compactor.h"
#include "services/compact/microcompactor.h"
#include "services/compact/snip_nudge_state.h"
#include "prompts/skills/skill_listing.h"
#include "services/state/read_file_state.h"
#include "services/state/session_cost_accumulator.h"
#include "services/state/session_scope.h"
#include "services/state/state_staleness_tracker.h"
#include "services/sync/session_store/session_paths.h"
#include "utils/file_tools_sandbox.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hooks_outside_loop.h"
#include "utils/log.h"
#include "utils/messages.h"
#include "utils/task_reminders.h"

namespace tl {

bool isHumanPrompt(const Message &message) {
    const auto *user = message.as<UserMessage>();
    return user && !user->isMeta && !user->toolCallId && !user->isToolDelivery;
}

int newestHumanPromptIndex(const MessageList &messages) {
    for (int i = int(messages.size()) - 1; i >= 0; --i)
        if (isHumanPrompt(*messages[std::size_t(i)])) return i;
    return -1;
}

AiService::AiService(AiServiceConfig config) : _config(std::move(config)) {
    if (!_config.readFileState) _config.readFileState = std::make_shared<ReadFileState>();
    if (!_config.sectionEvaluator) _config.sectionEvaluator = std::make_shared<SectionEvaluator>();
    if (!_config.costAccumulator) _config.costAccumulator = std::make_shared<SessionCostAccumulator>();
    if (!_config.toolRegistry) _config.toolRegistry = std::make_shared<ToolRegistry>();
    microcompactor = std::make_shared<Microcompactor>();
    budgetTracker = createBudgetTracker();
    // The queue may be the conversation scope's and outlive this service: the callback keeps no
    // reference to it.
    commandQueue()->setLogCallback([](QueueOperation operation, const std::optional<QString> &detail) {
        if (!isAiPromptLogEnabled()) return;
        QString line = QStringLiteral("[TIMING][ai] [queue] ") + toString(operation);
        if (detail && !detail->isEmpty()) line += QLatin1Char(' ') + *detail;
        logLine(line);
    });
}

AiService::~AiService() = default;

// ---- Endpoint accessors ----

ChatEndpointPtr AiService::activeEndpoint() const {
    if (_storedEndpoint) return _storedEndpoint;
    ChatEndpointPtr resolved = _config.currentEndpoint ? _config.currentEndpoint() : nullptr;
    if (!resolved) throw StateError(QStringLiteral("No chat endpoint resolved for the conversation model"));
    return resolved;
}

std::optional<AiModel> AiService::activeModel() const {
    ChatEndpointPtr endpoint = _storedEndpoint ? _storedEndpoint : (_config.currentEndpoint ? _config.currentEndpoint() : nullptr);
    if (!endpoint) return std::nullopt;
    return endpoint->model;
}

std::shared_ptr<OpenAiClient> AiService::openAiClient() const { return activeEndpoint()->openAiClient; }
std::shared_ptr<VaravavavChatClient> AiService::varavavavClient() const { return activeEndpoint()->varavavavClient; }
std::shared_ptr<MessagePacker> AiService::packer() const { return activeEndpoint()->packer; }
std::shared_ptr<OpenAiClient> AiService::visionPreAnalysisClient() const { return activeEndpoint()->visionPreAnalysisClient; }
CompositeMode AiService::compositeMode() const { return activeEndpoint()->model.mode; }

QString AiService::activePersonaId() const {
    if (_config.activePersonaIdProvider) {
        if (auto id = _config.activePersonaIdProvider(); id && !id->isEmpty()) return *id;
    }
    return QStringLiteral("general");
}

void AiService::log(const QString &text) const {
    if (isAiPromptLogEnabled()) logLine(QStringLiteral("[TIMING][ai] ") + text);
}

UserMessage AiService::extraToChatMessage(const ExtraMessage &extra) const {
    UserMessage message(extra.text);
    message.isMeta = extra.isMeta;
    message.isToolDelivery = extra.isToolDelivery;
    message.photoRefs = extra.photoRefs;
    message.fileRefs = extra.fileRefs;
    return message;
}

std::optional<AiService::SessionIds> AiService::sessionIds() const {
    SessionIds ids;
    ids.userId = _config.userIdProvider ? _config.userIdProvider() : QString();
    ids.sessionId = _config.sessionIdProvider ? _config.sessionIdProvider() : QString();
    if (ids.userId.isEmpty() || ids.sessionId.isEmpty()) return std::nullopt;
    ids.projectId = _config.projectIdProvider ? _config.projectIdProvider() : QString();
    return ids;
}

std::optional<QString> AiService::currentTranscriptPath() const {
    const std::optional<SessionIds> ids = sessionIds();
    if (!ids) return std::nullopt;
    // The session store owns the layout; an id it refuses has no transcript.
    try {
        return SessionPaths::sessionFile(ids->userId, ids->projectId, ids->sessionId);
    } catch (const TlError &) {
        return std::nullopt;
    }
}

// ---- Shared per-session state ----

std::shared_ptr<CommandQueue> AiService::commandQueue() {
    if (_config.scope && _config.scope->commandQueue) return _config.scope->commandQueue;
    if (!_ownQueue) _ownQueue = std::make_shared<CommandQueue>();
    return _ownQueue;
}

QSet<QString> &AiService::snippedUuids() {
    if (_config.scope && _config.scope->snippedUuids) return *_config.scope->snippedUuids;
    if (!_ownSnipped) _ownSnipped = std::make_shared<QSet<QString>>();
    return *_ownSnipped;
}

SnipNudgeState &AiService::snipNudgeState() {
    if (_config.scope && _config.scope->snipNudgeState) return *_config.scope->snipNudgeState;
    if (!_ownSnipNudge) _ownSnipNudge = std::make_shared<SnipNudgeState>();
    return *_ownSnipNudge;
}

AutoCompactTrackingState &AiService::autoCompactState() {
    if (_config.scope && _config.scope->autoCompactState) return *_config.scope->autoCompactState;
    if (!_ownAutoCompact) _ownAutoCompact = std::make_shared<AutoCompactTrackingState>();
    return *_ownAutoCompact;
}

// ---- The start of a turn ----

QCoro::Task<QString> AiService::sendMessage(std::shared_ptr<TurnCancelToken> cancelToken,
                                            std::shared_ptr<MessageList> messages, AgentEventSink onEvent,
                                            bool isUserPromptSubmission) {
    _storedEndpoint = _config.currentEndpoint ? _config.currentEndpoint() : nullptr;
    if (!_storedEndpoint) throw StateError(QStringLiteral("No chat endpoint resolved for the conversation model"));
    if (_config.stateStalenessTracker) _config.stateStalenessTracker->beginTurn();

    AgentEventSink emitter = [onEvent](const AgentEvent &event) {
        if (onEvent) onEvent(event);
    };

    co_await maybeAutoCompact(messages, emitter);
    co_await _maybeRunVisionPreAnalysis(messages);
    _injectSkillListing(*messages);

    const QString sessionId = _config.sessionIdProvider ? _config.sessionIdProvider() : QString();
    if (!sessionId.isEmpty()) {
        // The session's first turn may start while its SessionStart hooks still run; what they
        // give belongs in front of this turn's first request.
        co_await sessionStartHooksFinished(sessionId);
        MessageList pending;
        for (const HookUserMessage &hookMessage : drainSessionStartHookMessages(sessionId)) {
            auto message = std::make_shared<UserMessage>(hookMessage.content);
            if (!hookMessage.uuid.isEmpty()) message->uuid = hookMessage.uuid;
            if (hookMessage.timestamp.isValid()) message->timestamp = Timestamp::fromDateTime(hookMessage.timestamp);
            message->isMeta = hookMessage.isMeta;
            pending.push_back(message);
        }
        messages->insert(messages->begin(), pending.begin(), pending.end());
    }

    if (isUserPromptSubmission) co_await _runUserPromptSubmitHooks(messages);

    QueryLoop loop(this);
    QString result = co_await loop.run(emitter, messages, cancelToken);
    co_return result;
}

void AiService::_injectSkillListing(MessageList &messages) {
    if (_config.skillListingInjector) _config.skillListingInjector->noteTurn(messages);
    if (!_config.skillRegistry || !_config.skillListingInjector) return;
    const TurnContext turn = TurnContext::from(messages, compositeMode());
    const PersonaPtr persona = PromptComposer::getActivePersona(activePersonaId());
    const PromptCommandList active = _config.skillRegistry->getActiveSkillsFor(turn, persona->domainIds);
    MessageList injection = _config.skillListingInjector->buildInjection(active);
    if (injection.empty()) return;
    log(QStringLiteral("    skill listing injected: ") +
        QString::number(injection.front()->content().value_or(QString()).size()) + QStringLiteral(" chars (active=") +
        QString::number(active.size()) + QStringLiteral(")"));
    auto at = messages.end();
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        const auto *user = (*it)->as<UserMessage>();
        if (user && !user->isMeta && !user->toolCallId) {
            at = std::prev(it.base());
            break;
        }
    }
    messages.insert(at, injection.begin(), injection.end());
}

QCoro::Task<void> AiService::_runUserPromptSubmitHooks(std::shared_ptr<MessageList> messages) {
    if (!_config.hookDispatcher || !_config.hookRegistryRef) co_return;
    const QString sessionId = _config.sessionIdProvider ? _config.sessionIdProvider() : QString();
    const HookEventBundle bundle = _config.hookRegistryRef(HookEvent::userPromptSubmit, sessionId);
    if (bundle.isEmpty()) co_return;
    const int promptIndex = newestHumanPromptIndex(*messages);
    if (promptIndex < 0) co_return;
    const MessagePtr promptMessage = (*messages)[std::size_t(promptIndex)];
    const QString prompt = promptMessage->content().value_or(QString());
    if (prompt.isEmpty()) co_return;

    auto input = std::make_shared<UserPromptSubmitInput>();
    input->sessionId = sessionId;
    const std::optional<TlPermissionContext> context =
        _config.permissionContextProvider ? _config.permissionContextProvider() : std::nullopt;
    if (context && !context->shellCwd.isEmpty()) {
        input->cwd = context->shellCwd;
    } else {
        input->cwd = _config.projectRootProvider ? _config.projectRootProvider() : std::nullopt;
    }
    input->transcriptPath = transcriptPathFor(sessionId);
    if (context) input->permissionMode = permissionModeWireName(context->mode);
    input->prompt = prompt;

    HookDispatchOptions options;
    options.requestPrompt = requestPrompt;
    auto dispatch = _config.hookDispatcher->dispatch(input, bundle.internal, QString(), bundle.plugin, bundle.user, options);
    const AggregatedHookResult result = co_await std::move(dispatch);

    for (const QString &text : result.systemMessages) log(QStringLiteral("  UserPromptSubmit hook systemMessage: ") + text);
    for (const QString &text : result.nonBlockingErrors)
        log(QStringLiteral("  UserPromptSubmit hook non-blocking error: ") + text);

    if (!result.blockingErrors.isEmpty() || result.permissionBehavior == HookPermissionBehavior::deny) {
        const QString reason =
            result.blockingErrors.isEmpty() ? QStringLiteral("User prompt blocked") : result.blockingErrors.first();
        messages->erase(messages->begin() + promptIndex, messages->end());
        throw UserPromptSubmitBlockedException(QStringLiteral("UserPromptSubmit operation blocked by hook:\n") + reason +
                                                   QStringLiteral("\n\nOriginal prompt: ") + prompt,
                                               promptMessage->uuid);
    }
    if (!result.preventContinuation) {
        if (!result.additionalContexts.isEmpty()) {
            messages->push_back(metaUserMessage(QStringLiteral("<system-reminder>\nUserPromptSubmit hook additional context: ") +
                                                result.additionalContexts.join(QLatin1Char('\n')) +
                                                QStringLiteral("\n</system-reminder>")));
        }
        for (const QString &output : result.outputs) {
            messages->push_back(metaUserMessage(QStringLiteral("<system-reminder>\nUserPromptSubmit hook success: ") + output +
                                                QStringLiteral("\n</system-reminder>")));
        }
        co_return;
    }
    throw UserPromptSubmitBlockedException(
        result.stopReason ? QStringLiteral("Operation stopped by hook: ") + *result.stopReason
                          : QStringLiteral("Operation stopped by hook"),
        std::nullopt);
}

// ---- Inputs of each model call ----

ResolvedSystemPrompt AiService::buildSystemPrompt(const QSet<QString> &toolNames) {
    const QString personaId = activePersonaId();
    const PersonaPtr persona = PromptComposer::getActivePersona(personaId);
    std::optional<PromptContext> built = _config.promptContextBuilder ? _config.promptContextBuilder(toolNames) : std::nullopt;
    PromptContext context = built.value_or(PromptContext{});
    if (!built) context.toolNames = toolNames;

    const QString key = systemPromptMemoKey(personaId, context, isFeatureEnabled(QStringLiteral("fork_subagent")));
    if (systemPromptCacheKey && *systemPromptCacheKey != key) _config.sectionEvaluator->invalidate();
    systemPromptCacheKey = key;

    ResolvedSystemPrompt resolved;
    resolved.staticSections = persona->staticSections();
    resolved.dynamicSections = _config.sectionEvaluator->resolve(persona->dynamicSections(context));
    std::optional<SystemPromptOverrides> overrides =
        _config.systemPromptOverridesProvider ? _config.systemPromptOverridesProvider() : std::nullopt;
    return buildEffectiveSystemPrompt(resolved, overrides.value_or(SystemPromptOverrides{}));
}

std::vector<Attachment> AiService::buildAttachments(const MessageList &messages) {
    std::optional<EnvSnapshot> built = _config.envSnapshotBuilder ? _config.envSnapshotBuilder(messages) : std::nullopt;
    EnvSnapshot snapshot = built.value_or(EnvSnapshot{});
    if (!built) snapshot.messages = messages;

    // A service without a snapshot source (bare test and tool set-ups) sends no environment blocks.
    std::vector<Attachment> attachments =
        _config.envSnapshotBuilder ? buildPromptAttachments(snapshot, !_config.suppressMcpAttachments) : std::vector<Attachment>{};
    if (_config.taskListSnapshotProvider) {
        const bool taskTools = _config.toolRegistry->lookup(QStringLiteral("TaskUpdate")) != nullptr;
        if (auto reminder = maybeBuildTaskReminderAttachment(messages, _config.taskListSnapshotProvider, taskTools))
            attachments.emplace_back(*reminder);
    }
    if (isTokenBudgetEnabled() && turnBudget && *turnBudget > 0) {
        OutputTokenUsageAttachment usage;
        usage.session = _config.costAccumulator->totalOutputTokens;
        usage.turn = usage.session - turnStartOutputTokens;
        usage.budget = turnBudget;
        attachments.emplace_back(usage);
    }
    if (_config.lspDiagnosticsProvider) {
        if (std::optional<QString> diagnostics = _config.lspDiagnosticsProvider())
            attachments.emplace_back(LspDiagnosticsAttachment{*diagnostics});
    }
    if (_config.loadConditionalRules) {
        const QStringList paths = _config.drainTouchedFilePaths ? _config.drainTouchedFilePaths() : QStringList();
        if (!paths.isEmpty()) {
            for (const QString &rule : _config.loadConditionalRules(paths, snapshot.workingDirectory))
                attachments.emplace_back(NestedMemoryAttachment{rule});
        }
    }
    for (Attachment &attachment : buildPlanModeAttachments(messages)) attachments.push_back(std::move(attachment));
    return attachments;
}

std::optional<QString> AiService::planFilePath() const {
    const std::optional<SessionIds> ids = sessionIds();
    if (!ids) return std::nullopt;
    return FileToolsSandbox::planFilePath(ids->userId, ids->projectId, ids->sessionId);
}

std::vector<Attachment> AiService::buildPlanModeAttachments(const MessageList &messages) {
    std::vector<Attachment> out;
    const std::optional<TlPermissionContext> context =
        _config.permissionContextProvider ? _config.permissionContextProvider() : std::nullopt;
    const bool inPlan = context && context->mode == PermissionMode::plan;
    const PlanModeFlags flags = _config.planModeFlagsProvider ? _config.planModeFlagsProvider() : PlanModeFlags{};

    if (flags.needsPlanModeExitAttachment) {
        if (_config.planModeFlagsUpdater) _config.planModeFlagsUpdater(std::nullopt, false);
        if (!inPlan) {
            if (auto path = planFilePath()) out.emplace_back(PlanModeExitAttachment{*path, QFileInfo::exists(*path)});
        }
    }
    if (!inPlan) return out;
    const std::optional<QString> path = planFilePath();
    if (!path) return out;
    const bool planExists = QFileInfo::exists(*path);

    if (!messages.empty()) {
        int humanPrompts = 0;
        bool found = false;
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            if (const auto *attachment = (*it)->as<AttachmentMessage>()) {
                const QString type = attachment->attachment.type();
                if (type == QLatin1String(PlanModeAttachment::kType) ||
                    type == QLatin1String(PlanModeReentryAttachment::kType)) {
                    found = true;
                    break;
                }
            }
            if (isHumanPrompt(**it)) ++humanPrompts;
        }
        if (found && humanPrompts < 5) return out;
    }
    if (flags.hasExitedPlanMode && planExists) {
        out.emplace_back(PlanModeReentryAttachment{*path});
        if (_config.planModeFlagsUpdater) _config.planModeFlagsUpdater(false, std::nullopt);
    }
    int reminders = 0;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        const auto *attachment = (*it)->as<AttachmentMessage>();
        if (!attachment) continue;
        const QString type = attachment->attachment.type();
        if (type == QLatin1String(PlanModeExitAttachment::kType)) break;
        if (type == QLatin1String(PlanModeAttachment::kType)) ++reminders;
    }
    const int n = reminders + 1;
    out.emplace_back(PlanModeAttachment{n % 5 == 1 ? QStringLiteral("full") : QStringLiteral("sparse"), *path, planExists});
    return out;
}

std::shared_ptr<const AttachmentMessage> AiService::_buildPlanModeAttachment() const {
    const std::optional<TlPermissionContext> context =
        _config.permissionContextProvider ? _config.permissionContextProvider() : std::nullopt;
    if (!context || context->mode != PermissionMode::plan) return nullptr;
    const std::optional<QString> path = planFilePath();
    if (!path) return nullptr;
    return Compactor::buildPlanModeAttachment(QFileInfo::exists(*path), *path);
}

QCoro::Task<QString> AiService::safeBuildInstructions() {
    if (!_config.instructionsBuilder) co_return QString();
    QString text;
    QString failure;
    try {
        auto task = _config.instructionsBuilder();
        text = co_await std::move(task);
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }
    if (!failure.isNull()) {
        log(QStringLiteral("    instructions build failed: ") + failure + QStringLiteral(" (skipping)"));
        co_return QString();
    }
    co_return text;
}

QCoro::Task<MemoryAttachment> AiService::safeBuildMemoryAttachment(QStringList recentTools, AbortSignalPtr signal,
                                                                   QString userQuery) {
    if (!_config.memorySectionBuilder) co_return MemoryAttachment{};
    MemoryAttachment attachment;
    QString failure;
    try {
        auto task = _config.memorySectionBuilder(userQuery, recentTools, signal);
        attachment = co_await std::move(task);
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }
    if (!failure.isNull()) {
        log(QStringLiteral("    memory attachment build failed: ") + failure + QStringLiteral(" (skipping)"));
        co_return MemoryAttachment{};
    }
    if (!attachment.commit) attachment.commit = [] {};
    co_return attachment;
}

QString AiService::extractMemoryQuery(const MessageList &messages) {
    const int index = newestHumanPromptIndex(messages);
    if (index < 0) return QString();
    return messages[std::size_t(index)]->content().value_or(QString()).trimmed();
}

QStringList AiService::recentToolNames(const MessageList &messages) {
    const int start = std::max(0, newestHumanPromptIndex(messages));
    QList<QPair<QString, QString>> calls;  // (id, name) in order
    QHash<QString, bool> resultIsError;
    for (std::size_t i = std::size_t(start); i < messages.size(); ++i) {
        if (const auto *assistant = messages[i]->as<AssistantMessage>()) {
            for (const ToolCall &call : assistant->toolCalls().value_or(std::vector<ToolCall>{}))
                calls.append({call.id, call.name});
        } else if (const auto *user = messages[i]->as<UserMessage>(); user && user->toolCallId) {
            resultIsError.insert(*user->toolCallId, user->isError);
        }
    }
    QStringList succeeded;
    QSet<QString> failed;
    for (const auto &[id, name] : calls) {
        auto it = resultIsError.constFind(id);
        if (it == resultIsError.cend()) continue;
        if (*it) {
            failed.insert(name);
        } else if (!succeeded.contains(name)) {
            succeeded << name;
        }
    }
    QStringList out;
    for (const QString &name : succeeded)
        if (!failed.contains(name)) out << name;
    return out;
}

// ---- Token budget ----

void AiService::snapshotOutputTokensForTurn(std::optional<qint64> budget) {
    turnStartOutputTokens = _config.costAccumulator->totalOutputTokens;
    turnBudget = budget;
    budgetContinuationCount = 0;
    budgetTracker = createBudgetTracker();
}

qint64 AiService::turnOutputTokens() const { return _config.costAccumulator->totalOutputTokens - turnStartOutputTokens; }

}  // namespace tl
