#include "query/query_loop.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QUrl>

#include <algorithm>

#include "bootstrap/startup_state.h"
#include "durevud_chat/cc_message_packer.h"
#include "feature_flags.h"
#include "query/command_queue.h"
#include "query/tool_result_spiller.h"
#include "query/ai_service.h"
#include "services/api/llm_exceptions.h"
#include "services/api/open_ai_client.h"
#include "services/api/varavavav_chat_client.h"
#include "services/compact/prompt_too_long_error.h"
#include "services/compact/snip_nudge_state.h"
#include "services/debug/prompt_dump.h"
#include "services/state/session_cost_accumulator.h"
#include "services/tools/streaming_tool_executor.h"
#include "tool_registry.h"
#include "utils/hooks/executors/async_hook_registry.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hooks_outside_loop.h"
#include "utils/log.h"
#include "utils/messages.h"
#include "utils/permissions/permission_engine.h"
#include "utils/permissions/permission_update_wire.h"
#include "utils/query_profiler.h"
#include "utils/tool_result_format.h"

namespace tl {

namespace {

/// What an iteration decided: end the turn with a text, or go on with the next state.
struct Step {
    std::optional<QString> end;
    std::optional<LoopState> next;
    static Step finish(QString text) { return Step{std::move(text), std::nullopt}; }
    static Step proceed(LoopState state) { return Step{std::nullopt, std::move(state)}; }
};

QString systemReminder(const QString &text) {
    return QStringLiteral("<system-reminder>\n") + text + QStringLiteral("\n</system-reminder>");
}

Json decodeArgumentMap(const QString &arguments) {
    if (arguments.trimmed().isEmpty()) return Json::object();
    DecodedToolArguments decoded = decodeToolArguments(arguments);
    return decoded.input ? *decoded.input : Json::object();
}

Json hookStoppedEnvelope(const QString &hookKind, const std::optional<QString> &reason) {
    QString message = QStringLiteral("Execution stopped by ") + hookKind + QStringLiteral(" hook");
    if (reason) message += QStringLiteral(": ") + *reason;
    return Json{{"ok", false}, {"error", "HookStoppedContinuation"}, {"message", message}};
}

Json denyEnvelope(const PermissionDeny &deny, bool byHook) {
    Json envelope{{"ok", false}, {"error", byHook ? "HookDenied" : "PermissionDenied"}, {"message", deny.message}};
    if (deny.suggestion) envelope["suggestion"] = *deny.suggestion;
    return envelope;
}

QString roleNames(const MessageList &messages) {
    QStringList names;
    for (const MessagePtr &message : messages) {
        switch (message->role()) {
            case Role::tool: names << QStringLiteral("tool"); break;
            case Role::user: names << QStringLiteral("user"); break;
            default: names << QStringLiteral("assistant"); break;
        }
    }
    return names.join(QLatin1Char(','));
}

const QString kEmptyHistory = QStringLiteral(
    "Cannot send request: conversation history contains no valid messages (all were empty or malformed). Try "
    "starting a new chat.");

/// The hooks' own message for a refusal, else their first blocking reason, else `fallback`.
QString hookDenyMessage(const AggregatedHookResult &result, const QString &fallback) {
    if (result.permissionDecisionReason && !result.permissionDecisionReason->isEmpty())
        return *result.permissionDecisionReason;
    return result.blockingErrors.isEmpty() ? fallback : result.blockingErrors.first();
}

/// The call with the arguments a hook rewrote.
ToolCall withHookInput(const ToolCall &call, const Json &input) {
    return ToolCall{call.id, call.name, QString::fromStdString(input.dump())};
}

QString cutQuery(const QString &query) {
    return query.size() > 40 ? query.left(40) + QStringLiteral("…") : query;
}

}  // namespace

QString hookErrorKind(const QString &errorText) {
    const QString text = errorText.toLower();
    auto any = [&](std::initializer_list<const char *> needles) {
        for (const char *needle : needles)
            if (text.contains(QLatin1String(needle))) return true;
        return false;
    };
    if (any({"max_output_tokens"})) return QStringLiteral("max_output_tokens");
    if (any({"401", "unauthor", "auth"})) return QStringLiteral("authentication_failed");
    if (any({"429", "rate_limit", "rate limit"})) return QStringLiteral("rate_limit");
    if (any({"500", "502", "503", "server"})) return QStringLiteral("server_error");
    return QStringLiteral("unknown");
}

bool QueryLoop::_isLengthFinish(const QString &finishReason) {
    const QString reason = finishReason.toLower();
    return reason == QStringLiteral("length") || reason == QStringLiteral("max_tokens") ||
           reason == QStringLiteral("max_output_tokens") || reason == QStringLiteral("output_token_limit");
}

// -------------------------------------------------------------------------------------------

struct QueryLoop::Turn {
    AiService *service = nullptr;
    std::optional<QString> systemPrompt;
    AgentEventSink onEvent;
    std::shared_ptr<MessageList> messages;
    std::shared_ptr<TurnCancelToken> cancel;

    // Read from the service once per turn.
    std::optional<int> maxIterations;
    std::shared_ptr<ToolRegistry> registry;
    QString personaId;

    // The memory attachment is built beside the turn; only its completion is looked at.
    struct Memory {
        bool ready = false;
        bool injected = false;
        bool turnOver = false;  // nothing of the turn may be touched any more
        MemoryAttachment result;
    };
    AbortSignalPtr memorySignal = makeAbortSignal();
    std::shared_ptr<Memory> memory = std::make_shared<Memory>();
    QString instructions;
    HookProgressListener progress;

    // Per response.
    struct AskedCall {
        ToolCall call;
        PermissionAsk ask;
        std::optional<PermissionExplanation> explanation;
        std::optional<QString> ruleContent;
    };

    bool cancelled() const { return cancel && cancel->isCancelled(); }
    AbortSignalPtr cancelSignal() const { return cancel ? cancel->signal() : nullptr; }
    void report(const AgentEvent &event) const {
        if (onEvent) onEvent(event);
    }
    void log(const QString &text) const { service->log(text); }
    QString sessionId() const {
        return service->config().sessionIdProvider ? service->config().sessionIdProvider() : QString();
    }
    std::optional<TlPermissionContext> permissionContext() const {
        const auto &provider = service->config().permissionContextProvider;
        return provider ? provider() : std::nullopt;
    }
    void append(MessagePtr message) const { messages->push_back(std::move(message)); }

    // ---- Hooks ----

    bool hooksAvailable() const {
        return service->config().hookDispatcher && service->config().hookRegistryRef;
    }
    HookEventBundle bundle(HookEvent event) const {
        if (!hooksAvailable()) return {};
        return service->config().hookRegistryRef(event, sessionId());
    }
    /// Fills the fields every hook input of the loop shares.
    void fillHookBase(HookInput &input) const {
        input.sessionId = sessionId();
        const std::optional<TlPermissionContext> context = permissionContext();
        if (context) {
            input.permissionMode = permissionModeWireName(context->mode);
            input.cwd = context->shellCwd.isEmpty() ? startup::projectRoot() : std::optional<QString>(context->shellCwd);
        } else {
            input.cwd = startup::projectRoot();
        }
        input.transcriptPath = transcriptPathFor(input.sessionId);
    }
    QCoro::Task<AggregatedHookResult> dispatchHooks(HookInputPtr input, HookEventBundle hooks, QString matchQuery,
                                                    bool withRequestPrompt) const {
        HookDispatchOptions options;
        options.progressListener = progress;
        if (withRequestPrompt) options.requestPrompt = service->requestPrompt;
        auto task = service->config().hookDispatcher->dispatch(std::move(input), hooks.internal, matchQuery, hooks.plugin,
                                                               hooks.user, options);
        AggregatedHookResult result = co_await std::move(task);
        for (const QString &text : result.systemMessages) report(AgentErrorEvent{text});
        for (const QString &text : result.nonBlockingErrors) report(AgentErrorEvent{QStringLiteral("Hook error: ") + text});
        co_return result;
    }

    // ---- Setup and end ----

    void startMemoryAttachment() {
        const QString query = AiService::extractMemoryQuery(*messages);
        const QStringList recent = AiService::recentToolNames(*messages);
        if (query.trimmed().isEmpty()) return;
        if (cancel) {
            AbortSignalPtr signal = memorySignal;
            cancel->signal()->addAbortListener([signal] { signal->abort(); });
        }
        // Started and not awaited; it never fails (the builder swallows errors).
        buildMemory(service, memory, recent, memorySignal, query);
    }
    static QCoro::Task<void> buildMemory(AiService *service, std::shared_ptr<Memory> memory, QStringList recent,
                                         AbortSignalPtr signal, QString query) {
        auto task = service->safeBuildMemoryAttachment(recent, signal, query);
        MemoryAttachment result = co_await std::move(task);
        if (memory->turnOver) co_return;  // too late for this turn, and its service may be gone
        memory->result = result;
        memory->ready = true;
        if (!result.text.isEmpty()) {
            service->log(QStringLiteral("    memory attachment: ") + QString::number(result.text.size()) +
                         QStringLiteral(" chars (query=\"") + cutQuery(query) + QStringLiteral("\")"));
        }
    }

    void injectMemoryIfReady() {
        if (!memory->ready || memory->injected) return;
        if (!memory->result.text.isEmpty()) {
            auto message = metaUserMessage(systemReminder(memory->result.text));
            append(message);
            report(AgentMetaMessageEvent{message});
        }
        if (memory->result.commit) memory->result.commit();
        memory->injected = true;
    }

    void endTurn() {
        memory->turnOver = true;
        memorySignal->abort();
        if (!systemPrompt) {
            queryCheckpoint(QStringLiteral("query_end"));
            logQueryProfileReport();
        }
    }

    // ---- Building the request view ----

    std::shared_ptr<MessageList> requestView() {
        queryCheckpoint(QStringLiteral("query_autocompact_start"));
        const std::size_t cutoff = compactCutoffIndex(*messages);
        std::shared_ptr<MessageList> view =
            cutoff >= 1 ? std::make_shared<MessageList>(messages->begin() + qsizetype(cutoff), messages->end()) : messages;
        queryCheckpoint(QStringLiteral("query_autocompact_end"));

        const QSet<QString> &snipped = service->snippedUuids();
        if (!snipped.isEmpty()) {
            queryCheckpoint(QStringLiteral("query_snip_start"));
            auto filtered = std::make_shared<MessageList>();
            for (const MessagePtr &message : *view)
                if (!snipped.contains(message->uuid)) filtered->push_back(message);
            const std::size_t removed = view->size() - filtered->size();
            view = filtered;
            if (removed > 0) {
                log(QStringLiteral("  snip projection: filtered ") + QString::number(removed) +
                    QStringLiteral(" entry(ies) (total snipped this session: ") + QString::number(snipped.size()) +
                    QStringLiteral(")"));
            }
            queryCheckpoint(QStringLiteral("query_snip_end"));
        }

        if (registry->lookup(QStringLiteral("snip_tool")) && service->snipNudgeState().shouldNudgeForSnips(*view)) {
            log(QStringLiteral("  snip nudge: injecting reminder (history~") + QString::number(view->size()) +
                QStringLiteral(" msgs)"));
            auto nudged = std::make_shared<MessageList>(*view);
            nudged->push_back(metaUserMessage(systemReminder(QStringLiteral(
                "Your conversation has grown — if some earlier turns are no longer relevant, you MAY invoke "
                "`snip_tool` with their `[id:xxxxxxxx]` ids to drop them from your context. Use sparingly; original "
                "entries remain visible to the user."))));
            view = nudged;
        }
        return view;
    }

    void drainQueuedInput(std::shared_ptr<MessageList> &view) {
        std::shared_ptr<CommandQueue> queue = service->commandQueue();
        std::vector<QueuedCommandPtr> taken;
        for (const QueuedCommandPtr &command : queue->getCommandsByMaxPriority()) {
            if (command->mode == CommandMode::bash) continue;
            if (command->value.trimmed().startsWith(QLatin1Char('/'))) continue;
            taken.push_back(command);
        }
        if (taken.empty()) return;
        queue->remove(taken);
        MessageList drained;
        for (const QueuedCommandPtr &command : taken) {
            if (command->message) {
                drained.push_back(command->message);
            } else {
                auto message = std::make_shared<UserMessage>(command->value);
                message->isMeta = command->isMeta;
                drained.push_back(message);
            }
        }
        const bool viewIsConversation = view == messages;
        for (const MessagePtr &message : drained) messages->push_back(message);
        if (!viewIsConversation) {
            auto widened = std::make_shared<MessageList>(*view);
            widened->insert(widened->end(), drained.begin(), drained.end());
            view = widened;
        }
        for (const MessagePtr &message : drained)
            if (message->as<UserMessage>()) report(AgentUserInputEvent{message});
        log(QStringLiteral("  mid-turn drain: injected ") + QString::number(drained.size()) +
            QStringLiteral(" queued command(s)"));
    }

    bool isDuplicateAttachment(const Attachment &attachment) const {
        static const QSet<QString> alwaysAppended{QStringLiteral("task_reminder"), QStringLiteral("plan_mode"),
                                                  QStringLiteral("plan_mode_reentry"), QStringLiteral("plan_mode_exit")};
        const QString type = attachment.type();
        if (alwaysAppended.contains(type)) return false;
        for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
            const auto *previous = (*it)->as<AttachmentMessage>();
            if (!previous || previous->attachment.type() != type) continue;
            return QString::fromStdString(previous->attachment.toJson().dump()) ==
                   QString::fromStdString(attachment.toJson().dump());
        }
        return false;
    }

    void appendAttachments() {
        const std::vector<Attachment> attachments = service->buildAttachments(*messages);
        if (attachments.empty()) return;
        log(QStringLiteral("    attachments: ") + QString::number(attachments.size()) + QStringLiteral(" blocks"));
        for (const Attachment &attachment : attachments) {
            if (isDuplicateAttachment(attachment)) continue;
            append(std::make_shared<AttachmentMessage>(attachment));
        }
    }

    // ---- The model call ----

    void dumpPrompt(const Json &request) const {
        if (!isAiPromptLogEnabled()) return;
        Json record = Json::object();
        record["timestamp"] = QDateTime::currentDateTime().toString(Qt::ISODateWithMs);
        const std::optional<AiModel> model = service->activeModel();
        record["model_id"] = model ? model->id : QString();
        record["model_name"] = model ? model->displayName : QString();
        for (auto it = request.begin(); it != request.end(); ++it) record[it.key()] = it.value();
        const QString userId = service->config().userIdProvider ? service->config().userIdProvider() : QString();
        PromptDump::dump(record, userId);
    }

    QCoro::Task<LlmResponse> consumeStream(QCoro::AsyncGenerator<LlmStreamEvent> stream) const {
        LlmResponse response;
        QString text;
        QString reasoning;
        bool sawReasoning = false;
        bool first = true;
        auto it = co_await stream.begin();
        while (it != stream.end()) {
            if (cancelled()) break;
            if (first) {
                queryCheckpoint(QStringLiteral("query_first_chunk_received"));
                queryCheckpoint(QStringLiteral("query_profile_end"));
                first = false;
            }
            const LlmStreamEvent event = *it;
            if (const auto *delta = std::get_if<LlmTextDelta>(&event)) {
                text += delta->text;
                report(AgentTextDeltaEvent{delta->text});
            } else if (const auto *thinking = std::get_if<LlmReasoningDelta>(&event)) {
                reasoning += thinking->text;
                sawReasoning = true;
                report(AgentReasoningDeltaEvent{thinking->text});
            } else if (const auto *call = std::get_if<LlmToolCallReady>(&event)) {
                response.toolCalls.push_back(call->toolCall);
            } else if (const auto *done = std::get_if<LlmStreamDone>(&event)) {
                response.finishReason = done->finishReason;
                response.raw = done->raw;
            }
            co_await ++it;
        }
        response.content = text;
        if (sawReasoning && !reasoning.isEmpty()) response.reasoningContent = reasoning;
        co_return response;
    }

    QCoro::Task<LlmResponse> callLlm(std::shared_ptr<MessageList> view, std::optional<qint64> cap) {
        const AiServiceConfig &config = service->config();
        queryCheckpoint(QStringLiteral("query_tool_schema_build_start"));
        const ToolFilterContext filter =
            (config.toolFilterContextProvider ? config.toolFilterContextProvider() : std::nullopt).value_or(ToolFilterContext{});
        const std::vector<AiToolPtr> visible = registry->visibleTools(filter);
        QSet<QString> visibleNames;
        QStringList visibleNameList;
        for (const AiToolPtr &tool : visible) {
            visibleNames.insert(tool->name());
            visibleNameList << tool->name();
        }
        const QSet<QString> discovered = config.discoveredToolNamesProvider ? config.discoveredToolNamesProvider() : QSet<QString>();
        std::optional<Json> schemas;
        if (!visible.empty()) {
            schemas = Json::array();
            for (const AiToolPtr &tool : visible)
                schemas->push_back(tool->isDeferred() && !discovered.contains(tool->name()) ? tool->toDeferredStubSchema()
                                                                                             : tool->toOpenAiSchema());
        }
        queryCheckpoint(QStringLiteral("query_tool_schema_build_end"));

        const QString prompt = systemPrompt ? *systemPrompt : service->buildSystemPrompt(visibleNames).text();
        service->lastSystemPrompt = prompt;
        service->lastToolSchemas = schemas;

        const std::vector<HookUserMessage> asyncResponses = drainAsyncHookResponses(sessionId());
        if (!asyncResponses.empty()) {
            log(QStringLiteral("    async hook responses: ") + QString::number(asyncResponses.size()));
            for (const HookUserMessage &hookMessage : asyncResponses) {
                auto message = std::make_shared<UserMessage>(hookMessage.content);
                message->isMeta = hookMessage.isMeta;
                view->push_back(message);
            }
        }

        MessageList request;
        if (!instructions.isEmpty()) {
            request.push_back(metaUserMessage(systemReminder(
                QStringLiteral("As you answer the user's questions, you can use the following context:\n# instructions\n") +
                instructions +
                QStringLiteral("\n\nIMPORTANT: this context may or may not be relevant to your tasks. You should not "
                               "respond to this context unless it is highly relevant to your task."))));
        }
        request.insert(request.end(), view->begin(), view->end());

        const ChatEndpointPtr endpoint = service->_endpoint();
        std::shared_ptr<OpenAiClient> openAi = endpoint->openAiClient;
        std::shared_ptr<VaravavavChatClient> varavavav = endpoint->varavavavClient;
        if (!openAi && !varavavav) throw StateError(QStringLiteral("AiService has no chat client configured."));
        if (!endpoint->packer) throw StateError(QStringLiteral("AiService has no message packer configured."));

        ChatStreamOptions options;
        options.cost = config.costAccumulator.get();
        options.maxTokens = cap;
        options.sessionId = sessionId();
        options.signal = cancelSignal();
        options.tools = schemas ? *schemas : Json();
        options.usageKind = config.usageKind;

        const QString protocol = openAi ? QStringLiteral("openai") : QStringLiteral("varavavav");
        const QString packLabel = openAi ? QStringLiteral("packOpenAi") : QStringLiteral("packVaravavav");
        queryCheckpoint(QStringLiteral("query_message_normalization_start"));
        QElapsedTimer packTimer;
        packTimer.start();
        VaravavavPack pack;
        Json openAiMessages = Json::array();
        qsizetype packedCount = 0;
        if (openAi) {
            auto packTask = endpoint->packer->packOpenAi(request);
            Json packed = co_await std::move(packTask);
            packedCount = qsizetype(packed.size());
            if (!prompt.isEmpty()) openAiMessages.push_back(Json{{"role", "system"}, {"content", prompt}});
            for (auto &message : packed) openAiMessages.push_back(message);
        } else {
            auto packTask = endpoint->packer->packVaravavav(request);
            pack = co_await std::move(packTask);
            packedCount = qsizetype(pack.messages.size());
        }
        log(QStringLiteral("    ") + packLabel + QLatin1Char(' ') + QString::number(packTimer.elapsed()) +
            QStringLiteral("ms (msgs=") + QString::number(packedCount) + QStringLiteral(", history=") +
            QString::number(request.size()) + QStringLiteral(")"));
        queryCheckpoint(QStringLiteral("query_message_normalization_end"));
        if (packedCount == 0) {
            log(QStringLiteral("    ! ") + packLabel + QStringLiteral(" produced zero messages; history roles=") +
                roleNames(request));
            throw LlmProtocolException(kEmptyHistory);
        }

        QElapsedTimer streamTimer;
        streamTimer.start();
        LlmResponse response;
        if (openAi) {
            dumpPrompt(Json{{"client", "openai"}, {"messages", openAiMessages}, {"tool_names", visibleNameList}});
            queryCheckpoint(QStringLiteral("query_api_request_sent"));
            auto consume = consumeStream(openAi->chatCompletionStream(openAiMessages, options));
            response = co_await std::move(consume);
        } else {
            QStringList systemBlocks;
            if (!prompt.isEmpty()) systemBlocks << prompt;
            dumpPrompt(Json{{"client", "varavavav"},
                            {"cacheable_system_blocks", systemBlocks},
                            {"system", nullptr},
                            {"messages", pack.messages},
                            {"tool_names", visibleNameList}});
            queryCheckpoint(QStringLiteral("query_api_request_sent"));
            pack.system.reset();
            auto consume = consumeStream(varavavav->chatCompletionStream(pack, systemBlocks, options));
            response = co_await std::move(consume);
        }
        log(QStringLiteral("    http(") + protocol + QStringLiteral(") stream ") + QString::number(streamTimer.elapsed()) +
            QStringLiteral("ms") + (cap ? QStringLiteral(" · cap=") + QString::number(*cap) : QString()));
        co_return response;
    }

    // ---- One iteration ----

    QCoro::Task<Step> iterate(LoopState state);
    QCoro::Task<std::optional<Step>> postSamplingCheck(const LoopState &state, MessagePtr assistant,
                                                       const LlmResponse &response);
    QCoro::Task<Step> runToolCalls(const LoopState &state, const LlmResponse &response);
    QCoro::Task<Step> afterNoToolCalls(const LoopState &state, const LlmResponse &response);
    Step lengthStop(const LoopState &state, const LlmResponse &response);
    void startMemoryExtraction() const;
    void appendToolResult(const ToolCall &call, const Json &envelope, const QString &content);
};

QCoro::Task<Step> QueryLoop::Turn::iterate(LoopState state) {
    if (cancelled()) {
        log(QStringLiteral("  turn interrupted by user (iteration boundary)"));
        co_return Step::finish(QString());
    }
    injectMemoryIfReady();
    if (maxIterations && state.turnCount > *maxIterations) {
        report(AgentMaxIterationsEvent{});
        co_return Step::finish(QString::fromLatin1(kAgentMaxIterations));
    }
    report(AgentIterationStartEvent{state.transition});
    report(AgentThinkingEvent{});

    std::shared_ptr<MessageList> view = requestView();
    drainQueuedInput(view);
    appendAttachments();

    const std::optional<AiModel> model = service->activeModel();
    std::optional<qint64> cap;
    if (state.transition == LoopContinue::MaxOutputTokensEscalate && model) cap = model->maxOutputTokensEscalated;

    QElapsedTimer timer;
    timer.start();
    LlmResponse response;
    std::exception_ptr failure;
    try {
        auto call = callLlm(view, cap);
        response = co_await std::move(call);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const QString text = errorText(failure);
        if (isPromptTooLongError(failure) && !state.hasAttemptedReactiveCompact) {
            log(QStringLiteral("  reactive autoCompact: caught ") + text + QStringLiteral(", forcing compact + retry"));
            auto compact = service->maybeAutoCompact(messages, onEvent, true);
            co_await std::move(compact);
            LoopStateChanges changes;
            changes.hasAttemptedReactiveCompact = true;
            co_return Step::proceed(state.next(LoopContinue::ReactiveCompactRetry, changes));
        }
        auto input = std::make_shared<StopFailureInput>();
        input->sessionId = sessionId();
        input->transcriptPath = transcriptPathFor(input->sessionId);
        input->error = hookErrorKind(text);
        input->errorDetails = text;
        const QString kind = input->error;
        dispatchOutsideLoop(input, kind);  // not awaited
        report(AgentErrorEvent{text});
        std::rethrow_exception(failure);
    }

    const QString reasoning = response.reasoningContent.value_or(QString());
    log(QStringLiteral("iter#") + QString::number(state.turnCount - 1) + QStringLiteral(" LLM call ") +
        QString::number(timer.elapsed()) + QStringLiteral("ms · history=") + QString::number(messages->size()) +
        QStringLiteral(" · finish=") + response.finishReason + QStringLiteral(" · contentLen=") +
        QString::number(response.content.size()) + QStringLiteral(" · thinkingLen=") + QString::number(reasoning.size()) +
        QStringLiteral(" · toolCalls=") + QString::number(response.toolCalls.size()));

    if (auto usage = response.raw.find("usage"); usage != response.raw.end()) {
        if (auto snapshot = UsageSnapshot::fromRawUsage(*usage)) {
            service->lastUsage = snapshot;
            service->lastUsageIndex = int(messages->size());
        }
    }

    auto assistant = std::make_shared<AssistantMessage>(buildAssistantMessage(response, personaId));
    auto check = postSamplingCheck(state, assistant, response);
    std::optional<Step> rejected = co_await std::move(check);
    if (rejected) co_return *rejected;

    append(assistant);
    report(AgentAssistantMessageEvent{assistant});
    if (!response.content.isEmpty()) report(AgentMessageEvent{response.content});

    if (cancelled()) {
        for (const ToolCall &call : response.toolCalls) {
            const Json envelope = interruptedEnvelope();
            appendToolResult(call, envelope, encodeToolResult(envelope));
            report(AgentToolResultEvent{call.id, envelope});
        }
        log(QStringLiteral("  turn interrupted by user (mid-stream, ") + QString::number(response.toolCalls.size()) +
            QStringLiteral(" tool call(s) not executed)"));
        co_return Step::finish(response.content);
    }
    if (QueryLoop::_isLengthFinish(response.finishReason)) co_return lengthStop(state, response);
    if (!response.toolCalls.empty()) {
        auto tools = runToolCalls(state, response);
        Step step = co_await std::move(tools);
        co_return step;
    }
    auto stop = afterNoToolCalls(state, response);
    Step step = co_await std::move(stop);
    co_return step;
}

Step QueryLoop::Turn::lengthStop(const LoopState &state, const LlmResponse &response) {
    const std::optional<AiModel> model = service->activeModel();
    const std::optional<qint64> escalated = model ? model->maxOutputTokensEscalated : std::nullopt;
    auto removeAppended = [&] {
        if (!messages->empty()) messages->pop_back();
    };
    auto escalate = [&](const QString &why) {
        removeAppended();
        log(QStringLiteral("  max_output_tokens escalate → ") + QString::number(*escalated) + why);
        LoopStateChanges changes;
        changes.hasAttemptedEscalate = true;
        return Step::proceed(state.next(LoopContinue::MaxOutputTokensEscalate, changes));
    };
    const QString reasoning = response.reasoningContent.value_or(QString());
    if (!reasoning.isEmpty() && response.content.isEmpty() && response.toolCalls.empty()) {
        log(QStringLiteral("  max_output_tokens hit but only thinking content (") + QString::number(reasoning.size()) +
            QStringLiteral(" chars) was produced; no content or tools to resume → escalate or stop"));
        if (!escalated || state.hasAttemptedEscalate) return Step::finish(response.content);
        return escalate(QStringLiteral(" (thinking-only guard)"));
    }
    if (escalated && !state.hasAttemptedEscalate) return escalate(QStringLiteral(" (no resume inject)"));
    if (state.maxOutputTokensRecoveryCount >= 3) {
        report(AgentErrorEvent{QStringLiteral("模型输出多次达到长度上限，已停止本轮。")});
        return Step::finish(response.content);
    }
    const int n = state.maxOutputTokensRecoveryCount + 1;
    append(metaUserMessage(QStringLiteral(
        "[max_output_tokens reached] Output token limit hit. Resume directly — no apology, no recap of what you were "
        "doing. Pick up mid-thought if that is where the cut happened. Break remaining work into smaller pieces.")));
    log(QStringLiteral("  max_output_tokens recovery attempt ") + QString::number(n) + QStringLiteral("/3"));
    LoopStateChanges changes;
    changes.maxOutputTokensRecoveryCount = n;
    return Step::proceed(state.next(LoopContinue::MaxOutputTokensRecovery, changes));
}

QCoro::Task<std::optional<Step>> QueryLoop::Turn::postSamplingCheck(const LoopState &state, MessagePtr assistant,
                                                                     const LlmResponse &response) {
    const HookEventBundle hooks = bundle(HookEvent::postSampling);
    if (!hooksAvailable() || hooks.isEmpty()) co_return std::nullopt;
    auto input = std::make_shared<PostSamplingInput>();
    fillHookBase(*input);
    input->assistantText = assistant->content();
    input->historyLength = qint64(messages->size());
    input->assistantMessage = assistant;
    input->history = messages;
    input->readFileState = service->config().readFileState;
    auto dispatch = dispatchHooks(input, hooks, QString(), false);
    const AggregatedHookResult result = co_await std::move(dispatch);
    if (!result.hasBlock()) co_return std::nullopt;

    const QString hookName = result.blockingHookName.value_or(QStringLiteral("unknown_post_sampling_hook"));
    const QString reason = result.blockingErrors.isEmpty()
                               ? QStringLiteral("[") + hookName + QStringLiteral("] hook blocked")
                               : result.blockingErrors.first();
    QHash<QString, int> counts = state.hookBlockCounts;
    const int count = counts.value(hookName) + 1;
    counts[hookName] = count;
    if (count <= 3) {
        append(metaUserMessage(QStringLiteral("[") + hookName + QStringLiteral("]: ") + reason));
        log(QStringLiteral("  hook \"") + hookName + QStringLiteral("\" blocked turn (attempt ") + QString::number(count) +
            QStringLiteral("/3)"));
        report(AgentHookBlockEvent{hookName, reason});
        LoopStateChanges changes;
        changes.hookBlockCounts = counts;
        co_return Step::proceed(state.next(LoopContinue::StopHookBlocking, changes));
    }
    append(assistant);
    report(AgentErrorEvent{QStringLiteral("PostSamplingHook \"") + hookName + QStringLiteral("\" kept blocking (") +
                         QString::number(count) + QStringLiteral(" attempts); giving up.")});
    if (!response.content.isEmpty()) report(AgentMessageEvent{response.content});
    startMemoryExtraction();
    co_return Step::finish(response.content);
}

void QueryLoop::Turn::startMemoryExtraction() const {
    const auto &trigger = service->config().memoryExtractTrigger;
    if (!trigger) return;
    AgentEventSink sink = onEvent;
    trigger(*messages, service->lastSystemPrompt, [sink](MessagePtr message) {
        if (sink) sink(AgentSystemMessageEvent{std::move(message)});
    });
}

QCoro::Task<Step> QueryLoop::Turn::afterNoToolCalls(const LoopState &state, const LlmResponse &response) {
    const HookEventBundle hooks = bundle(HookEvent::stop);
    if (hooksAvailable() && !hooks.isEmpty()) {
        auto input = std::make_shared<StopInput>();
        fillHookBase(*input);
        input->lastAssistantMessage = response.content;
        input->stopHookActive = state.stopHookActive;
        input->history = messages;
        auto dispatch = dispatchHooks(input, hooks, QString(), true);
        const AggregatedHookResult result = co_await std::move(dispatch);
        if (result.preventContinuation) {
            QString line = QStringLiteral("  stop hook prevented continuation");
            if (result.stopReason) line += QStringLiteral(": ") + *result.stopReason;
            log(line);
            report(AgentErrorEvent{result.stopReason ? QStringLiteral("Stop hook prevented continuation: ") + *result.stopReason
                                                   : QStringLiteral("Stop hook prevented continuation")});
        } else if (result.hasBlock()) {
            const QString hookName = result.blockingHookName.value_or(QStringLiteral("stop_hook"));
            const QString reason =
                result.blockingErrors.isEmpty() ? QStringLiteral("Stop hook blocked") : result.blockingErrors.first();
            QHash<QString, int> counts = state.hookBlockCounts;
            const QString key = QStringLiteral("stop:") + hookName;
            const int count = counts.value(key) + 1;
            counts[key] = count;
            if (count > 3) {
                const QString text = QStringLiteral("Stop hook \"") + hookName + QStringLiteral("\" kept blocking (") +
                                     QString::number(count) + QStringLiteral(" attempts); giving up.");
                log(QStringLiteral("  stop hook \"") + hookName + QStringLiteral("\" kept blocking (") +
                    QString::number(count) + QStringLiteral(" attempts); giving up."));
                report(AgentErrorEvent{text});
            } else {
                append(metaUserMessage(QStringLiteral("Stop hook feedback:\n") + reason));
                log(QStringLiteral("  stop hook \"") + hookName + QStringLiteral("\" blocked turn (attempt ") +
                    QString::number(count) + QStringLiteral("/3)"));
                LoopStateChanges changes;
                changes.hookBlockCounts = counts;
                changes.maxOutputTokensRecoveryCount = 0;
                changes.stopHookActive = true;
                co_return Step::proceed(state.next(LoopContinue::StopHookBlocking, changes));
            }
        }
    }

    if (isTokenBudgetEnabled()) {
        const TokenBudgetDecision decision =
            checkTokenBudget(service->budgetTracker, service->turnBudget, service->turnOutputTokens());
        if (const auto *go = std::get_if<TokenBudgetContinue>(&decision)) {
            service->incrementBudgetContinuationCount();
            log(QStringLiteral("  token budget continuation #") + QString::number(go->continuationCount) +
                QStringLiteral(": ") + QString::number(go->pct) + QStringLiteral("% (") + QString::number(go->turnTokens) +
                QStringLiteral(" / ") + QString::number(go->budget) + QStringLiteral(")"));
            append(metaUserMessage(go->nudgeMessage));
            LoopStateChanges changes;
            changes.maxOutputTokensRecoveryCount = 0;
            changes.hasAttemptedReactiveCompact = false;
            co_return Step::proceed(state.next(LoopContinue::TokenBudgetContinuation, changes));
        }
        if (const auto *stop = std::get_if<TokenBudgetStop>(&decision); stop && stop->completionEvent) {
            const TokenBudgetCompletionEvent &done = *stop->completionEvent;
            log(QStringLiteral("  token budget stop: ") +
                (done.diminishingReturns ? QStringLiteral("diminishing returns at ") : QString()) +
                QString::number(done.pct) + QStringLiteral("% (") + QString::number(done.continuationCount) +
                QStringLiteral(" continuation(s))"));
        }
    }

    startMemoryExtraction();
    if (const auto &trigger = service->config().promptSuggestionTrigger) trigger(*messages, service->lastUsage);
    co_return Step::finish(response.content);
}

void QueryLoop::Turn::appendToolResult(const ToolCall &call, const Json &envelope, const QString &content) {
    auto message = std::make_shared<UserMessage>(content);
    message->toolCallId = call.id;
    message->toolName = call.name;
    message->isError = !envelopeOk(envelope);
    message->toolUseResult = envelope;
    message->personaId = personaId;
    append(message);
}

// ---- Tool calls of one response ----

QCoro::Task<Step> QueryLoop::Turn::runToolCalls(const LoopState &state, const LlmResponse &response) {
    queryCheckpoint(QStringLiteral("query_tool_execution_start"));
    QElapsedTimer timer;
    timer.start();
    const AiServiceConfig &config = service->config();

    // Shared with the executor's callback; in the order the results became known.
    auto results = std::make_shared<std::vector<std::pair<ToolCall, DispatchResult>>>();
    QSet<QString> executed;
    std::vector<AskedCall> asked;
    bool stopped = false;
    std::optional<QString> stopReason;

    AgentEventSink sink = onEvent;
    StreamingToolExecutor executor(
        cancelSignal(),
        [results, sink](const ToolCall &call, const DispatchResult &result) {
            results->emplace_back(call, result);
            if (sink) sink(AgentToolResultEvent{call.id, result.data});
        },
        registry);
    auto record = [&](const ToolCall &call, const Json &envelope) {
        results->emplace_back(call, DispatchResult(envelope));
        report(AgentToolResultEvent{call.id, envelope});
    };
    auto execute = [&](const ToolCall &call) {
        const auto [safe, destructive] = registry->classify(call.arguments, call.name);
        executor.addTool(call, safe, destructive);
        executed.insert(call.id);
    };

    for (const ToolCall &modelCall : response.toolCalls) {
        const Json arguments = decodeArgumentMap(modelCall.arguments);
        report(AgentToolCallEvent{modelCall});
        if (cancelled()) {
            record(modelCall, interruptedEnvelope());
            continue;
        }
        if (stopped) {
            record(modelCall, hookStoppedEnvelope(QStringLiteral("PreToolUse"), stopReason));
            continue;
        }
        const AiToolPtr tool = registry->lookup(modelCall.name);
        if (config.projectInferenceLookup && tool) {
            if (auto path = tool->getPath(arguments); path && !path->isEmpty()) {
                if (config.projectInferenceLookup(*path)) report(AgentProjectInferenceEvent{});
            }
        }
        auto validation = registry->validateInputAsResult(modelCall.arguments, modelCall.name);
        std::optional<DispatchResult> invalid = co_await std::move(validation);
        if (invalid) {
            results->emplace_back(modelCall, *invalid);
            report(AgentToolResultEvent{modelCall.id, invalid->data});
            continue;
        }

        ToolCall toRun = modelCall;
        std::optional<PermissionDecision> hookDecision;
        bool hookDenied = false;
        bool hookAllowedWithoutInput = false;
        const HookEventBundle preHooks = bundle(HookEvent::preToolUse);
        if (hooksAvailable() && !preHooks.isEmpty()) {
            auto input = std::make_shared<PreToolUseInput>();
            fillHookBase(*input);
            input->toolInput = arguments;
            input->toolName = modelCall.name;
            input->toolUseId = modelCall.id;
            auto dispatch = dispatchHooks(input, preHooks, modelCall.name, true);
            const AggregatedHookResult result = co_await std::move(dispatch);
            if (!result.additionalContexts.isEmpty()) {
                append(metaUserMessage(systemReminder(QStringLiteral("PreToolUse:") + modelCall.name +
                                                      QStringLiteral(" hook additional context: ") +
                                                      result.additionalContexts.join(QLatin1Char('\n')))));
            }
            if (result.preventContinuation) {
                stopped = true;
                stopReason = result.stopReason;
            }
            switch (result.permissionBehavior) {
                case HookPermissionBehavior::deny: {
                    hookDecision =
                        PermissionDeny{hookDenyMessage(result, QStringLiteral("PreToolUse hook denied tool")), std::nullopt};
                    hookDenied = true;
                    break;
                }
                case HookPermissionBehavior::ask: {
                    PermissionAskConfirm ask;
                    ask.message = result.permissionDecisionReason.value_or(
                        QStringLiteral("PreToolUse hook requires approval for this tool"));
                    ask.title = tool ? tool->buildPermissionTitle(arguments) : modelCall.name;
                    if (modelCall.name == QStringLiteral("Bash")) {
                        if (auto it = arguments.find("description"); it != arguments.end() && it->is_string())
                            ask.toolDescription = it->get<QString>();
                    }
                    hookDecision = ask;
                    break;
                }
                case HookPermissionBehavior::allow: hookDecision = PermissionAllow{}; break;
                case HookPermissionBehavior::passthrough:
                    if (!result.blockingErrors.isEmpty()) {
                        hookDecision = PermissionDeny{result.blockingErrors.first(), std::nullopt};
                        hookDenied = true;
                    }
                    break;
            }
            if (result.updatedInput) {
                toRun = withHookInput(modelCall, *result.updatedInput);
            }
            hookAllowedWithoutInput = hookDecision && isAllow(*hookDecision) && !result.updatedInput;
        }
        if (hookAllowedWithoutInput && tool && tool->requiresUserInteraction()) hookDecision.reset();

        // The permission decision.
        PermissionOutcome outcome = outcomeOf(PermissionAllow{}, QString());
        const std::optional<TlPermissionContext> context = permissionContext();
        if (hookDecision && isAllow(*hookDecision)) {
            if (!context) {
                outcome = outcomeOf(PermissionAllow{}, QStringLiteral("PreToolUse hook allow"));
            } else {
                auto check = PermissionEngine(registry).checkRuleBasedPermissions(*context, toRun.arguments, toRun.name);
                std::optional<PermissionOutcome> objection = co_await std::move(check);
                outcome = objection ? *objection
                                    : outcomeOf(PermissionAllow{}, QStringLiteral("PreToolUse hook allow (no rule objection)"));
            }
        } else if (hookDecision) {
            outcome = outcomeOf(*hookDecision, isDeny(*hookDecision) ? QStringLiteral("PreToolUse hook deny")
                                                                   : QStringLiteral("PreToolUse hook ask"));
        } else if (!context) {
            outcome = outcomeOf(registry->checkPermissions(toRun.arguments, toRun.name), QString());
        } else {
            auto decide = PermissionEngine(registry).decide(*context, toRun.arguments, toRun.name, cancelSignal());
            outcome = co_await std::move(decide);
        }
        if (!outcome.reason.isEmpty()) log(QStringLiteral("  permission ") + outcome.reason);

        if (const auto *deny = std::get_if<PermissionDeny>(&outcome.decision)) {
            record(modelCall, denyEnvelope(*deny, hookDenied));
            const HookEventBundle deniedHooks = bundle(HookEvent::permissionDenied);
            if (!hookDenied && hooksAvailable() && !deniedHooks.isEmpty()) {
                auto input = std::make_shared<PermissionDeniedInput>();
                fillHookBase(*input);
                input->reason = deny->message;
                input->toolInput = arguments;
                input->toolName = modelCall.name;
                input->toolUseId = modelCall.id;
                auto dispatch = dispatchHooks(input, deniedHooks, modelCall.name, false);
                const AggregatedHookResult result = co_await std::move(dispatch);
                if (result.retry.value_or(false)) {
                    append(metaUserMessage(QStringLiteral("The PermissionDenied hook indicated this command is now "
                                                          "approved. You may retry it if you would like.")));
                }
            }
            continue;
        }
        if (isAllow(outcome.decision)) {
            execute(toRun);
            continue;
        }

        // An ask.
        if (cancelled()) {
            record(modelCall, interruptedEnvelope());
            continue;
        }
        const HookEventBundle requestHooks = bundle(HookEvent::permissionRequest);
        if (hooksAvailable() && !requestHooks.isEmpty()) {
            auto input = std::make_shared<PermissionRequestInput>();
            fillHookBase(*input);
            if (outcome.explanation && !outcome.explanation->suggestions.isEmpty()) {
                Json suggestions = Json::array();
                for (const PermissionUpdate &update : outcome.explanation->suggestions)
                    suggestions.push_back(permissionUpdateToJson(update));
                input->permissionSuggestions = suggestions;
            }
            input->toolInput = arguments;
            input->toolName = modelCall.name;
            input->toolUseId = modelCall.id;
            auto dispatch = dispatchHooks(input, requestHooks, modelCall.name, true);
            const AggregatedHookResult result = co_await std::move(dispatch);
            if (result.preventContinuation) {
                record(modelCall, hookStoppedEnvelope(QStringLiteral("PermissionRequest"), result.stopReason));
                stopReason = result.stopReason;
                stopped = true;
                continue;
            }
            if (result.permissionBehavior == HookPermissionBehavior::deny) {
                const QString message = hookDenyMessage(result, QStringLiteral("Permission denied by hook"));
                record(modelCall, Json{{"ok", false}, {"error", "PermissionDenied"}, {"message", message}});
                continue;
            }
            if (result.permissionBehavior == HookPermissionBehavior::allow) {
                if (result.updatedInput)
                    toRun = withHookInput(modelCall, *result.updatedInput);
                execute(toRun);
                continue;
            }
        }
        AskedCall question;
        question.call = modelCall;
        question.ask = std::holds_alternative<PermissionAskChoice>(outcome.decision)
                           ? PermissionAsk(std::get<PermissionAskChoice>(outcome.decision))
                           : PermissionAsk(std::get<PermissionAskConfirm>(outcome.decision));
        question.explanation = outcome.explanation;
        if (!question.explanation && tool && context) {
            const std::optional<QString> locale = config.localeProvider ? config.localeProvider() : std::nullopt;
            question.explanation = explainAsk(arguments, *context, *tool, locale);
        }
        if (tool) {
            if (auto path = tool->getPath(arguments); path && !path->isEmpty()) {
                question.ruleContent = *path;
            } else if (modelCall.name == QStringLiteral("WebFetch")) {
                if (auto it = arguments.find("url"); it != arguments.end() && it->is_string()) {
                    const QUrl url(it->get<QString>(), QUrl::StrictMode);
                    if (url.isValid() && !url.host().isEmpty()) question.ruleContent = QStringLiteral("domain:") + url.host();
                }
            }
        }
        asked.push_back(std::move(question));
    }

    auto drain = executor.drain();
    co_await std::move(drain);
    log(QStringLiteral("  all ") + QString::number(response.toolCalls.size()) + QStringLiteral(" tools total ") +
        QString::number(timer.elapsed()) + QStringLiteral("ms (executor; safe-parallel + serial-writes + sibling-abort)"));
    queryCheckpoint(QStringLiteral("query_tool_execution_end"));

    // PostToolUse and PostToolUseFailure hooks of the executed calls.
    const HookEventBundle postHooks = bundle(HookEvent::postToolUse);
    const HookEventBundle failureHooks = bundle(HookEvent::postToolUseFailure);
    if (hooksAvailable() && (!postHooks.isEmpty() || !failureHooks.isEmpty())) {
        for (auto &entry : *results) {
            const ToolCall &call = entry.first;
            DispatchResult &result = entry.second;
            if (!executed.contains(call.id)) continue;
            const bool failed = !envelopeOk(result.data);
            const HookEventBundle &hooks = failed ? failureHooks : postHooks;
            if (hooks.isEmpty()) continue;
            const QString eventName = failed ? QStringLiteral("PostToolUseFailure") : QStringLiteral("PostToolUse");
            HookInputPtr input;
            if (failed) {
                auto failure = std::make_shared<PostToolUseFailureInput>();
                fillHookBase(*failure);
                QString error;
                if (auto it = result.data.find("message"); it != result.data.end() && !it->is_null())
                    error = it->is_string() ? it->get<QString>() : QString::fromStdString(it->dump());
                else if (auto it2 = result.data.find("error"); it2 != result.data.end() && !it2->is_null())
                    error = it2->is_string() ? it2->get<QString>() : QString::fromStdString(it2->dump());
                failure->error = error.isEmpty() ? QStringLiteral("Tool execution failed") : error;
                failure->toolInput = decodeArgumentMap(call.arguments);
                failure->toolName = call.name;
                failure->toolUseId = call.id;
                input = failure;
            } else {
                auto success = std::make_shared<PostToolUseInput>();
                fillHookBase(*success);
                success->toolResponse = result.data;
                success->toolInput = decodeArgumentMap(call.arguments);
                success->toolName = call.name;
                success->toolUseId = call.id;
                input = success;
            }
            auto dispatch = dispatchHooks(input, hooks, call.name, false);
            const AggregatedHookResult hookResult = co_await std::move(dispatch);
            if (hookResult.hasBlock()) {
                QString text = eventName + QLatin1Char(':') + call.name + QStringLiteral(" hook blocking error");
                if (!hookResult.blockingCommands.empty() && hookResult.blockingCommands.front())
                    text += QStringLiteral(" from command: \"") + *hookResult.blockingCommands.front() + QLatin1Char('"');
                text += QStringLiteral(": ") + (hookResult.blockingErrors.isEmpty() ? eventName + QStringLiteral(" hook blocked")
                                                                                    : hookResult.blockingErrors.first());
                append(metaUserMessage(systemReminder(text)));
            }
            if (!hookResult.additionalContexts.isEmpty()) {
                append(metaUserMessage(systemReminder(eventName + QLatin1Char(':') + call.name +
                                                      QStringLiteral(" hook additional context: ") +
                                                      hookResult.additionalContexts.join(QLatin1Char('\n')))));
            }
            if (hookResult.updatedMCPToolOutput && hookResult.updatedMCPToolOutput->is_object() &&
                call.name.startsWith(QStringLiteral("mcp__"))) {
                result.data = *hookResult.updatedMCPToolOutput;
            }
        }
    }

    // Snips.
    bool snipped = false;
    for (const auto &[call, result] : *results) {
        if (call.name != QStringLiteral("snip_tool") || !result.snipRemovedUuids || result.snipRemovedUuids->isEmpty())
            continue;
        QSet<QString> &set = service->snippedUuids();
        for (const QString &uuid : *result.snipRemovedUuids) set.insert(uuid);
        report(AgentSnipBoundaryEvent{*result.snipRemovedUuids, result.snipReason});
        if (isAiPromptLogEnabled()) {
            logLine(QStringLiteral("[TIMING][ai]   snip_tool boundary: ") + QString::number(result.snipRemovedUuids->size()) +
                    QStringLiteral(" uuid(s) marked (cumulative: ") + QString::number(set.size()) + QStringLiteral(")"));
        }
        snipped = true;
    }
    if (snipped) service->snipNudgeState().resetAnchor(*messages);

    // Questions.
    for (const AskedCall &question : asked) {
        report(AgentPermissionAskEvent{question.call.id, question.call.name, question.ask, question.explanation,
                                     question.ruleContent});
        auto input = std::make_shared<NotificationInput>();
        input->sessionId = sessionId();
        input->message = QStringLiteral("Permission required for ") + question.call.name;
        input->notificationType = QStringLiteral("permission_prompt");
        input->title = question.call.name;
        dispatchOutsideLoop(input, QStringLiteral("permission_prompt"));  // not awaited
    }

    // Call order.
    auto position = [&](const QString &id) {
        for (std::size_t i = 0; i < response.toolCalls.size(); ++i)
            if (response.toolCalls[i].id == id) return int(i);
        return 0;
    };
    std::stable_sort(results->begin(), results->end(),
                     [&](const auto &a, const auto &b) { return position(a.first.id) < position(b.first.id); });

    const QString projectId = config.projectIdProvider ? config.projectIdProvider() : QString();
    const QString userId = config.userIdProvider ? config.userIdProvider() : QString();
    for (const auto &entry : *results) {
        const ToolCall &call = entry.first;
        const DispatchResult &result = entry.second;
        const AiToolPtr tool = registry->lookup(call.name);
        QString content;
        if (envelopeOk(result.data)) {
            content = tool ? tool->formatToolResult(unwrapResultData(result.data)) : encodeToolResult(result.data);
            if (tool) {
                if (content.trimmed().isEmpty()) {
                    content = QStringLiteral("(") + call.name + QStringLiteral(" completed with no output)");
                } else {
                    auto spill = ToolResultSpiller::maybeSpill(content, tool->maxResultSizeChars(), projectId, call.id,
                                                               call.name, userId);
                    const ToolResultSpillDecision decision = co_await std::move(spill);
                    if (decision.spilled && decision.message) content = *decision.message;
                }
            }
        } else {
            content = encodeToolError(result.data, call.name);
        }
        appendToolResult(call, result.data, content);
        report(AgentToolResultMessageEvent{messages->back()});
    }

    for (const auto &[call, result] : *results) {
        if (result.extraMessages.empty()) continue;
        logLine(QStringLiteral("[skill-extraMessages] inject ") + QString::number(result.extraMessages.size()) +
                QStringLiteral(" msgs, first=") + QString::number(result.extraMessages.front().text.size()) +
                QStringLiteral(" chars"));
        for (const ExtraMessage &extra : result.extraMessages)
            append(std::make_shared<UserMessage>(service->extraToChatMessage(extra)));
    }

    if (!asked.empty()) {
        log(QStringLiteral("  permission gate: ") + QString::number(asked.size()) + QStringLiteral(" ask(s), ending turn"));
        co_return Step::finish(response.content);
    }
    if (stopped) {
        const QString suffix = stopReason ? QStringLiteral(": ") + *stopReason : QString();
        log(QStringLiteral("  PreToolUse hook stopped the turn") + suffix);
        report(AgentErrorEvent{QStringLiteral("Execution stopped by PreToolUse hook") + suffix});
        co_return Step::finish(response.content);
    }
    queryCheckpoint(QStringLiteral("query_recursive_call"));
    co_return Step::proceed(state.next(LoopContinue::NextTurn));
}

// -------------------------------------------------------------------------------------------

QueryLoop::QueryLoop(AiService *service, std::optional<QString> systemPrompt) : _turn(std::make_shared<Turn>()) {
    _turn->service = service;
    _turn->systemPrompt = std::move(systemPrompt);
}

QueryLoop::~QueryLoop() = default;

QCoro::Task<QString> QueryLoop::run(AgentEventSink onEvent, std::shared_ptr<MessageList> messages,
                                    std::shared_ptr<TurnCancelToken> cancelToken) {
    std::shared_ptr<Turn> turn = _turn;
    turn->onEvent = std::move(onEvent);
    turn->messages = messages;
    turn->cancel = std::move(cancelToken);
    const AiServiceConfig &config = turn->service->config();
    turn->maxIterations = config.maxIterations;
    turn->registry = config.toolRegistry;
    turn->personaId = turn->service->activePersonaId();

    queryCheckpoint(QStringLiteral("query_query_start"));
    turn->startMemoryAttachment();
    AgentEventSink sink = turn->onEvent;
    turn->progress = [sink](HookEvent, const QString &hookName, const QString &displayText,
                            std::optional<HookOutcome> outcome) {
        if (sink) sink(AgentHookProgressEvent{displayText.isEmpty() ? hookName : displayText, outcome});
    };

    QString result;
    std::exception_ptr failure;
    try {
        queryCheckpoint(QStringLiteral("query_setup_start"));
        auto instructions = turn->service->safeBuildInstructions();
        turn->instructions = co_await std::move(instructions);
        if (!turn->instructions.isEmpty())
            turn->log(QStringLiteral("    instructions: ") + QString::number(turn->instructions.size()) + QStringLiteral(" chars"));
        queryCheckpoint(QStringLiteral("query_setup_end"));

        LoopState state;
        state.messages = messages;
        while (true) {
            auto iteration = turn->iterate(state);
            Step step = co_await std::move(iteration);
            if (step.end) {
                result = *step.end;
                break;
            }
            state = *step.next;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    turn->endTurn();
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

}  // namespace tl
