/*
 * Runs one sub-agent from its prompt to its final text. run() builds the starting history, the
 * offered tools and the start hook's context in a shared Run; loop() then alternates model calls
 * and tool calls until the model answers without tools, or a turn limit, hook, abort or detach
 * ends it. run() afterwards restores the tool registry and decides between a result, a partial
 * result and an exception. The coroutines hold the Run by shared pointer, because a model call can
 * outlive the loop that started it. New conversation messages are also written to the sidechain
 * file, from which a later resume reads.
 */
#include "services/agents/local_agent_runner.h"
#include "services/agents/local_agent_run.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <qcoro/qcorosignal.h>

#include "services/api/cc_message_packer.h"
#include "constants/plan_mode_instructions.h"
#include "services/api/open_ai_client.h"
#include "services/api/varavavav_chat_client.h"
#include "services/sync/session_store/session_paths.h"
#include "tasks/local_agent/local_agent_task.h"
#include "utils/file_tools_sandbox.h"
#include "utils/hooks/hooks_outside_loop.h"
#include "utils/messages.h"
#include "utils/system_reminder.h"
#include "utils/task_reminders.h"

namespace tl {

namespace {

std::shared_ptr<UserMessage> plainUserMessage(const QString &text) { return std::make_shared<UserMessage>(text); }

/// What one model call of a race left behind.
struct RacedCall {
    // Either the response or the error is filled before settled completes, so a reader must check
    // settled first.
    std::optional<LlmResponse> response;
    std::exception_ptr error;
    OneShotSignalPtr settled = std::make_shared<OneShotSignal>();
};

Json asJsonArray(const std::vector<Json> &schemas) {
    Json array = Json::array();
    for (const Json &schema : schemas) array.push_back(schema);
    return array;
}

}  // namespace

// ---- Small pieces ----

Json LocalAgentRunner::parseArgsSafe(const QString &arguments) {
    // The caller gets an object whatever the model wrote: empty arguments, broken JSON and a JSON
    // list all become {}.
    if (arguments.isEmpty()) return Json::object();
    std::optional<Json> decoded = parseJson(arguments);
    return decoded && decoded->is_object() ? std::move(*decoded) : Json::object();
}

// Appends the message as one JSON line, the form readSidechainMessages reads back. A file that
// cannot be opened is passed over, so the run goes on without that entry.
void LocalAgentRunner::persistEntry(const QString &file, const Message &message) {
    QFile out(file);
    if (!out.open(QIODevice::Append | QIODevice::WriteOnly)) return;
    out.write((message.toJsonLine() + u'\n').toUtf8());
    out.flush();
    out.close();
}

QString LocalAgentRunner::_wirePermissionMode(PermissionMode mode) { return permissionModeWireName(mode); }

// For {"type": "function", "function": {"name": "Read"}} this gives "Read"; any other shape gives
// none.
std::optional<QString> LocalAgentRunner::openAiSchemaName(const Json &schema) {
    if (!schema.is_object()) return std::nullopt;
    auto fn = schema.find("function");
    if (fn == schema.end() || !fn->is_object()) return std::nullopt;
    auto name = fn->find("name");
    if (name == fn->end() || !name->is_string()) return std::nullopt;
    return name->get<QString>();
}

// Keeps the given schemas unchanged and in their order, dropping those without a name and those
// whose tool the registry does not show in a headless session.
std::vector<Json> LocalAgentRunner::stripHeadlessInactiveSchemas(const ToolRegistry &registry, const std::vector<Json> &schemas) {
    ToolFilterContext filter;
    filter.sessionContext.headless = true;
    QSet<QString> visible;
    for (const AiToolPtr &tool : registry.visibleTools(filter)) visible.insert(tool->name());
    std::vector<Json> kept;
    for (const Json &schema : schemas) {
        const auto name = openAiSchemaName(schema);
        if (name && visible.contains(*name)) kept.push_back(schema);
    }
    return kept;
}

// Collects the answered call ids first, since results come after their calls. One unanswered call
// drops the whole assistant message with its text; a call with an empty id does not count as
// unanswered. A fork needs this because the parent's latest message may hold calls still waiting
// for results; buildForkedMessages supplies a copy of that message with results.
MessageList LocalAgentRunner::filterIncompleteToolCalls(const MessageList &messages) {
    QSet<QString> answered;
    for (const MessagePtr &message : messages) {
        if (const auto *user = message->as<UserMessage>(); user && user->toolCallId && !user->toolCallId->isEmpty())
            answered.insert(*user->toolCallId);
    }
    MessageList kept;
    for (const MessagePtr &message : messages) {
        if (const auto *assistant = message->as<AssistantMessage>()) {
            bool incomplete = false;
            for (const ContentBlock &block : assistant->contentBlocks) {
                if (const auto *use = block.as<ToolUseBlock>(); use && !use->toolCallId.isEmpty() && !answered.contains(use->toolCallId))
                    incomplete = true;
            }
            if (incomplete) continue;
        }
        kept.push_back(message);
    }
    return kept;
}

TlPermissionContext LocalAgentRunner::permissionContext() const {
    // During setup this ends the run after the extra tools are removed; in _classifyHandoff it is
    // caught and means no review note.
    if (!permissionContextProvider) throw StateError(QStringLiteral("Sub-agent runner has no permission context provider"));
    return permissionContextProvider();
}

bool LocalAgentRunner::hasHooksFor(HookEvent event, const QString &agentId) const {
    if (!hooksWired()) return false;
    if (!hookBundleFor(event, sessionId).isEmpty()) return true;
    // An agent file's own hooks run even when the conversation has none for the event.
    return sessionHooksFor && !sessionHooksFor(event, agentId).empty();
}

void LocalAgentRunner::fillHookBase(const Run &run, HookInput &input) const {
    input.sessionId = sessionId;
    // This is the transcript of the conversation. The sub-agent's own file is passed separately,
    // as agentTranscriptPath of the stop hook.
    input.transcriptPath = transcriptPathFor(sessionId);
    input.agentId = run.agentId;
}

QCoro::Task<AggregatedHookResult> LocalAgentRunner::dispatchHooks(std::shared_ptr<Run> run, HookInputPtr input, HookEvent event,
                                                                  QString matchQuery) {
    const HookEventBundle bundle = hookBundleFor(event, sessionId);
    HookDispatchOptions options;
    // Hooks from the agent's own file are added to the conversation's bundle for this dispatch.
    if (sessionHooksFor) options.extraSessionHooks = sessionHooksFor(event, run->agentId);
    options.signal = run->options.signal;
    auto dispatching = hookDispatcher->dispatch(std::move(input), bundle.internal, matchQuery, bundle.plugin, bundle.user, options);
    AggregatedHookResult result = co_await std::move(dispatching);
    co_return result;
}

// ---- The run ----

QCoro::Task<AgentToolResult> LocalAgentRunner::run(QString agentId, QStringList toolNames, QString prompt, QString systemPrompt,
                                                   LocalAgentRunOptions options) {
    auto r = std::make_shared<Run>();
    // Started before the setup, so the reported duration includes the start hooks.
    r->stopwatch.start();
    r->agentId = agentId;
    r->prompt = prompt;
    r->systemPrompt = systemPrompt;
    r->options = std::move(options);
    r->sidechain = SessionPaths::sidechainFile(userId, projectId, sessionId, agentId);
    for (const QString &name : r->options.extraAlwaysAllowTools) r->alwaysAllow.insert(name);

    const bool resuming = r->options.resumedHistory.has_value();
    const bool fork = r->isFork();
    auto promptMessage = plainUserMessage(prompt);
    // Resuming takes precedence over forking. In both cases the given messages must already
    // contain the prompt, as resumeAgentBackground does by adding it to the history, so it is not
    // added here.
    if (resuming) {
        r->history = *r->options.resumedHistory;
    } else if (fork) {
        r->history = filterIncompleteToolCalls(*r->options.forkContextMessages);
        for (const MessagePtr &message : *r->options.forkedPromptMessages) r->history.push_back(message);
    } else {
        r->history.push_back(promptMessage);
    }
    // The prompt is written for a fresh start, a fork and a resume alike. The messages a fork
    // inherits are not written, and those of a resume came from the transcript.
    persistEntry(r->sidechain, *promptMessage);
    for (const MessagePtr &skill : r->options.preloadedSkillMessages) r->appendAndPersist(skill);
    for (const QString &name : toolNames) r->allowed.insert(name);

    QSet<QString> extraNames;
    for (const AiToolPtr &tool : r->options.extraTools) {
        if (!tool) continue;
        extraNames.insert(tool->name());
        // A tool the registry already has is neither replaced nor recorded, so the cleanup cannot
        // remove a tool that was there before. Its name still goes into extraNames, which lets it
        // past the allowed list below.
        if (toolRegistry->lookup(tool->name())) continue;
        toolRegistry->registerTool(tool);
        r->registeredExtra << tool->name();
    }
    // The registry outlives the run, so both the setup failure and the normal path must call this.
    // The list is cleared, so a second call does nothing.
    auto removeExtras = [this, r] {
        for (const QString &name : r->registeredExtra) toolRegistry->unregisterTool(name);
        r->registeredExtra.clear();
    };

    try {
        // The listing goes in front of the prompt, in memory only. Forks and resumes start from an
        // existing conversation and get none.
        if (!resuming && !fork && skillListingProvider) {
            const MessageList listing = skillListingProvider(r->allowed);
            r->history.insert(r->history.begin(), listing.begin(), listing.end());
        }
        const TlPermissionContext context = permissionContext();
        // The reminder goes right before the last message; the check for an empty history keeps
        // end() - 1 valid.
        if (!resuming && context.mode == PermissionMode::plan && !r->history.empty()) {
            const QString planPath = FileToolsSandbox::planFilePath(userId, projectId, sessionId);
            auto reminder = metaUserMessage(systemReminder(buildPlanModeSubAgentInstructions(QFileInfo::exists(planPath), planPath)));
            r->history.insert(r->history.end() - 1, reminder);
        }

        // Exact schemas replace the selection by tool name: toolNames does not narrow them, and
        // each tool kept is also added to alwaysAllow.
        if (r->options.exactToolSchemas) {
            const std::vector<Json> kept = stripHeadlessInactiveSchemas(*toolRegistry, *r->options.exactToolSchemas);
            for (const Json &schema : kept)
                if (auto name = openAiSchemaName(schema)) r->alwaysAllow.insert(*name);
            if (!kept.empty()) r->schemas = asJsonArray(kept);
        } else if (toolRegistry->toolCount() > 0) {
            ToolFilterContext filter;
            const QStringList denied = context.rules.blanketDeniedTools();
            filter.deniedTools = QSet<QString>(denied.begin(), denied.end());
            filter.sessionContext.headless = true;
            std::vector<Json> schemas;
            for (const AiToolPtr &tool : toolRegistry->visibleTools(filter)) {
                // An empty allowed set means no limit. With allowed {Read} and an extra tool Foo,
                // the model is offered Read and Foo, as far as the filter shows them.
                if (!r->allowed.isEmpty() && !r->allowed.contains(tool->name()) && !extraNames.contains(tool->name())) continue;
                schemas.push_back(tool->toOpenAiSchema());
            }
            if (!schemas.empty()) r->schemas = asJsonArray(schemas);
        }

        // Runs after the tools are chosen and before the first model call, so the hook's context
        // is in the first request. An exception here still removes the extra tools.
        if (hasHooksFor(HookEvent::subagentStart, r->agentId)) {
            auto input = std::make_shared<SubagentStartInput>();
            fillHookBase(*r, *input);
            input->agentType = QString();
            auto dispatching = dispatchHooks(r, input, HookEvent::subagentStart, QString());
            const AggregatedHookResult result = co_await std::move(dispatching);
            if (!result.additionalContexts.isEmpty())
                r->appendAndPersist(metaUserMessage(result.additionalContexts.join(QStringLiteral("\n\n"))));
        }
    } catch (...) {
        removeExtras();
        throw;
    }

    // The exception is kept rather than handled at once, so that the cleanup and the done event
    // are shared by success and failure.
    std::exception_ptr failure;
    AgentToolResult result;
    try {
        auto looping = loop(r);
        result = co_await std::move(looping);
    } catch (...) {
        failure = std::current_exception();
    }
    removeExtras();

    bool detached = false;
    bool partial = false;
    // Rethrowing is how the type of a stored exception is found. A detached run sends no done
    // event; an aborted one does, but never yields a partial result. Any other failure can become
    // a partial result, if that is enabled and at least one response arrived.
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const SubagentDetachedException &) {
            detached = true;
        } catch (const SubagentAbortedException &) {
        } catch (...) {
            partial = partialResultOnError && r->hasResponse;
        }
    }
    if (!detached && onEvent && taskRegistry &&
        std::dynamic_pointer_cast<const LocalAgentTaskState>(taskRegistry->get(agentId))) {
        sendEvent(AgentSubagentDoneEvent{});
    }
    // The failure is dropped here in favour of the last text, which is empty when the responses so
    // far held tool calls only.
    if (partial) co_return r->result(r->lastText.value_or(QString()));
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

QCoro::Task<AgentToolResult> LocalAgentRunner::loop(std::shared_ptr<Run> r) {
    const LocalAgentRunOptions &o = r->options;
    while (true) {
        // A turn is counted for each round that leads to another one: tool calls, stop gate
        // feedback or a blocking stop hook. With maxTurns 2, two rounds of tool calls bring turn
        // to 2 and the run ends before a third model call. A limit of 0 ends it before the first.
        if (o.maxTurns && r->turn >= *o.maxTurns)
            co_return r->result(r->lastText.value_or(QStringLiteral("Subagent stopped without a final answer.")));
        if (o.isAborted && o.isAborted()) throw SubagentAbortedException();
        // Drained before the model call, so messages sent while the last tools ran are part of the
        // next request.
        if (o.onDrainPendingMessages) {
            for (const QString &text : o.onDrainPendingMessages()) {
                r->appendAndPersist(plainUserMessage(text));
                sendEvent(AgentSubagentMessageEvent{});
            }
        }

        auto calling = _callOnceRace(r);
        const LlmResponse response = co_await std::move(calling);

        // A response without a usage object leaves the previous lastUsage in place.
        if (auto usage = response.raw.find("usage"); usage != response.raw.end() && usage->is_object()) {
            r->tracker.recordUsage(*usage);
            r->lastUsage = *usage;
        }
        // Must be in the history before the tools run, so that their results follow the calls they
        // answer.
        r->appendAndPersist(std::make_shared<AssistantMessage>(buildAssistantMessage(response)));
        sendEvent(AgentSubagentMessageEvent{});
        r->hasResponse = true;
        if (!response.content.isEmpty()) {
            if (o.onMessageAppend) o.onMessageAppend(response.content);
            // Only non-empty text replaces the last one, so if the final response is blank, the
            // result falls back to text from an earlier turn.
            r->lastText = response.content;
        }

        if (!response.toolCalls.empty()) {
            auto running = runToolCalls(r, response.toolCalls);
            const bool stopped = co_await std::move(running);
            if (o.onProgressUpdate) o.onProgressUpdate(r->tracker.snapshot());
            // A hook that stops the run ends it as it ends the main agent's turn.
            if (stopped) co_return r->result(r->lastText.value_or(QStringLiteral("Subagent stopped by a hook.")));
            ++r->turn;
            continue;
        }

        // Feedback from the gate keeps the agent working, and the stop hooks are not asked until
        // the gate has none. Counting the turn lets maxTurns bound repeated refusals.
        if (stopGate) {
            if (const std::optional<QString> feedback = stopGate(r->history)) {
                r->appendAndPersist(metaUserMessage(*feedback));
                ++r->turn;
                continue;
            }
        }
        if (hasHooksFor(HookEvent::subagentStop, r->agentId)) {
            auto input = std::make_shared<SubagentStopInput>();
            fillHookBase(*r, *input);
            input->agentType = QString();
            input->stopHookActive = r->stopHookActive;
            input->agentTranscriptPath = r->sidechain;
            input->lastAssistantMessage = r->lastText;
            auto dispatching = dispatchHooks(r, input, HookEvent::subagentStop, QString());
            const AggregatedHookResult result = co_await std::move(dispatching);
            // A block sends the agent on with the first blocking error as feedback, unless the
            // hook also prevents continuation; then the run ends normally.
            if (result.hasBlock() && !result.preventContinuation) {
                const QString reason =
                    result.blockingErrors.isEmpty() ? QStringLiteral("SubagentStop hook blocked") : result.blockingErrors.first();
                r->appendAndPersist(metaUserMessage(QStringLiteral("Stop hook feedback:\n") + reason));
                // Stays set for the rest of the run, so later stop hooks can tell that the agent
                // is already going on because of one.
                r->stopHookActive = true;
                ++r->turn;
                continue;
            }
        }
        if (o.onProgressUpdate) o.onProgressUpdate(r->tracker.snapshot());
        QString text = r->lastText.value_or(QStringLiteral("Subagent finished without text"));
        // Taken before the handoff review and put into the result afterwards, so the time of the
        // review is not counted.
        const qint64 elapsed = r->stopwatch.elapsed();
        auto reviewing = _classifyHandoff(r->history, o.signal);
        const std::optional<QString> review = co_await std::move(reviewing);
        if (review) text = *review + QStringLiteral("\n\n") + text;
        AgentToolResult result = r->result(text);
        result.durationMs = elapsed;
        co_return result;
    }
}

// ---- Model calls ----

QCoro::Task<LlmResponse> LocalAgentRunner::_callOnce(std::shared_ptr<Run> r) {
    if (taskListProvider) {
        const bool taskUpdate = toolRegistry && toolRegistry->lookup(QStringLiteral("TaskUpdate")) != nullptr;
        // The reminder joins the history but not the sidechain file: later turns see it, a resume
        // does not.
        if (auto reminder = maybeBuildTaskReminderAttachment(r->history, taskListProvider, taskUpdate))
            r->append(std::make_shared<AttachmentMessage>(Attachment(*reminder)));
    }
    // The request is a copy. Older work environment attachments are left out of it and the current
    // one is put last, so the model sees one up-to-date state while the history stays as it is.
    MessageList request = r->history;
    if (workEnvironmentBuilder) {
        if (std::optional<Attachment> environment = workEnvironmentBuilder()) {
            request.clear();
            for (const MessagePtr &message : r->history) {
                const auto *attachment = message->as<AttachmentMessage>();
                if (attachment && attachment->attachment.type() == QStringLiteral("work_environment")) continue;
                request.push_back(message);
            }
            request.push_back(std::make_shared<AttachmentMessage>(*environment));
        }
    }
    ChatCallOptions options;
    options.cost = costAccumulator.get();
    options.effort = r->options.effort;
    options.model = r->options.model;
    options.sessionId = sessionId;
    options.signal = r->options.signal;
    if (r->schemas) options.tools = *r->schemas;
    options.usageKind = QStringLiteral("subagent");
    // The OpenAI client is used whenever it is set. The two wires differ in the system prompt: a
    // field of the pack here, the first message in the list below.
    if (!openAiClient) {
        if (!varavavavClient) throw StateError(QStringLiteral("No active chat client for Agent subagent."));
        auto packing = packer->packVaravavavWire(request);
        VaravavavPack pack = co_await std::move(packing);
        pack.system = r->systemPrompt;
        auto calling = varavavavClient->chatCompletion(std::move(pack), options);
        LlmResponse response = co_await std::move(calling);
        co_return response;
    }
    auto packing = packer->packOpenAi(request);
    Json packed = co_await std::move(packing);
    Json messages = Json::array();
    messages.push_back(Json{{"role", "system"}, {"content", r->systemPrompt}});
    for (const Json &message : packed) messages.push_back(message);
    auto calling = openAiClient->chatCompletionRaw(messages, options);
    LlmResponse response = co_await std::move(calling);
    co_return response;
}

namespace {
// Runs one model call to its end whatever the race decided; the runner is kept alive by `self`.
QCoro::Task<void> runRacedCall(std::shared_ptr<LocalAgentRunner> self, QCoro::Task<LlmResponse> call,
                               std::shared_ptr<RacedCall> box) {
    // Nobody awaits this coroutine, so an exception has to be stored in the box for the racing
    // side to rethrow.
    try {
        box->response = co_await std::move(call);
    } catch (...) {
        box->error = std::current_exception();
    }
    // Comes last: completing the signal can resume the waiting side at once, and that side reads
    // the box.
    box->settled->complete();
    (void)self;
}
}  // namespace

QCoro::Task<LlmResponse> LocalAgentRunner::_callOnceRace(std::shared_ptr<Run> r) {
    const OneShotSignalPtr background = r->options.backgroundSignal;
    if (!background) {
        auto calling = _callOnce(r);
        LlmResponse response = co_await std::move(calling);
        co_return response;
    }
    // A run already sent to the background starts no further model call here.
    if (background->isCompleted()) throw SubagentDetachedException();
    auto box = std::make_shared<RacedCall>();
    // The returned task is deliberately not awaited. The call starts right away and runs to its
    // end even when the race is lost, kept going by its shared pointers to the runner, the Run and
    // the box.
    runRacedCall(weak_from_this().lock(), _callOnce(r), box);
    if (!box->settled->isCompleted()) {
        auto first = std::make_shared<OneShotSignal>();
        OneShotSignal *firstPtr = first.get();
        // Both signals feed one, so a single co_await covers either outcome. With first as the
        // context object, the connections go away when it is destroyed.
        QObject::connect(box->settled.get(), &OneShotSignal::completed, firstPtr, [firstPtr] { firstPtr->complete(); });
        QObject::connect(background.get(), &OneShotSignal::completed, firstPtr, [firstPtr] { firstPtr->complete(); });
        // Checked again because the call's first steps have already run and may have completed the
        // signal; an emission from before the connect would not be noticed.
        if (!background->isCompleted()) co_await qCoro(firstPtr, &OneShotSignal::completed);
    }
    // If both have completed, the response wins. Otherwise the caller is told of the detachment,
    // and the call's later outcome stays unread in the box.
    if (!box->settled->isCompleted()) throw SubagentDetachedException();
    if (box->error) std::rethrow_exception(box->error);
    co_return *box->response;
}

QCoro::Task<std::optional<QString>> LocalAgentRunner::_classifyHandoff(MessageList history, AbortSignalPtr signal) {
    try {
        // Reviews take place in auto mode only, and only with a classifier set.
        if (permissionContext().mode != PermissionMode::autoMode || !handoffClassifier) co_return std::nullopt;
        auto classifying = handoffClassifier(history, signal);
        const HandoffReview review = co_await std::move(classifying);
        // A review never withholds the output: loop() puts the returned text in front of the
        // agent's answer. Blocking is tested first, so its warning takes precedence over the note
        // on an unavailable classifier.
        if (review.shouldBlock) {
            co_return QStringLiteral("SECURITY WARNING: This sub-agent performed actions that may violate security policy. Reason: ") +
                review.reason + QStringLiteral(". Review the sub-agent's actions carefully before acting on its output.");
        }
        if (review.unavailable) {
            co_return QStringLiteral(
                "Note: The safety classifier was unavailable when reviewing this sub-agent's work. Please carefully verify "
                "the sub-agent's actions and output before acting on them.");
        }
    } catch (...) {
    }
    // An exception from the review also ends here, so the finished work is still returned, without
    // a note.
    co_return std::nullopt;
}

}  // namespace tl
