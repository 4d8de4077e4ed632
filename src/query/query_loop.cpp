/*
 * Drives one user turn as a loop of model calls. Each iteration derives a request view from the
 * shared conversation, streams the answer, then either runs its tool calls, retries for a stated
 * reason, or ends the turn with a text. Iterations hand each other a LoopState by value, while the
 * conversation list, memory result and cancel token live in a shared Turn object. The view may be
 * the conversation list itself or a separate copy, so code that adds a message must know which one
 * it is touching. Success and failure both pass through the same end-of-turn cleanup before the
 * caller hears of them.
 */
#include "query/query_loop.h"

#include "query/other_device_turns.h"

#include "utils/permissions/auto_mode_classifier.h"
#include "services/agents/subagent_definition.h"
#include "utils/agent_turn_binding.h"

#include <QDateTime>
#include <QElapsedTimer>

#include "services/api/cc_message_packer.h"
#include "feature_flags.h"
#include "query/ai_service.h"
#include "query/command_queue.h"
#include "query/query_turn.h"
#include "query/turn_tool_calls.h"
#include "services/tool_calls/tool_call_pipeline.h"
#include "services/api/llm_exceptions.h"
#include "services/api/open_ai_client.h"
#include "services/api/varavavav_chat_client.h"
#include "services/compact/prompt_too_long_error.h"
#include "services/compact/snip_nudge_state.h"
#include "tools/snip_tool.h"
#include "services/debug/prompt_dump.h"
#include "services/state/session_cost_accumulator.h"
#include "tool_registry.h"
#include "utils/hooks/executors/async_hook_registry.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hooks_outside_loop.h"
#include "utils/messages.h"
#include "utils/query_profiler.h"
#include "utils/tool_result_format.h"

namespace tl {

namespace {

// Feeds the log line written when packing yields nothing. Roles other than tool and user fall into
// the default branch and print as assistant, so a history of prompt, answer and tool result reads
// "user,assistant,tool".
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

// Text of the exception packRequest throws when the packer yields zero messages.
const QString kEmptyHistory = QStringLiteral(
    "Cannot send request: conversation history contains no valid messages (all were empty or malformed). Try "
    "starting a new chat.");

// Keeps log lines short: a query of 41 characters or more becomes its first 40 plus an ellipsis,
// one of exactly 40 stays whole.
QString cutQuery(const QString &query) {
    return query.size() > 40 ? query.left(40) + QStringLiteral("…") : query;
}

}  // namespace

// Classifies an error by searching its lower-cased text, and the first group that matches wins, so
// the order of the tests is part of the result. A text holding both "429" and "503" is a
// rate_limit, because that test comes before the server one. The kind is also what modelCallFailed
// passes as the match value for the StopFailure hooks.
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

// Endpoints spell the token-limit stop differently, so four spellings are accepted in any letter
// case. An empty reason, as left by a stream that was broken off, is not a length stop.
bool QueryLoop::isLengthFinish(const QString &finishReason) {
    const QString reason = finishReason.toLower();
    return reason == QStringLiteral("length") || reason == QStringLiteral("max_tokens") ||
           reason == QStringLiteral("max_output_tokens") || reason == QStringLiteral("output_token_limit");
}


// Without a provider the id is an empty string, not an error; hook inputs and stream options then
// carry that empty id.
QString QueryLoop::Turn::sessionId() const {
    return service->config().sessionIdProvider ? service->config().sessionIdProvider() : QString();
}

std::optional<TlPermissionContext> QueryLoop::Turn::permissionContext() const {
    const auto &provider = service->config().permissionContextProvider;
    std::optional<TlPermissionContext> context = provider ? provider() : std::nullopt;
    // The auto-mode classifier judges a call against this turn's conversation.
    if (context && context->autoModeClassifier && messages) {
        // Held weakly so that a classifier kept beyond the turn does not keep the conversation
        // alive. Once the list is gone the source yields an empty transcript. While it lives, the
        // list is read at the moment of judging, so messages added since this context was built
        // are seen.
        std::weak_ptr<MessageList> transcript = messages;
        context->autoModeClassifier = context->autoModeClassifier->withMessageSource([transcript] {
            const auto list = transcript.lock();
            return list ? *list : MessageList{};
        });
    }
    return context;
}

// Both the dispatcher and the registry are needed before any hook can run. Call this before
// dispatchHooks, which uses the dispatcher without testing it.
bool QueryLoop::Turn::hooksAvailable() const {
    return service->config().hookDispatcher && service->config().hookRegistryRef;
}

// Yields an empty bundle when hooks are not configured, so callers can go by isEmpty() without a
// separate null case.
HookEventBundle QueryLoop::Turn::bundle(HookEvent event) const {
    if (!hooksAvailable()) return {};
    return service->config().hookRegistryRef(event, sessionId());
}

void QueryLoop::Turn::fillHookBase(HookInput &input) const {
    input.sessionId = sessionId();
    const std::optional<TlPermissionContext> context = permissionContext();
    const auto &projectRoot = service->config().projectRootProvider;
    // The project root is the fallback working directory; a non-empty shell directory from the
    // permission context replaces it just below. With neither, cwd stays unset.
    input.cwd = projectRoot ? projectRoot() : std::nullopt;
    if (context) {
        input.permissionMode = permissionModeWireName(context->mode);
        if (!context->shellCwd.isEmpty()) input.cwd = context->shellCwd;
    }
    input.transcriptPath = transcriptPathFor(input.sessionId);
}

// Runs the three hook groups of a bundle and reports their system messages and non-blocking errors
// as events. Blocks and stop requests are left in the returned result, because what they mean
// differs between the post-sampling check and the stop hooks.
QCoro::Task<AggregatedHookResult> QueryLoop::Turn::dispatchHooks(HookInputPtr input, HookEventBundle hooks,
                                                                  QString matchQuery, bool withRequestPrompt) const {
    HookDispatchOptions options;
    options.progressListener = progress;
    // Passed for stop hooks but not for post-sampling hooks, as the two callers' last argument
    // shows.
    if (withRequestPrompt) options.requestPrompt = service->requestPrompt;
    auto task = service->config().hookDispatcher->dispatch(std::move(input), hooks.internal, matchQuery, hooks.plugin,
                                                           hooks.user, options);
    AggregatedHookResult result = co_await std::move(task);
    for (const QString &text : result.systemMessages) report(AgentErrorEvent{text});
    for (const QString &text : result.nonBlockingErrors) report(AgentErrorEvent{QStringLiteral("Hook error: ") + text});
    co_return result;
}

// ---- Setup and end ----

void QueryLoop::Turn::startMemoryAttachment() {
    // Query and tool names are read from the conversation here, before the first iteration adds
    // anything to it. A blank query starts no build, which leaves memory->ready as it was and
    // makes the later injection a no-op.
    const QString query = AiService::extractMemoryQuery(*messages);
    const QStringList recent = AiService::recentToolNames(*messages);
    if (query.trimmed().isEmpty()) return;
    if (cancel) {
        AbortSignalPtr signal = memorySignal;
        // The listener captures its own reference to the signal and not the Turn, so cancelling
        // the token after the turn has gone touches nothing that was freed.
        cancel->signal()->addAbortListener([signal] { signal->abort(); });
    }
    // Started and not awaited; it never fails (the builder swallows errors).
    buildMemory(service, memory, recent, memorySignal, query);
}

// Nobody awaits this coroutine, so it takes what it needs as arguments instead of reading members:
// the shared Memory block stays valid even if the Turn is destroyed while the build is suspended.
// The service is a plain pointer, which is why turnOver must be tested before it is used again.
QCoro::Task<void> QueryLoop::Turn::buildMemory(AiService *service, std::shared_ptr<Memory> memory, QStringList recent,
                                               AbortSignalPtr signal, QString query) {
    auto task = service->safeBuildMemoryAttachment(recent, signal, query);
    MemoryAttachment result = co_await std::move(task);
    if (memory->turnOver) co_return;  // too late for this turn, and its service may be gone
    memory->result = result;
    // Set after the result is stored; injectMemoryIfReady reads the result as soon as this flag is
    // true.
    memory->ready = true;
    if (!result.text.isEmpty()) {
        service->log(QStringLiteral("    memory attachment: ") + QString::number(result.text.size()) +
                     QStringLiteral(" chars (query=\"") + cutQuery(query) + QStringLiteral("\")"));
    }
}

// Polled at the start of an iteration, so a slow build never delays the model: if it is not ready
// for the first call, the text goes into a later one. The injected flag keeps it to one insertion
// per Memory block.
void QueryLoop::Turn::injectMemoryIfReady() {
    if (!memory->ready || memory->injected) return;
    if (!memory->result.text.isEmpty()) {
        auto message = metaUserMessage(systemReminder(memory->result.text));
        append(message);
        report(AgentMetaMessageEvent{message});
    }
    // Runs even when the text is empty, and after the message was appended, so a result the turn
    // never picked up is not committed.
    if (memory->result.commit) memory->result.commit();
    memory->injected = true;
}

void QueryLoop::Turn::endTurn() {
    // Set before the abort: if aborting wakes the memory build at once, the build already sees
    // that the turn is over and leaves without touching the service.
    memory->turnOver = true;
    memorySignal->abort();
    // A loop given its own system prompt skips this part, so it neither unbinds the snip tool nor
    // closes the query profile, both of which are reached through shared state.
    if (!systemPrompt) {
        // The snip tool's ids are those of this turn's requests: the list they were read from
        // goes with the turn instead of keeping a closed conversation until the next one.
        if (auto snip = std::dynamic_pointer_cast<SnipTool>(registry->lookup(QStringLiteral("snip_tool"))))
            snip->bindLookup({});
        queryCheckpoint(QStringLiteral("query_end"));
        logQueryProfileReport();
    }
}


// Builds the list of messages for one request by narrowing the conversation in steps: the
// compaction cutoff, then snipped messages, then turns open on another device, then an optional
// reminder. The conversation itself is not changed. If no step applies, the returned pointer is
// the conversation list itself and not a copy, which drainQueuedInput tests for.
std::shared_ptr<MessageList> QueryLoop::Turn::requestView() {
    queryCheckpoint(QStringLiteral("query_autocompact_start"));
    const std::size_t cutoff = compactCutoffIndex(*messages);
    // The cutoff is the index of the first message kept: with 10 messages and a cutoff of 4, the
    // view holds the last 6. A cutoff of 0 shares the list instead of copying it.
    std::shared_ptr<MessageList> view =
        cutoff >= 1 ? std::make_shared<MessageList>(messages->begin() + qsizetype(cutoff), messages->end()) : messages;
    queryCheckpoint(QStringLiteral("query_autocompact_end"));

    const QSet<QString> &snipped = service->snippedUuids();
    if (!snipped.isEmpty()) {
        queryCheckpoint(QStringLiteral("query_snip_start"));
        auto filtered = std::make_shared<MessageList>();
        for (const MessagePtr &message : *view)
            if (!snipped.contains(message->uuid)) filtered->push_back(message);
        // Counts what this request loses, which can be less than the session total in the log: a
        // snipped message that already lies before the cutoff is not in the view to be filtered.
        const std::size_t removed = view->size() - filtered->size();
        view = filtered;
        if (removed > 0) {
            log(QStringLiteral("  snip projection: filtered ") + QString::number(removed) +
                QStringLiteral(" entry(ies) (total snipped this session: ") + QString::number(snipped.size()) +
                QStringLiteral(")"));
        }
        queryCheckpoint(QStringLiteral("query_snip_end"));
    }

    // A turn another device is still answering is its own: this request neither answers it
    // again nor continues it.
    if (const QSet<QString> elsewhere = otherDevicesOpenTurns(*view, service->deviceId); !elsewhere.isEmpty()) {
        // Filtered into a new list because the view may still be the conversation, where the other
        // device's messages have to remain.
        auto own = std::make_shared<MessageList>();
        for (const MessagePtr &message : *view)
            if (!elsewhere.contains(message->uuid)) own->push_back(message);
        view = own;
        log(QStringLiteral("  left out ") + QString::number(elsewhere.size()) +
            QStringLiteral(" message(s) of a turn another device is answering"));
    }

    // The snip tool resolves exactly the ids this request shows the model.
    if (auto snip = std::dynamic_pointer_cast<SnipTool>(registry->lookup(QStringLiteral("snip_tool")))) {
        // The list as sent: messages the loop adds to the view later were not shown with their ids.
        snip->bindLookup([shown = MessageList(*view)] { return DefaultMessagePacker::buildShortIdMap(shown); });
        // Called after bindLookup on each request, since the view, and with it the set of ids
        // shown, can change between iterations.
        snip->bindCurrentTurnUuids();
    }
    if (registry->lookup(QStringLiteral("snip_tool")) && service->snipNudgeState().shouldNudgeForSnips(*view)) {
        log(QStringLiteral("  snip nudge: injecting reminder (history~") + QString::number(view->size()) +
            QStringLiteral(" msgs)"));
        // Copied before the reminder is added, so the nudge reaches the model for this one request
        // and is never stored in the conversation. The snip lookup was bound earlier, so the
        // reminder is not among the ids it resolves.
        auto nudged = std::make_shared<MessageList>(*view);
        nudged->push_back(metaUserMessage(systemReminder(QStringLiteral(
            "Your conversation has grown — if some earlier turns are no longer relevant, you MAY invoke "
            "`snip_tool` with their `[id:xxxxxxxx]` ids to drop them from your context. Use sparingly; original "
            "entries remain visible to the user."))));
        view = nudged;
    }
    return view;
}

// Lets input typed while the turn runs reach the model at the next iteration instead of waiting
// for the turn to end. The view is taken by reference because it may have to be replaced by a
// longer copy.
void QueryLoop::Turn::drainQueuedInput(std::shared_ptr<MessageList> &view) {
    std::shared_ptr<CommandQueue> queue = service->commandQueue();
    std::vector<QueuedCommandPtr> taken;
    for (const QueuedCommandPtr &command : queue->getCommandsByMaxPriority()) {
        // Shell commands and slash commands stay in the queue, as they are not text for the model.
        // The test trims first, so "  /name" is left behind as well.
        if (command->mode == CommandMode::bash) continue;
        if (command->value.trimmed().startsWith(QLatin1Char('/'))) continue;
        taken.push_back(command);
    }
    if (taken.empty()) return;
    // Removed as one batch before conversion; a command left here would be injected again at the
    // next iteration.
    queue->remove(taken);
    MessageList drained;
    for (const QueuedCommandPtr &command : taken) {
        // A ready-made message is used as it is, keeping its uuid and content; otherwise one is
        // built from the command's text and meta flag.
        if (command->message) {
            drained.push_back(command->message);
        } else {
            auto message = std::make_shared<UserMessage>(command->value);
            message->isMeta = command->isMeta;
            drained.push_back(message);
        }
    }
    // When both pointers name the same list, one insertion serves both, and a second would show
    // the model each message twice. Otherwise the conversation and the view each need the
    // messages, and the view gets them in a fresh copy.
    const bool viewIsConversation = view == messages;
    for (const MessagePtr &message : drained) messages->push_back(message);
    if (!viewIsConversation) {
        auto widened = std::make_shared<MessageList>(*view);
        widened->insert(widened->end(), drained.begin(), drained.end());
        view = widened;
    }
    // The event carries user messages only; a queued message of another type is added to the
    // conversation without one.
    for (const MessagePtr &message : drained)
        if (message->as<UserMessage>()) report(AgentUserInputEvent{message});
    log(QStringLiteral("  mid-turn drain: injected ") + QString::number(drained.size()) +
        QStringLiteral(" queued command(s)"));
}

// Compares an attachment with the most recent one of its type, not with all earlier ones. For
// contents A, B, A of the same type the second A is appended, since the latest is B; for A, A the
// second is dropped.
bool QueryLoop::Turn::isDuplicateAttachment(const Attachment &attachment) const {
    // These types are repeated even when unchanged, so they skip the comparison.
    static const QSet<QString> alwaysAppended{QStringLiteral("task_reminder"), QStringLiteral("plan_mode"),
                                              QStringLiteral("plan_mode_reentry"), QStringLiteral("plan_mode_exit")};
    const QString type = attachment.type();
    if (alwaysAppended.contains(type)) return false;
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
        const auto *previous = (*it)->as<AttachmentMessage>();
        if (!previous || previous->attachment.type() != type) continue;
        // Equality is that of the serialized JSON, so a difference in any serialized field counts
        // as a new attachment.
        return QString::fromStdString(previous->attachment.toJson().dump()) ==
               QString::fromStdString(attachment.toJson().dump());
    }
    return false;
}

void QueryLoop::Turn::appendAttachments() {
    // Built from the whole conversation after queued input was drained, so attachments can take
    // account of messages that arrived in this iteration.
    const std::vector<Attachment> attachments = service->buildAttachments(*messages);
    if (attachments.empty()) return;
    log(QStringLiteral("    attachments: ") + QString::number(attachments.size()) + QStringLiteral(" blocks"));
    for (const Attachment &attachment : attachments) {
        if (isDuplicateAttachment(attachment)) continue;
        append(std::make_shared<AttachmentMessage>(attachment));
    }
}

// ---- The model call ----

void QueryLoop::Turn::dumpPrompt(const std::function<Json()> &buildRequest) const {
    // The request comes as a callback so that its JSON, which repeats the whole history, is not
    // built unless prompt logging is on.
    if (!isAiPromptLogEnabled()) return;
    const Json request = buildRequest();
    Json record = Json::object();
    record["timestamp"] = QDateTime::currentDateTime().toString(Qt::ISODateWithMs);
    const std::optional<AiModel> model = service->activeModel();
    record["model_id"] = model ? model->id : QString();
    record["model_name"] = model ? model->displayName : QString();
    // Copied last, so a request key with the same name as one set above replaces it.
    for (auto it = request.begin(); it != request.end(); ++it) record[it.key()] = it.value();
    const QString userId = service->config().userIdProvider ? service->config().userIdProvider() : QString();
    PromptDump::dump(record, userId);
}

// Folds the event stream into one response while passing text and reasoning on as they arrive.
// Tool calls are collected and not started here; they run after the whole answer has been checked
// and appended.
QCoro::Task<LlmResponse> QueryLoop::Turn::consumeStream(QCoro::AsyncGenerator<LlmStreamEvent> stream) const {
    LlmResponse response;
    QString text;
    QString reasoning;
    bool sawReasoning = false;
    bool first = true;
    auto it = co_await stream.begin();
    while (it != stream.end()) {
        // Leaves with what has arrived so far. The finish reason and raw body come with the done
        // event, so after a break they keep their defaults, and iterate tests for cancellation
        // again before it looks at the finish reason.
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
    // Left unset when the model sent no reasoning text, which keeps absent reasoning distinct from
    // an empty string.
    if (sawReasoning && !reasoning.isEmpty()) response.reasoningContent = reasoning;
    co_return response;
}

// Collects the tools visible under the current filter in three forms: a set of names for the
// system prompt, an ordered list for the prompt dump, and the schemas for the request.
QueryLoop::Turn::ToolSchemas QueryLoop::Turn::toolSchemas() const {
    const AiServiceConfig &config = service->config();
    queryCheckpoint(QStringLiteral("query_tool_schema_build_start"));
    const ToolFilterContext filter =
        (config.toolFilterContextProvider ? config.toolFilterContextProvider() : std::nullopt).value_or(ToolFilterContext{});
    const std::vector<AiToolPtr> visible = registry->visibleTools(filter);
    ToolSchemas tools;
    for (const AiToolPtr &tool : visible) {
        tools.names.insert(tool->name());
        tools.nameList << tool->name();
    }
    // A deferred tool is sent as a stub until its name appears here, then in full. Its name is
    // listed either way, so the prompt and the dump do not depend on discovery.
    const QSet<QString> discovered = config.discoveredToolNamesProvider ? config.discoveredToolNamesProvider() : QSet<QString>();
    // With no visible tool the schemas stay unset instead of becoming an empty array;
    // streamRequest then passes a null JSON value.
    if (!visible.empty()) {
        tools.schemas = Json::array();
        for (const AiToolPtr &tool : visible)
            tools.schemas->push_back(tool->isDeferred() && !discovered.contains(tool->name()) ? tool->toDeferredStubSchema()
                                                                                               : tool->toOpenAiSchema());
    }
    queryCheckpoint(QStringLiteral("query_tool_schema_build_end"));
    return tools;
}

MessageList QueryLoop::Turn::buildRequest(std::shared_ptr<MessageList> view) const {
    // Asks for the finished asynchronous hook answers at the last moment before sending, so that
    // those arriving while the view was built still make this request. They follow the history, in
    // the order drained.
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
    // The instructions go in front of the history in the request alone. They are added anew for
    // each call and never enter the view or the conversation, so neither snipping nor compaction
    // can drop them.
    if (!instructions.isEmpty()) {
        request.push_back(metaUserMessage(systemReminder(
            QStringLiteral("As you answer the user's questions, you can use the following context:\n# instructions\n") +
            instructions +
            QStringLiteral("\n\nIMPORTANT: this context may or may not be relevant to your tasks. You should not "
                           "respond to this context unless it is highly relevant to your task."))));
    }
    request.insert(request.end(), view->begin(), view->end());
    return request;
}

QCoro::Task<LlmResponse> QueryLoop::Turn::callLlm(std::shared_ptr<MessageList> view, std::optional<qint64> cap) {
    const ToolSchemas tools = toolSchemas();
    // A fixed prompt is used as given; otherwise it is rebuilt for each call from the names of the
    // tools now visible, so it follows changes in the tool set.
    const QString prompt = systemPrompt ? *systemPrompt : service->buildSystemPrompt(tools.names).text();
    // Recorded before the call because later steps of the same iteration read them: bindAgentTool
    // hands both to a forked sub-agent, and memory extraction takes the prompt.
    service->lastSystemPrompt = prompt;
    service->lastToolSchemas = tools.schemas;
    const MessageList request = buildRequest(view);
    // The streaming coroutine receives references to the request, prompt and tools, which live in
    // this frame. They stay valid because this function awaits it to the end before returning.
    auto stream = streamRequest(request, prompt, tools, cap);
    LlmResponse response = co_await std::move(stream);
    co_return response;
}

/// The request in the wire form of the endpoint's protocol.
struct QueryLoop::Turn::PackedRequest {
    // Just one of the two members is filled, chosen by whether the endpoint has an OpenAI client.
    OpenAiWire openAiMessages;
    VaravavavPack pack;
};

// Converts the history to the endpoint's protocol and refuses to send an empty one. Both branches
// count the messages the packer produced, since a non-empty history can still pack to nothing.
QCoro::Task<QueryLoop::Turn::PackedRequest> QueryLoop::Turn::packRequest(const ChatEndpoint &endpoint,
                                                                         const MessageList &request,
                                                                         const QString &prompt) const {
    const bool openAi = bool(endpoint.openAiClient);
    const QString packLabel = openAi ? QStringLiteral("packOpenAi") : QStringLiteral("packVaravavav");
    queryCheckpoint(QStringLiteral("query_message_normalization_start"));
    QElapsedTimer packTimer;
    packTimer.start();
    PackedRequest packed;
    qsizetype packedCount = 0;
    if (openAi) {
        auto packTask = endpoint.packer->packOpenAiWire(request);
        OpenAiWire messages = co_await std::move(packTask);
        // Counted before the system message is put in front and before the wire is moved. An empty
        // history with a system prompt thus gives 0 and is refused, although the wire would hold
        // one message.
        packedCount = messages.count;
        packed.openAiMessages = prompt.isEmpty() ? std::move(messages)
                                                 : messages.withFirst(Json{{"role", "system"}, {"content", prompt}});
    } else {
        auto packTask = endpoint.packer->packVaravavavWire(request);
        packed.pack = co_await std::move(packTask);
        packedCount = packed.pack.messageCount();
    }
    log(QStringLiteral("    ") + packLabel + QLatin1Char(' ') + QString::number(packTimer.elapsed()) +
        QStringLiteral("ms (msgs=") + QString::number(packedCount) + QStringLiteral(", history=") +
        QString::number(request.size()) + QStringLiteral(")"));
    queryCheckpoint(QStringLiteral("query_message_normalization_end"));
    if (packedCount == 0) {
        log(QStringLiteral("    ! ") + packLabel + QStringLiteral(" produced zero messages; history roles=") +
            roleNames(request));
        // Raised here, before any network traffic; it reaches iterate's catch like a failed call
        // and is reported through modelCallFailed.
        throw LlmProtocolException(kEmptyHistory);
    }
    co_return packed;
}

QCoro::Task<LlmResponse> QueryLoop::Turn::streamRequest(const MessageList &request, const QString &prompt,
                                                        const ToolSchemas &tools, std::optional<qint64> cap) {
    const AiServiceConfig &config = service->config();
    const ChatEndpointPtr endpoint = service->activeEndpoint();
    // Own references keep the client alive across the suspensions below. If the endpoint has both
    // clients, the OpenAI one is used.
    std::shared_ptr<OpenAiClient> openAi = endpoint->openAiClient;
    std::shared_ptr<VaravavavChatClient> varavavav = endpoint->varavavavClient;
    if (!openAi && !varavavav) throw StateError(QStringLiteral("AiService has no chat client configured."));
    if (!endpoint->packer) throw StateError(QStringLiteral("AiService has no message packer configured."));

    ChatStreamOptions options;
    options.cost = config.costAccumulator.get();
    // Unset in ordinary iterations; iterate fills it for the retry that follows an escalation.
    options.maxTokens = cap;
    options.sessionId = sessionId();
    options.signal = cancelSignal();
    options.tools = tools.schemas ? *tools.schemas : Json();
    options.usageKind = config.usageKind;

    auto packing = packRequest(*endpoint, request, prompt);
    PackedRequest packed = co_await std::move(packing);

    QElapsedTimer streamTimer;
    streamTimer.start();
    LlmResponse response;
    if (openAi) {
        // Dumped before the call because the messages are moved into the client right after and
        // could not be read any more.
        dumpPrompt([&] {
            return Json{{"client", "openai"}, {"messages", packed.openAiMessages.json()}, {"tool_names", tools.nameList}};
        });
        queryCheckpoint(QStringLiteral("query_api_request_sent"));
        auto consume = consumeStream(openAi->chatCompletionStream(std::move(packed.openAiMessages), options));
        response = co_await std::move(consume);
    } else {
        // This protocol takes the system prompt apart from the messages, as blocks; an empty
        // prompt gives an empty list and not one empty block.
        QStringList systemBlocks;
        if (!prompt.isEmpty()) systemBlocks << prompt;
        dumpPrompt([&] {
            return Json{{"client", "varavavav"},
                        {"cacheable_system_blocks", systemBlocks},
                        {"system", nullptr},
                        {"messages", packed.pack.messagesJson()},
                        {"tool_names", tools.nameList}};
        });
        queryCheckpoint(QStringLiteral("query_api_request_sent"));
        // The prompt travels in systemBlocks, so the pack's own system field is cleared and cannot
        // send a second one.
        packed.pack.system.reset();
        auto consume = consumeStream(varavavav->chatCompletionStream(std::move(packed.pack), systemBlocks, options));
        response = co_await std::move(consume);
    }
    const QString protocol = openAi ? QStringLiteral("openai") : QStringLiteral("varavavav");
    log(QStringLiteral("    http(") + protocol + QStringLiteral(") stream ") + QString::number(streamTimer.elapsed()) +
        QStringLiteral("ms") + (cap ? QStringLiteral(" · cap=") + QString::number(*cap) : QString()));
    co_return response;
}

// ---- One iteration ----

QCoro::Task<TurnStep> QueryLoop::Turn::iterate(LoopState state) {
    if (cancelled()) {
        log(QStringLiteral("  turn interrupted by user (iteration boundary)"));
        co_return TurnStep::finish(QString());
    }
    injectMemoryIfReady();
    // The limit itself is still allowed: with a maximum of 5, the round with turnCount 5 runs and
    // the one with 6 ends the turn, returning the marker text instead of an answer.
    if (maxIterations && state.turnCount > *maxIterations) {
        report(AgentMaxIterationsEvent{});
        co_return TurnStep::finish(QString::fromLatin1(kAgentMaxIterations));
    }
    report(AgentIterationStartEvent{state.transition});
    report(AgentThinkingEvent{});

    std::shared_ptr<MessageList> view = requestView();
    drainQueuedInput(view);
    appendAttachments();

    const std::optional<AiModel> model = service->activeModel();
    std::optional<qint64> cap;
    // The larger limit holds just for the round directly after an escalation; later rounds go back
    // to sending no cap.
    if (state.transition == LoopContinue::MaxOutputTokensEscalate && model) cap = model->maxOutputTokensEscalated;

    QElapsedTimer timer;
    // Started before callLlm, so the logged time covers building and packing the request as well
    // as the stream.
    timer.start();
    LlmResponse response;
    std::exception_ptr failure;
    try {
        auto call = callLlm(view, cap);
        response = co_await std::move(call);
    } catch (...) {
        // Kept for later because C++ does not allow co_await inside a catch handler, and recovery
        // has to await the compaction.
        failure = std::current_exception();
    }
    if (failure) {
        auto failed = modelCallFailed(state, failure);
        TurnStep step = co_await std::move(failed);
        co_return step;
    }
    logResponse(state, response, timer.elapsed());

    auto assistant = std::make_shared<AssistantMessage>(buildAssistantMessage(response, personaId));
    auto check = postSamplingCheck(state, assistant, response);
    std::optional<TurnStep> rejected = co_await std::move(check);
    // A value means the hooks rejected the answer: it is not run as a normal answer, and the step
    // says whether to try again or end.
    if (rejected) co_return *rejected;

    append(assistant);
    report(AgentAssistantMessageEvent{assistant});
    if (!response.content.isEmpty()) report(AgentMessageEvent{response.content});
    // Done after the append, so a forked sub-agent's copy of the conversation includes this
    // answer, and before the tool calls that may start one.
    bindAgentTool(assistant);

    // Tested before the length and tool branches, so a cancelled turn neither asks for more output
    // nor starts a tool.
    if (cancelled()) co_return interruptedAfterStream(response);
    if (QueryLoop::isLengthFinish(response.finishReason)) co_return lengthStop(state, response);
    // Placed after the length test: an answer cut at the token limit does not get its tool calls
    // run, as they may be incomplete.
    if (!response.toolCalls.empty()) {
        auto tools = runToolCalls(state, response);
        TurnStep step = co_await std::move(tools);
        co_return step;
    }
    auto stop = afterNoToolCalls(state, response);
    TurnStep step = co_await std::move(stop);
    co_return step;
}

/// A failed model call: a prompt that is too long is compacted and retried once; anything else
/// is reported (and told to the StopFailure hooks) and rethrown.
QCoro::Task<TurnStep> QueryLoop::Turn::modelCallFailed(const LoopState &state, std::exception_ptr failure) {
    const QString text = errorText(failure);
    // The flag limits this to one forced compaction; a second too-long error while it is set takes
    // the reporting path below. A token budget continuation clears it, which allows one more.
    if (isPromptTooLongError(failure) && !state.hasAttemptedReactiveCompact) {
        log(QStringLiteral("  reactive autoCompact: caught ") + text + QStringLiteral(", forcing compact + retry"));
        auto compact = service->maybeAutoCompact(messages, onEvent, true);
        co_await std::move(compact);
        LoopStateChanges changes;
        changes.hasAttemptedReactiveCompact = true;
        // Nothing of the failed round is reused: the next iteration takes a new view of the
        // compacted conversation.
        co_return TurnStep::proceed(state.next(LoopContinue::ReactiveCompactRetry, changes));
    }
    auto input = std::make_shared<StopFailureInput>();
    input->sessionId = sessionId();
    input->transcriptPath = transcriptPathFor(input->sessionId);
    input->error = hookErrorKind(text);
    input->errorDetails = text;
    const QString kind = input->error;
    // A failed turn must not wait for its hooks, so they run detached. The kind is copied out
    // beforehand and serves as the match value.
    dispatchOutsideLoop(config().hookDispatcher, input, kind);  // not awaited
    report(AgentErrorEvent{text});
    // Travels out of iterate to run, which cleans up the turn and throws it on to the caller.
    std::rethrow_exception(failure);
}

void QueryLoop::Turn::logResponse(const LoopState &state, const LlmResponse &response, qint64 elapsedMs) {
    const QString reasoning = response.reasoningContent.value_or(QString());
    // The round number is printed from zero, so turnCount 1 is logged as iter#0. The history
    // length does not yet include this answer.
    log(QStringLiteral("iter#") + QString::number(state.turnCount - 1) + QStringLiteral(" LLM call ") +
        QString::number(elapsedMs) + QStringLiteral("ms · history=") + QString::number(messages->size()) +
        QStringLiteral(" · finish=") + response.finishReason + QStringLiteral(" · contentLen=") +
        QString::number(response.content.size()) + QStringLiteral(" · thinkingLen=") + QString::number(reasoning.size()) +
        QStringLiteral(" · toolCalls=") + QString::number(response.toolCalls.size()));

    // A response without usage, such as an interrupted one, leaves the figures of the previous
    // call in place.
    if (auto usage = response.raw.find("usage"); usage != response.raw.end()) {
        if (auto snapshot = UsageSnapshot::fromRawUsage(*usage)) {
            service->lastUsage = snapshot;
            // The length before the answer is appended: with 7 messages sent or stored so far the
            // index is 7, the slot an accepted answer takes next. It marks how far the
            // conversation had come when the usage was measured.
            service->lastUsageIndex = int(messages->size());
        }
    }
}

/// The user stopped the turn while the answer streamed: every call it asked for is answered
/// as interrupted and none runs.
TurnStep QueryLoop::Turn::interruptedAfterStream(const LlmResponse &response) {
    // A tool call without a result would leave the conversation malformed for the next request, so
    // each gets an interrupted result under its own id.
    for (const ToolCall &call : response.toolCalls) {
        const Json envelope = interruptedEnvelope();
        appendToolResult(call, envelope, encodeToolResult(envelope));
        report(AgentToolResultEvent{call.id, envelope});
    }
    log(QStringLiteral("  turn interrupted by user (mid-stream, ") + QString::number(response.toolCalls.size()) +
        QStringLiteral(" tool call(s) not executed)"));
    return TurnStep::finish(response.content);
}

// Handles an answer cut at the token limit. It first discards the answer and retries once with the
// model's larger limit, if there is one. After that it keeps the partial answer and asks the model
// to carry on, up to three times, and then stops with an error event.
TurnStep QueryLoop::Turn::lengthStop(const LoopState &state, const LlmResponse &response) {
    const std::optional<AiModel> model = service->activeModel();
    const std::optional<qint64> escalated = model ? model->maxOutputTokensEscalated : std::nullopt;
    auto removeAppended = [&] {
        // Takes back the answer iterate has just appended. This is right only while that answer is
        // the last message, so nothing may be appended between the two.
        if (!messages->empty()) messages->pop_back();
    };
    // Call only when the model has an escalated limit, since the value is read without a test. The
    // cut answer goes first, so the retry sees the same history and writes the answer afresh.
    auto escalate = [&](const QString &why) {
        removeAppended();
        log(QStringLiteral("  max_output_tokens escalate → ") + QString::number(*escalated) + why);
        LoopStateChanges changes;
        changes.hasAttemptedEscalate = true;
        return TurnStep::proceed(state.next(LoopContinue::MaxOutputTokensEscalate, changes));
    };
    const QString reasoning = response.reasoningContent.value_or(QString());
    // With reasoning alone there is no text to resume from, so a "resume" message would have
    // nothing to follow. This case escalates if it still can and otherwise ends the turn with an
    // empty text.
    if (!reasoning.isEmpty() && response.content.isEmpty() && response.toolCalls.empty()) {
        log(QStringLiteral("  max_output_tokens hit but only thinking content (") + QString::number(reasoning.size()) +
            QStringLiteral(" chars) was produced; no content or tools to resume → escalate or stop"));
        if (!escalated || state.hasAttemptedEscalate) return TurnStep::finish(response.content);
        return escalate(QStringLiteral(" (thinking-only guard)"));
    }
    if (escalated && !state.hasAttemptedEscalate) return escalate(QStringLiteral(" (no resume inject)"));
    // The count is of resumes already requested: at 2 the next one is logged as 3/3, and at 3 the
    // turn ends. The partial answers stay in the conversation.
    if (state.maxOutputTokensRecoveryCount >= 3) {
        report(AgentErrorEvent{QStringLiteral("模型输出多次达到长度上限，已停止本轮。")});
        return TurnStep::finish(response.content);
    }
    const int n = state.maxOutputTokensRecoveryCount + 1;
    // The cut answer stays in front of this message, which is what lets the model pick up where it
    // stopped.
    append(metaUserMessage(QStringLiteral(
        "[max_output_tokens reached] Output token limit hit. Resume directly — no apology, no recap of what you were "
        "doing. Pick up mid-thought if that is where the cut happened. Break remaining work into smaller pieces.")));
    log(QStringLiteral("  max_output_tokens recovery attempt ") + QString::number(n) + QStringLiteral("/3"));
    LoopStateChanges changes;
    changes.maxOutputTokensRecoveryCount = n;
    return TurnStep::proceed(state.next(LoopContinue::MaxOutputTokensRecovery, changes));
}

// Lets hooks veto an answer before it enters the conversation. An empty result means go on;
// otherwise the step either retries with the hook's reason or, after too many blocks, ends the
// turn.
QCoro::Task<std::optional<TurnStep>> QueryLoop::Turn::postSamplingCheck(const LoopState &state, MessagePtr assistant,
                                                                     const LlmResponse &response) {
    const HookEventBundle hooks = bundle(HookEvent::postSampling);
    if (!hooksAvailable() || hooks.isEmpty()) co_return std::nullopt;
    auto input = std::make_shared<PostSamplingInput>();
    fillHookBase(*input);
    input->assistantText = assistant->content();
    // Leaves out the answer under review, which is handed over separately as it has not been
    // appended yet.
    input->historyLength = qint64(messages->size());
    input->assistantMessage = assistant;
    input->history = messages;
    input->readFileState = service->config().readFileState;
    auto dispatch = dispatchHooks(input, hooks, QString(), false);
    const AggregatedHookResult result = co_await std::move(dispatch);
    if (!result.hasBlock()) co_return std::nullopt;

    const QString hookName = result.blockingHookName.value_or(QStringLiteral("unknown_post_sampling_hook"));
    // The first blocking error is the one quoted; a hook that blocks without a text gets a generic
    // reason, so the model still learns which hook refused.
    const QString reason = result.blockingErrors.isEmpty()
                               ? QStringLiteral("[") + hookName + QStringLiteral("] hook blocked")
                               : result.blockingErrors.first();
    QHash<QString, int> counts = state.hookBlockCounts;
    // Blocks are counted per hook name across iterations through the state. Blocks 1 to 3 retry,
    // the fourth gives up; a different hook starts at 1 again.
    const int count = counts.value(hookName) + 1;
    counts[hookName] = count;
    if (count <= 3) {
        // Only the reason is appended and the rejected answer is dropped, so the model writes a
        // new one without seeing the old text in its history.
        append(metaUserMessage(QStringLiteral("[") + hookName + QStringLiteral("]: ") + reason));
        log(QStringLiteral("  hook \"") + hookName + QStringLiteral("\" blocked turn (attempt ") + QString::number(count) +
            QStringLiteral("/3)"));
        report(AgentHookBlockEvent{hookName, reason});
        LoopStateChanges changes;
        changes.hookBlockCounts = counts;
        co_return TurnStep::proceed(state.next(LoopContinue::StopHookBlocking, changes));
    }
    // Giving up accepts the answer after all: it is stored and its text shown, so the user is not
    // left with nothing. The turn ends here, and its tool calls are not run.
    append(assistant);
    report(AgentErrorEvent{QStringLiteral("PostSamplingHook \"") + hookName + QStringLiteral("\" kept blocking (") +
                         QString::number(count) + QStringLiteral(" attempts); giving up.")});
    if (!response.content.isEmpty()) report(AgentMessageEvent{response.content});
    startMemoryExtraction();
    co_return TurnStep::finish(response.content);
}

// Passes the conversation and the latest system prompt to the configured extractor. It is reached
// when an answer without tool calls ends the turn and when a post-sampling hook is given up on,
// not after an interruption or a length stop.
void QueryLoop::Turn::startMemoryExtraction() const {
    const auto &trigger = service->config().memoryExtractTrigger;
    if (!trigger) return;
    // The callback owns a copy of the sink, so an extractor that answers after the turn has ended
    // does not depend on this object.
    AgentEventSink sink = onEvent;
    trigger(*messages, service->lastSystemPrompt, [sink](MessagePtr message) {
        if (sink) sink(AgentSystemMessageEvent{std::move(message)});
    });
}

// Decides whether an answer without tool calls really ends the turn. Stop hooks come first and may
// send the model back with feedback; then the token budget may ask for more work; if neither does,
// the follow-up triggers start and the answer's text becomes the result.
QCoro::Task<TurnStep> QueryLoop::Turn::afterNoToolCalls(const LoopState &state, const LlmResponse &response) {
    const HookEventBundle hooks = bundle(HookEvent::stop);
    if (hooksAvailable() && !hooks.isEmpty()) {
        auto input = std::make_shared<StopInput>();
        fillHookBase(*input);
        input->lastAssistantMessage = response.content;
        // True once a stop hook has sent the model back in this turn, so a hook can tell a
        // repeated stop from the first one.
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
            // The prefix keeps stop hooks apart from post-sampling hooks in the shared count
            // table: a hook used for both has two separate allowances.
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
                // Unlike a post-sampling block, the answer is already in the conversation, so the
                // feedback follows it and the model continues from its own text.
                append(metaUserMessage(QStringLiteral("Stop hook feedback:\n") + reason));
                log(QStringLiteral("  stop hook \"") + hookName + QStringLiteral("\" blocked turn (attempt ") +
                    QString::number(count) + QStringLiteral("/3)"));
                LoopStateChanges changes;
                changes.hookBlockCounts = counts;
                // The feedback starts a new piece of work, so the model gets its full number of
                // length resumes again.
                changes.maxOutputTokensRecoveryCount = 0;
                changes.stopHookActive = true;
                co_return TurnStep::proceed(state.next(LoopContinue::StopHookBlocking, changes));
            }
        }
    }

    if (isTokenBudgetEnabled()) {
        // The tracker and budget belong to the service and not to the loop state, so they are not
        // reset by moving to the next iteration.
        const TokenBudgetDecision decision =
            checkTokenBudget(service->budgetTracker, service->turnBudget, service->turnOutputTokens());
        if (const auto *go = std::get_if<TokenBudgetContinue>(&decision)) {
            service->incrementBudgetContinuationCount();
            log(QStringLiteral("  token budget continuation #") + QString::number(go->continuationCount) +
                QStringLiteral(": ") + QString::number(go->pct) + QStringLiteral("% (") + QString::number(go->turnTokens) +
                QStringLiteral(" / ") + QString::number(go->budget) + QStringLiteral(")"));
            append(metaUserMessage(go->nudgeMessage));
            LoopStateChanges changes;
            // A continuation is treated as fresh work: both the length resumes and the one forced
            // compaction become available again.
            changes.maxOutputTokensRecoveryCount = 0;
            changes.hasAttemptedReactiveCompact = false;
            co_return TurnStep::proceed(state.next(LoopContinue::TokenBudgetContinuation, changes));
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
    // Runs after the answer is final and gets the usage of the latest call that reported one.
    if (const auto &trigger = service->config().promptSuggestionTrigger) trigger(*messages, service->lastUsage);
    co_return TurnStep::finish(response.content);
}

/// The Agent tool starts its sub-agents with the sink, cancel token and (while forking is on)
/// the parent context of the turn whose answer called it.
void QueryLoop::Turn::bindAgentTool(const std::shared_ptr<const AssistantMessage> &assistant) const {
    // A registry without this tool, or with one that takes no binding, is an ordinary case and is
    // skipped.
    auto target = std::dynamic_pointer_cast<AgentTurnBindingTarget>(registry ? registry->lookup(QStringLiteral("Agent")) : nullptr);
    if (!target) return;
    AgentTurnBinding binding;
    binding.onEvent = onEvent;
    binding.cancelToken = cancel;
    if (isForkSubagentEnabled()) {
        ForkSpawnContext fork;
        // A snapshot, so messages added to this conversation later do not appear in the fork's
        // starting context.
        fork.messages = *messages;
        fork.systemPrompt = service->lastSystemPrompt;
        fork.assistantMessage = assistant;
        // The schemas are unset when the last request had no visible tools; the fork then gets an
        // empty list.
        if (service->lastToolSchemas && service->lastToolSchemas->is_array())
            for (const Json &schema : *service->lastToolSchemas) fork.toolSchemas.push_back(schema);
        binding.fork = std::move(fork);
    }
    target->bindTurn(std::move(binding));
}

// A tool result is stored as a user message tied to its call by toolCallId; that id is also what
// keeps it from being taken for a prompt the user typed. The envelope is kept whole beside the
// text sent to the model, and the error flag is derived from it.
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

QCoro::Task<TurnStep> QueryLoop::Turn::runToolCalls(const LoopState &state, const LlmResponse &response) {
    // The host and the pipeline refer to this turn and live in this frame, so they must outlast
    // the run, which the await ensures.
    TurnToolCallHost host(*this);
    ToolCallPipeline pipeline(host, response.toolCalls);
    auto run = pipeline.run();
    const ToolBatchEnd end = co_await std::move(run);
    // Tested before the hook stop: if a permission question is open, the turn ends quietly to wait
    // for the user, and no error event is reported even if a hook also stopped the batch.
    if (end.asks > 0) {
        log(QStringLiteral("  permission gate: ") + QString::number(end.asks) + QStringLiteral(" ask(s), ending turn"));
        co_return TurnStep::finish(response.content);
    }
    if (end.stopped) {
        const QString suffix = end.stopReason ? QStringLiteral(": ") + *end.stopReason : QString();
        log(QStringLiteral("  PreToolUse hook stopped the turn") + suffix);
        report(AgentErrorEvent{QStringLiteral("Execution stopped by PreToolUse hook") + suffix});
        co_return TurnStep::finish(response.content);
    }
    queryCheckpoint(QStringLiteral("query_recursive_call"));
    // No changes are passed; the next round sends the tool results to the model.
    co_return TurnStep::proceed(state.next(LoopContinue::NextTurn));
}

// -------------------------------------------------------------------------------------------

QueryLoop::QueryLoop(AiService *service, std::optional<QString> systemPrompt) : _turn(std::make_shared<Turn>()) {
    _turn->service = service;
    _turn->systemPrompt = std::move(systemPrompt);
}

QueryLoop::~QueryLoop() = default;

QCoro::Task<QString> QueryLoop::run(AgentEventSink onEvent, std::shared_ptr<MessageList> messages,
                                    std::shared_ptr<TurnCancelToken> cancelToken) {
    // A local reference keeps the Turn alive while this coroutine is suspended, even if the
    // QueryLoop is destroyed meanwhile.
    std::shared_ptr<Turn> turn = _turn;
    turn->onEvent = std::move(onEvent);
    turn->messages = messages;
    turn->cancel = std::move(cancelToken);
    const AiServiceConfig &config = turn->service->config();
    turn->maxIterations = config.maxIterations;
    turn->registry = config.toolRegistry;
    turn->personaId = turn->service->activePersonaId();

    queryCheckpoint(QStringLiteral("query_query_start"));
    // Needs the messages, cancel token and service set above. It comes before the instructions are
    // built, so both kinds of context are prepared side by side.
    turn->startMemoryAttachment();
    AgentEventSink sink = turn->onEvent;
    // Captures the sink and not the Turn: the Turn stores this callback, so holding a reference to
    // it here would form a cycle that is never freed.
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
            TurnStep step = co_await std::move(iteration);
            // Tests whether an end is present and not whether it has text: an interrupted turn
            // ends with an empty string, which must still leave the loop.
            if (step.end) {
                result = *step.end;
                break;
            }
            state = *step.next;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached after both success and failure, so the memory build is always aborted. It stands
    // outside the handler, and the failure is thrown on once the turn is closed.
    turn->endTurn();
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

}  // namespace tl
